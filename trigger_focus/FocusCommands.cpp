/*
 * Drives one head's focus controller over a serial link: power-up checks, steps to encoder or
 * focus positions, the work before and after an exposure, and reading the controller's function
 * table. The constructor loads the settings from the registry. SetPower opens the port, SetJob
 * derives the pre-position offset, and DoPreCondition and DoPostCondition step to the pre-position
 * with it. Controller reads answer INT_MIN on failure, and the code tests for that or lets an
 * unsigned cast turn it into a huge value. Problems are mostly logged by constructing an Error,
 * while the bool or flag result tells the caller whether to go on.
 */
#include "trigger_focus/FocusCommands.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "platform/Registry.h"

namespace {

// Cuts blanks at both ends and keeps those inside; text of blanks alone gives an empty string. For
// "  -30 " the first kept index is 2 and the last 4, so 4 - 2 + 1 = 3 characters are taken.
std::string Trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A subkey's name as a function number 0-99; -1 for anything else.
int FunctionNumber(const std::string& name) {
  // from_chars skips no blanks and accepts no plus sign, and the test that ptr reached the end
  // refuses a number with text behind it. So "7" and "07" both give 7, while "7a", " 7" and "100"
  // give -1.
  int value = -1;
  const char* end = name.data() + name.size();
  const auto [ptr, ec] = std::from_chars(name.data(), end, value);
  if (name.empty() || ec != std::errc() || ptr != end || value < 0 || value >= FocusCommands::kFunctions) return -1;
  return value;
}

std::string WithoutTrailingBackslash(std::string key) {
  if (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

}  // namespace

FocusCommands::FocusCommands(HEADUNIT headId, IOEngine& io) : FocusCommands(headId, io, Options{}) {}

FocusCommands::FocusCommands(HEADUNIT headId, IOEngine& io, Options options)
    : headId_(headId),
      focus_(std::make_unique<FocusControlOverSerial>(headId, io)),
      versionTimeout_(options.versionTimeoutMs),
      encoderWaitTimeout_(options.encoderWaitTimeoutMs),
      pacer_(options.pacer != nullptr ? options.pacer : &platform::DrivePacer::Default()) {
  // -1 marks a function whose value has not been read, which is what GetConfig hands out until the
  // first ReadAllFunctions.
  values_.fill(-1);
  const std::string key = Key();
  RegistryAccess registry;
  uint32_t value = 0;
  // The pre-position has no fallback: without it construction fails. The destructor does not run
  // when a constructor throws, and the sink has not been registered yet, so dropping focus_ is all
  // the cleanup needed.
  if (!registry.ReadDword(key, "PrePosition[steps]", value, false)) {
    focus_.reset();
    throw Error(302, key + "PrePosition[steps]", Error::FATAL);
  }
  prePosition_ = static_cast<int32_t>(value);
  // Reads a setting that may be missing. The fallback is then written back, so the registry shows
  // the value in use and the next construction finds it; the warning therefore appears once per
  // missing entry if the write succeeds.
  auto optional = [&](const char* name, uint32_t fallback) {
    uint32_t v = fallback;
    if (!registry.ReadDword(key, name, v, false)) {
      v = fallback;
      registry.WriteDword(key, name, v);
      Error(302, key + name, Error::WARNING);
    }
    return v;
  };
  focusTimeout_ = static_cast<int32_t>(optional("FocusTimeOut[ms]", 500));
  // The controller has read and bounded "TableValueOffset" already.
  tableValueOffset_ = focus_->TableValueOffset();
  focusErrorsFatal_ = optional("FocusErrorAreFatal[bool]", 1) != 0;
  if (!registry.ReadDword(key, "StepToPrePositionAfterExpose[bool]", value, false)) {
    value = 1;
    registry.WriteDword(key, "StepToPrePositionAfterExpose[bool]", value);
    Error(402, key + "\\StepToPrePositionAfterExpose[bool]", Error::DEBUG);
  }
  stepToPrePositionAfterExpose_ = value != 0;
  ReadFunctionTable("ZDriveOverHeadPCParams");
  // Registered last: from here on a controller message can call OnTableHandlingError on this
  // object, so its fields must be set by then.
  focus_->SetCommands(this);
}

FocusCommands::~FocusCommands() {
  // Detach before destroying, so that a message arriving while the controller object shuts down is
  // not passed to an object in destruction. The pointer is tested because the constructor creates
  // focus_ separately from this object's own lifetime.
  if (focus_) focus_->SetCommands(nullptr);
  focus_.reset();
}

std::string FocusCommands::HeadName() const { return headId_ == kSecondHead ? "SecondHead" : "FirstHead"; }

std::string FocusCommands::Key() const {
  return std::string(kRegistryRootKey) + "Heads\\" + HeadUnitKeyName(headId_) + "FocusControl\\";
}

// The entry is the subkey's own number: the registry lists "0", "1", "10", "11" ...,
// so a position in that list names the wrong function.
void FocusCommands::ReadFunctionTable(const std::string& subkey) {
  // A missing table is reported but does not stop construction, although one entry has the level
  // FATAL: nothing is thrown and the functions keep their default entries.
  const std::string key = Key() + subkey;
  std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::Default();
  if (!store || !store->KeyExists(platform::Hive::LocalMachine, key)) {
    Error(Error::WARNING, 312, -1, "Registrypath: %s", key.c_str());
    Error(Error::FATAL, 320, -1, "Unable to read focus table description \"%s\" from registry.", subkey.c_str());
    return;
  }
  RegistryAccess registry;
  for (const std::string& name : store->SubKeys(platform::Hive::LocalMachine, WithoutTrailingBackslash(key))) {
    const int i = FunctionNumber(name);
    if (i < 0) {
      Error(Error::WARNING, 313, -1, "Function table entry \"%s\" is no function number 0-99; skipped.",
            name.substr(0, 32).c_str());
      continue;
    }
    const std::string entryKey = key + "\\" + name + "\\";
    // Each subkey starts from a default entry, so a missing flag or name leaves that field at its
    // default and the rest is still taken.
    FocusFunctionEntry entry;
    uint32_t flag = 0;
    if (registry.ReadDword(entryKey, "CanRead[bool]", flag, false))
      entry.canRead = flag != 0;
    else
      Error(Error::WARNING, 313, -1, "Function: %02d, parameter CanRead[bool]", i);
    flag = 0;
    if (registry.ReadDword(entryKey, "CanWrite[bool]", flag, false))
      entry.canWrite = flag != 0;
    else
      Error(Error::WARNING, 313, -1, "Function: %02d, parameter CanWrite[bool]", i);
    std::string text;
    // Cut to one character less than the name field of FOCUSCONFIGSTRUCT, which needs room for the
    // terminating zero when GetConfig copies it.
    if (registry.ReadString(entryKey, "Name", text, false))
      entry.name = text.substr(0, FOCUSCONFIGSTRUCT::kNameLength - 1);
    else
      Error(Error::WARNING, 313, -1, "Function: %02d, parameter Name", i);
    // The whole entry is replaced, so of two subkeys with the same number, such as "7" and "07",
    // the one listed later wins.
    functionTable_[static_cast<size_t>(i)] = entry;
  }
}

// Logs one entry for each known bit that is set and returns the bits within kResultMask. Flags of
// 0x201, for example, log 350 as FATAL and 356 as INFO. Unreadable flags (INT_MIN) return 0, just
// like no error, so a caller that must tell the two apart has to test for INT_MIN itself.
int32_t FocusCommands::ReportErrorFlags(int32_t flags) {
  static const struct {
    uint32_t bit;
    int32_t code;
    uint32_t level;
  } kFlags[] = {{0x1, 350, Error::FATAL},   {0x2, 351, Error::FATAL},   {0x4, 352, Error::FATAL},
                {0x8, 353, Error::FATAL},   {0x10, 354, Error::FATAL},  {0x20, 355, Error::FATAL},
                {0x200, 356, Error::INFO},  {0x400, 357, Error::FATAL}, {0x800, 358, Error::FATAL}};
  if (flags == INT_MIN) return 0;
  const uint32_t bits = static_cast<uint32_t>(flags);
  for (const auto& f : kFlags)
    if (bits & f.bit) Error(f.level, f.code, -1, "Head: %s", HeadName().c_str());
  return static_cast<int32_t>(bits & kResultMask);
}

// Logs the raw flags as one decimal number, so 0x201 appears as 513. The fatal argument sets the
// level of the entry and nothing else; stopping is up to the caller.
void FocusCommands::ReportFlagError(int32_t code, int32_t flags, bool fatal) {
  Error(fatal ? Error::FATAL : Error::WARNING, code, -1, "Head: %s: error: %d", HeadUnitKeyName(headId_).c_str(),
        static_cast<int>(flags));
}

// Switching on succeeds only if the port opens, the version is readable and at least 100, the
// focus mode is accepted and the error flags can be read. Flags within kErrorMask refuse the
// power-up only when focus errors are configured as fatal. A pre-position outside the encoder
// limits gives just a warning.
bool FocusCommands::SetPower(bool on) {
  if (!on) return focus_->ClosePort();
  if (!focus_->OpenPort()) return false;
  const std::string head = HeadUnitKeyName(headId_);
  const int32_t version = focus_->GetVersion(versionTimeout_, false);
  if (version == INT_MIN) {
    Error(Error::FATAL, 303, -1, "Head: %s: too many retries for first connection", head.c_str());
    return false;
  }
  if (version < 100) {
    Error(Error::FATAL, 307, -1, "Head: %s", head.c_str());
    return false;
  }
  if (!focus_->SetFocusMode(0)) {
    Error(Error::FATAL, 303, -1, "Head: %s: set flags for autocontroller", head.c_str());
    return false;
  }
  const int32_t flags = focus_->ReadErrorFlags();
  // Tested before the mask, because INT_MIN cast to unsigned would otherwise be treated as a set
  // of flag bits.
  if (flags == INT_MIN) {
    Error(Error::FATAL, 303, -1, "Head: %s: couldn't receive errorvalue", head.c_str());
    return false;
  }
  if (static_cast<uint32_t>(flags) & kErrorMask) {
    ReportErrorFlags(flags);
    ReportFlagError(303, flags, focusErrorsFatal_);
    if (focusErrorsFatal_) return false;
  }
  if (!CheckPrePosition())
    Error(Error::WARNING, 320, -1,
          "FocusCommands::SetPower(true): (invalid value for prepositionstep (%d) at head: %s)",
          static_cast<int>(prePosition_), head.c_str());
  Error(Error::INFO, 305, -1, "Head: %s: focusversion: %d", head.c_str(), static_cast<int>(version));
  RegistryAccess().WriteString(kRegistryRootKey, headId_ == kSecondHead ? "Version FocusController SecondHead"
                                                                       : "Version FocusController FirstHead",
                               std::to_string(version));
  return true;
}

// A failed read returns false without an entry of its own. Unlike SetPower, this neither applies
// the minimum version of 100 nor writes the version to the registry.
bool FocusCommands::ReadVersion() {
  const int32_t version = focus_->GetVersion(versionTimeout_, true);
  if (version == INT_MIN) return false;
  Error(Error::INFO, 305, -1, "Head: %s: focusversion: %d", HeadUnitKeyName(headId_).c_str(),
        static_cast<int>(version));
  return true;
}

// Keeps a copy of the job and finds the pre-position offset for its plate type, moved if necessary
// so that the target lies between the encoder limits. The limits are read from the controller, so
// the port should be open by then. DoPreCondition and DoPostCondition use the result.
void FocusCommands::SetJob(const EXPOSUREJOBSTRUCT& job) {
  job_ = job;
  prePositionOffset_ = 0;
  // The plate type's text is only a value name here.
  const std::string plateType = Trimmed(GetText(job_.plateTypeName));
  const std::string key = Key() + "PrePositionOffset\\";
  RegistryAccess registry;
  std::string text;
  // An unknown plate type gets an entry of "0", so the next job with that type finds a value to
  // read.
  if (!registry.ReadString(key, plateType, text, false)) {
    registry.WriteString(key, plateType, "0");
    Error(702, key + plateType, Error::INFO);
    text = "0";
  }
  const std::string number = Trimmed(text);
  int32_t offset = 0;
  const char* end = number.data() + number.size();
  // from_chars rejects a leading plus, so it is stepped over: "+20" gives 20. The check after it
  // demands that the whole text was used, so "2O" counts as no number rather than as 2.
  const char* begin = number.data() + (!number.empty() && number[0] == '+' ? 1 : 0);
  const auto [ptr, ec] = std::from_chars(begin, end, offset);
  if (number.empty() || ec != std::errc() || ptr != end) {
    Error(Error::WARNING, 702, -1, "%s%s: \"%s\" is no number; offset 0 taken", key.c_str(), plateType.c_str(),
          number.substr(0, 64).c_str());
    offset = 0;
  }
  // Stored before the limits are read, so that the unclamped offset stays in force if they cannot
  // be. An offset of 0 returns without any serial traffic.
  prePositionOffset_ = offset;
  if (offset == 0) return;
  const int32_t lower = focus_->ReadFunction(T() + 7);
  const int32_t upper = focus_->ReadFunction(T() + 8);
  if (lower == INT_MIN || upper == INT_MIN) {
    Error(Error::WARNING, 320, -1, "FocusCommands::SetJob: %s: encoder limits unreadable; pre-position offset %d not clamped",
          HeadUnitKeyName(headId_).c_str(), static_cast<int>(offset));
    return;
  }
  // Calculated in 64 bits so that the sums cannot overflow. The target must lie strictly inside
  // the limits: with a pre-position of 25000, an upper limit of 30000 and an offset of 6000, the
  // target 31000 is too high, so the offset becomes 30000 - 25000 - 1 = 4999 and the target 29999.
  const int64_t pre = prePosition_;
  int64_t o = offset;
  if (lower >= pre + o) o = lower - pre + 1;
  if (pre + o >= upper) o = upper - pre - 1;
  prePositionOffset_ = static_cast<int32_t>(o);
}

// Both comparisons are strict, so a pre-position equal to a limit fails. The job's offset is not
// included; SetJob handles that.
bool FocusCommands::CheckPrePosition() {
  const uint32_t lower = static_cast<uint32_t>(focus_->ReadFunction(T() + 7));
  const uint32_t upper = static_cast<uint32_t>(focus_->ReadFunction(T() + 8));
  const uint32_t pre = static_cast<uint32_t>(prePosition_);
  return lower < pre && pre < upper;
}

// Switches to encoder control first and then sends the target. Without wait, true means that the
// controller accepted both commands, not that the position was reached. With wait, it polls until
// the deviation is at most 40.
bool FocusCommands::StepToEncoderValue(int value, bool wait) {
  const std::string head = HeadUnitKeyName(headId_);
  Error(Error::INFO, 2029, -1, "FocusCommands::StepToEncoderValue (head %s start): %d (%s)", head.c_str(), value,
        wait ? "Wait" : "Not wait");
  if (!focus_->SetControlMode(FocusControlOverSerial::ENCCTRL)) {
    Error(Error::FATAL, 321, -1, "FocusCommands::StepToEncoderValue (head %s): SetControlMode(ENCCTRL)", head.c_str());
    return false;
  }
  if (!focus_->SetEncoderValue(value)) {
    Error(Error::FATAL, 321, -1, "FocusCommands::StepToEncoderValue (head %s): SetEncoderValue(...)", head.c_str());
    return false;
  }
  if (!wait) return true;
  const int64_t t0 = pacer_->NowMs();
  // The cast makes one comparison cover every bad case: a negative deviation such as -3 becomes
  // 4294967293 and an unreadable one (INT_MIN) 2147483648, so both count as not reached.
  uint32_t deviation = static_cast<uint32_t>(focus_->ReadFunction(T() + 5));
  while (deviation > 40) {
    const int64_t waited = pacer_->NowMs() - t0;
    if (waited < encoderWaitTimeout_) {
      pacer_->SleepMs(100);
      deviation = static_cast<uint32_t>(focus_->ReadFunction(T() + 5));
      if (deviation > 40) {
        Error(Error::INFO, 327, -1,
              "FocusCommands::StepToEncoderValue (head %s): encoderValue = %d, lastDeviation = %d, waittime: %d",
              head.c_str(), value, static_cast<int>(deviation), static_cast<int>(pacer_->NowMs() - t0));
        // Polling goes on only while the controller object is active; otherwise, as after the
        // timeout, control falls through to the warning and the step fails.
        if (focus_->IsActive()) continue;
      } else {
        break;
      }
    }
    Error(Error::WARNING, 326, -1, "FocusCommands::StepToEncoderValue (head %s): encoderValue = %d, lastDeviation = %d",
          head.c_str(), value, static_cast<int>(deviation));
    return false;
  }
  Error(Error::DEBUG, 2029, -1,
        "FocusCommands::StepToEncoderValue completed after %d ms (head %s): encoderValue = %d, lastDeviation = %d",
        static_cast<int>(pacer_->NowMs() - t0), head.c_str(), value, static_cast<int>(deviation));
  return true;
}

// Sends the focus value before switching to automatic control, the reverse of StepToEncoderValue,
// so that the control starts with the new target already set.
bool FocusCommands::StepToFocusValue(int value, bool wait) {
  const std::string head = HeadUnitKeyName(headId_);
  if (!focus_->SetFocusValue(value)) {
    Error(Error::FATAL, 323, -1, "FocusCommands::StepToFocusValue (head %s): SetFocusValue(...)", head.c_str());
    return false;
  }
  if (!focus_->SetControlMode(FocusControlOverSerial::AUTOCTRL)) {
    Error(Error::FATAL, 323, -1, "FocusCommands::StepToFocusValue (head %s): SetControlMode(AUTOCTRL)", head.c_str());
    return false;
  }
  return wait ? WaitForFocusReached() : true;
}

// Works like the wait in StepToEncoderValue, but with a limit of 20 and the configured focus
// timeout. The time is checked before each 100 ms pause: with 500 ms and reads that take no time,
// the last read comes at 500 ms, and then the wait gives up.
bool FocusCommands::WaitForFocusReached() {
  const std::string head = HeadUnitKeyName(headId_);
  const int64_t t0 = pacer_->NowMs();
  uint32_t deviation = static_cast<uint32_t>(focus_->ReadFunction(T() + 1));
  while (deviation > 20) {
    if (pacer_->NowMs() - t0 < focusTimeout_) {
      pacer_->SleepMs(100);
      deviation = static_cast<uint32_t>(focus_->ReadFunction(T() + 1, focusTimeout_));
      if (deviation > 20) {
        Error(Error::INFO, 325, -1, "FocusCommands::WaitForFocusReached (head %s): lastDeviation = %d, waittime: %d",
              head.c_str(), static_cast<int>(deviation), static_cast<int>(pacer_->NowMs() - t0));
        if (focus_->IsActive()) continue;
      } else {
        break;
      }
    }
    Error(Error::WARNING, 324, -1, "FocusCommands::WaitForFocusReached (head %s): lastDeviation = %d", head.c_str(),
          static_cast<int>(deviation));
    return false;
  }
  Error(Error::INFO, 325, -1, "FocusCommands::WaitForFocusReached (head %s): Focus reached after %d ms", head.c_str(),
        static_cast<int>(pacer_->NowMs() - t0));
  return true;
}

// Prepares the controller for an exposure. Only a refused focus mode, or flags within kErrorMask
// while focus errors are fatal, return false. A failed step to the pre-position or a failed start
// of table handling is logged as a warning, and flags that cannot be read do not stop the exposure
// either.
bool FocusCommands::DoPreCondition() {
  const std::string head = HeadUnitKeyName(headId_);
  if (!focus_->SetFocusMode(0)) {
    Error(Error::FATAL, 303, -1, "Head: %s: set flags for autocontroller", head.c_str());
    return false;
  }
  ReportErrorFlags(focus_->ReadErrorFlags());
  if (!StepToEncoderValue(prePosition_ + prePositionOffset_, true))
    Error(340, head + " Focus PreCondition: Function \"StepToEncoderValue\" failed. Exposure will continue.",
          Error::WARNING);
  if (!focus_->StartTableHandling())
    Error(340, "FocusCommands::DoPreCondition: StartTableHandling", Error::WARNING);
  const int32_t flags = focus_->ReadErrorFlags();
  ReportErrorFlags(flags);
  if (flags == INT_MIN || !(static_cast<uint32_t>(flags) & kErrorMask)) return true;
  ReportErrorFlags(flags);
  ReportFlagError(340, flags, focusErrorsFatal_);
  return !focusErrorsFatal_;
}

// Stops table handling before the drive is moved. The step back is optional and not waited for, so
// the drive may still be moving on return. The result is the flags within kResultMask, or 0 if
// they were unreadable; the fatal setting changes the level of the entry, not the result.
int32_t FocusCommands::DoPostCondition() {
  const std::string head = HeadUnitKeyName(headId_);
  if (!focus_->StopTableHandling()) Error(341, "FocusCommands::DoPostCondition: StopTableHandling", Error::WARNING);
  if (stepToPrePositionAfterExpose_) {
    focus_->SetFocusMode(2);
    if (!StepToEncoderValue(prePosition_ + prePositionOffset_, false))
      Error(341, head + " FocusCommands::DoPostCondition: StepToEncoderValue", Error::FATAL);
  }
  const int32_t flags = focus_->ReadErrorFlags();
  const int32_t result = ReportErrorFlags(flags);
  if (flags != INT_MIN && (static_cast<uint32_t>(flags) & kErrorMask)) {
    ReportErrorFlags(flags);
    ReportFlagError(341, flags, focusErrorsFatal_);
  }
  return result;
}

// Mode 0 is on, 1 off and 2 fixed. They share one setting, so SwitchFocus(true) also ends a fixed
// focus, and FixFocus(false) turns on a focus that was switched off.
bool FocusCommands::SwitchFocus(bool on) { return focus_->SetFocusMode(on ? 0 : 1); }
bool FocusCommands::FixFocus(bool fixed) { return focus_->SetFocusMode(fixed ? 2 : 0); }

bool FocusCommands::CommandW() {
  const bool ok = focus_->CommandW();
  if (ok)
    Error(314, "", Error::WARNING);
  else
    Error(315, "", Error::FATAL);
  return ok;
}

bool FocusCommands::CommandX() {
  const bool ok = focus_->CommandX();
  if (ok)
    Error(316, "", Error::WARNING);
  else
    Error(317, "", Error::FATAL);
  return ok;
}

// Reads into a local array, so the mutex is held for the copy alone and not during the slow serial
// reads. Functions not marked readable are not queried and get -1.
void FocusCommands::ReadAllFunctions() {
  functionsBusy_.store(true);
  std::array<int32_t, kFunctions> read;
  for (int i = 0; i < kFunctions; ++i)
    read[static_cast<size_t>(i)] = functionTable_[static_cast<size_t>(i)].canRead ? focus_->ReadFunction(i) : -1;
  {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    values_ = read;
  }
  functionsBusy_.store(false);
}

// Returns false with config untouched while a read is running. The lock ensures that the values
// come from one complete pass, even if a new one starts just after the check.
bool FocusCommands::GetConfig(FOCUSCONFIGSTRUCT& config) {
  if (functionsBusy_.load()) return false;
  std::lock_guard<std::mutex> lock(valuesMutex_);
  for (int i = 0; i < kFunctions; ++i) {
    config.values[i] = values_[static_cast<size_t>(i)];
    std::memset(config.names[i], 0, sizeof config.names[i]);
    if (functionTable_[static_cast<size_t>(i)].canRead) {
      const std::string name = GetFunctionName(i);
      // The field was zeroed and at most its size less one is copied, so the name stays
      // terminated.
      std::memcpy(config.names[i], name.data(), std::min(name.size(), sizeof config.names[i] - 1));
    }
  }
  return true;
}

std::string FocusCommands::GetFunctionName(int index) const {
  if (index < 0 || index >= kFunctions) return "Unknown focus function";
  return functionTable_[static_cast<size_t>(index)].name;
}

// A failed read is logged as well and shows up as -2147483648.
void FocusCommands::LogEncoderValue() {
  Error(Error::INFO, 339, -1, "%s Actual encoder value: %d", HeadUnitKeyName(headId_).c_str(),
        static_cast<int>(focus_->ReadFunction(T() + 4)));
}

// Called on the transport's reader thread, so it should stay short. Code 3 is passed over without
// an entry; a message with code 12, for instance, is logged as 337.
void FocusCommands::OnTableHandlingError(uint32_t code) {
  if (code != 3)
    Error(Error::FATAL, 337, -1, "Received table handling errorcode: %d (asynchronous message from focus controller)",
          static_cast<int>(code));
}

// Commands other than 819 return before anything is sent to the controller.
void FocusCommands::ExecuteCommand(int command) {
  if (command != 819) return;
  const int32_t fixed = focus_->ReadFunction(T() + 11);
  Error(2029,
        HeadUnitKeyName(headId_) +
            (fixed != 0 ? " Steppercard message: Z-Controller is unfixed" : " Steppercard message: Z-Controller is fixed"),
        Error::INFO);
}
