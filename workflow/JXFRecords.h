// The records of the XML status export: the DeviceState document's values, one job
// ticket's values, and one job followed by a job-state thread. Plain values; the
// exporter guards them with its locks.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include "platform/Event.h"
#include "platform/Thread.h"

struct DeviceStateInfo {
  enum State : int32_t { kReady = 0, kRunning = 1, kError = 2, kOffline = 3, kUnknown = 4 };

  float version = 1.0f;
  std::string time = " ";
  int32_t plateType = 1;
  std::string plateComment = "unknown";
  std::array<int32_t, 5> plateCounts{999, 999, 999, 999, 999};
  int32_t spooler = kUnknown, exposer = kUnknown, processor = kUnknown, bender = kUnknown, feeder = kUnknown,
          preload = kUnknown;
  std::string engineName;  // the computer name, at most 15 characters

  static const char* GetStateText(int32_t state);
  // The whole document with "\n" line ends; every text value escaped.
  std::string Document() const;
};

struct JobTicketInfo {
  std::string engineName;
  std::string time = " ";
  int32_t processStep = 4;
  std::string jobName = "unknown";
  int32_t jobState = 0;
  std::string jobStateInfo = "unknown";

  static const char* GetJobStateText(int32_t state);
  static const char* GetProcessStepText(int32_t step);
  std::string Document() const;
};

// The stop of one followed job: its flag and the event that cuts the thread's wait short;
// fileGone: its file disappeared (moved by the post-handling, say), so the thread follows
// the machine's job only to its end and then ends.
struct JobStop {
  std::atomic<bool> stop{false};
  std::atomic<bool> fileGone{false};
  platform::Event wake{platform::Event::Reset::Manual};
};

struct JXFJOBLISTSTRUCT {
  std::string fileName;
  std::shared_ptr<JobStop> stop;
  std::shared_ptr<platform::Thread> thread;
};

// The computer name as the documents show it.
std::string EngineNameOf(const std::string& computerName);
