#include "exposure_hw/HwEventSet.h"

#include <algorithm>

#include "app/Error.h"
#include "app/ThreadHelpers.h"

namespace {

constexpr const char* kSuffixes[HwEventSet::kCount] = {
    "hCmdCancelReq/",   "hUpdCancelReq/",     "hUpdCanceled/",     "hHwStopReq/",     "hHwStopped/",
    "hHwClearReq/",     "hHwCleared/",        "hUpdPreCondReq/",   "hUpdPreCondDone/", "hCmdPreCondReq/",
    "hCmdPreCondDone/", "hUpdStripReady/",    "hCmdStripStartReq/", "hCmdStripStarted/", "hCmdStripExposed/",
    "hCmdExposeTimeOut/", "hCmdStripReady/",  "hUpdReady/",        "hCmdPostCondReq/", "hCmdReady/",
    "hShutDownReq/"};

constexpr int kTimerIndex = 15;

}  // namespace

const char* HwEventSet::Suffix(int index) { return index >= 0 && index < kCount ? kSuffixes[index] : ""; }

HwEventSet::HwEventSet(const std::string& prefix) : prefix_(prefix) {
  std::string base = prefix;
  std::replace(base.begin(), base.end(), '\\', '/');
  std::unique_ptr<platform::Event>* events[kCount] = {
      &hCmdCancelReq,  &hUpdCancelReq,   &hUpdCanceled,   &hHwStopReq,      &hHwStopped,       &hHwClearReq,
      &hHwCleared,     &hUpdPreCondReq,  &hUpdPreCondDone, &hCmdPreCondReq, &hCmdPreCondDone,  &hUpdStripReady,
      &hCmdStripStartReq, &hCmdStripStarted, &hCmdStripExposed, nullptr,    &hCmdStripReady,   &hUpdReady,
      &hCmdPostCondReq, &hCmdReady,      &hShutDownReq};
  bool failed = false;
  for (int i = 0; i < kCount; ++i) {
    const std::string name = base + kSuffixes[i] + MakeUniqueName(99);
    if (i == kTimerIndex) {
      hCmdExposeTimeOut = std::make_unique<platform::WaitableTimer>(name);
      if (hCmdExposeTimeOut->Fd() < 0) {
        hCmdExposeTimeOut.reset();
        failed = true;
      }
      continue;
    }
    const bool manual = events[i] == &hUpdStripReady || events[i] == &hUpdReady || events[i] == &hShutDownReq;
    *events[i] = std::make_unique<platform::Event>(manual ? platform::Event::Reset::Manual : platform::Event::Reset::Auto,
                                                   false, name);
    if ((*events[i])->Fd() < 0) {
      events[i]->reset();
      failed = true;
    }
  }
  if (failed) Error(4300, prefix_, Error::FATAL);
}

HwEventSet::~HwEventSet() = default;

std::array<platform::Waitable*, HwEventSet::kCount> HwEventSet::Members() const {
  std::array<platform::Waitable*, kCount> members{};
  const std::array<platform::Event*, kCount> events = Events();
  for (int i = 0; i < kCount; ++i) members[i] = events[i];
  members[kTimerIndex] = hCmdExposeTimeOut.get();
  return members;
}

std::array<platform::Event*, HwEventSet::kCount> HwEventSet::Events() const {
  return {hCmdCancelReq.get(),   hUpdCancelReq.get(),     hUpdCanceled.get(),    hHwStopReq.get(),
          hHwStopped.get(),      hHwClearReq.get(),       hHwCleared.get(),      hUpdPreCondReq.get(),
          hUpdPreCondDone.get(), hCmdPreCondReq.get(),    hCmdPreCondDone.get(), hUpdStripReady.get(),
          hCmdStripStartReq.get(), hCmdStripStarted.get(), hCmdStripExposed.get(), nullptr,
          hCmdStripReady.get(),  hUpdReady.get(),         hCmdPostCondReq.get(), hCmdReady.get(),
          hShutDownReq.get()};
}

bool HwEventSet::AllCreated() const {
  for (platform::Waitable* m : Members())
    if (m == nullptr) return false;
  return true;
}
