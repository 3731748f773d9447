// SeamAutomation: the recording unloader fake as an automation family's maker builds it,
// for the tests of the automation seam. It is made from the AutomationContext the machine
// hands the maker and keeps, in a SeamRecord the test holds, what it was given and what
// it found when it was destroyed: the platform threads still alive, and the machine's
// answers through its services port and developer at that moment (header-only).
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "machine/AutomationMakers.h"
#include "machine/Developer.h"
#include "platform/Thread.h"
#include "tests/support/DoorAutomation.h"
#include "tests/support/FakeAutomations.h"

struct SeamRecord {
  std::atomic<int> made{0};
  IOEngine* engine = nullptr;
  Developer* developer = nullptr;
  MachineServicesInterface* services = nullptr;
  AutomationReplyInterface* reply = nullptr;
  std::atomic<bool> destroyed{false};
  std::vector<std::string> threadsAtEnd;  // sorted names
  int32_t modeAtEnd = -1;
  bool developerActiveAtEnd = false;
};

class SeamAutomation : public FakeAutomationUnloader {
 public:
  SeamAutomation(const AutomationContext& context, std::shared_ptr<SeamRecord> record, std::shared_ptr<CallLog> log)
      : FakeAutomationUnloader(std::move(log)), context_(context), record_(std::move(record)) {
    record_->engine = &context.engine;
    record_->developer = &context.developer;
    record_->services = &context.services;
    record_->reply = &context.reply;
    ++record_->made;
  }
  ~SeamAutomation() override {
    record_->threadsAtEnd = platform::Thread::LiveNames();
    record_->modeAtEnd = context_.services.GetAutomationMode();
    record_->developerActiveAtEnd = context_.developer.IsActive();
    Log().Add("AutomationUnloader.Destroyed()");
    record_->destroyed = true;
  }

  // What a family's automation drives the machine with.
  DoorAutomation Door() { return DoorAutomation(context_.reply, context_.services); }

  // The maker a family would register (made: false makes none).
  static AutomationMakers::Maker<AutomationUnloaderInterface> Maker(std::shared_ptr<SeamRecord> record,
                                                                    std::shared_ptr<CallLog> log, bool made = true) {
    return [record, log, made](const AutomationContext& context) -> std::unique_ptr<AutomationUnloaderInterface> {
      if (!made) return nullptr;
      return std::make_unique<SeamAutomation>(context, record, log);
    };
  }

 private:
  AutomationContext context_;
  std::shared_ptr<SeamRecord> record_;
};
