// The status answer of the GUI's status poll (5000, 5040) and its error-list elements.
// The GUI parses the status element item by item, so the order and form of every item
// (element or raw token) is fixed; items that older GUI versions do not know are left
// out for them.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "app/ErrorList.h"
#include "app/JobList.h"
#include "app/Kommunikator.h"
#include "app/LanguageDll.h"
#include "app/guilink/MessageProcessor.h"
#include "platform/LastError.h"
#include "platform/Thread.h"

namespace {

// The GUI versions from which an item is sent.
constexpr int32_t kVersionUser = 403;
// Gates one token per head, so an older GUI receives two tokens fewer in the head section.
constexpr int32_t kVersionHeadFlagE = 404;
constexpr int32_t kVersionModuleBits = 406;
// Unlike the other limits, this one does not add items but chooses between two different layouts
// of a progress row.
constexpr int32_t kVersionLongRows = 407;
constexpr int32_t kVersionStateBytes = 408;

// Raw tokens: no length prefix.
const char* Token(bool set) { return set ? "1;" : "0;"; }

// These helpers append to the caller's string instead of returning a new one, as the status
// consists of a large number of small items.
void El(std::string& s, std::string_view text) { MessageProcessor::AppendTextElement(s, text); }
void IntEl(std::string& s, int64_t value) { MessageProcessor::AppendIntElement(s, value); }
void BoolEl(std::string& s, bool value) { El(s, value ? "1" : "0"); }
void FloatEl(std::string& s, double value, const char* format) { El(s, MessageProcessor::FloatText(value, format)); }

// The low 32 bits of an hour counter (seconds), as the signed "%i" the GUI reads.
int32_t Low32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value & 0xFFFFFFFFu)); }

// A negative count gives 0 and a count above size gives size, which keeps the row loops inside the
// fixed arrays.
int RowsBelow(int32_t count, int size) { return std::clamp(count, 0, size); }

void AppendJobs(std::string& s, JobList& list) {
  // The number and the rows come from the same copy, so they agree even if the list changes
  // meanwhile.
  const std::vector<EXPOSUREJOBSTRUCT> jobs = list.Snapshot();
  IntEl(s, static_cast<int64_t>(jobs.size()));
  for (const EXPOSUREJOBSTRUCT& job : jobs) {
    IntEl(s, job.jobID);
    IntEl(s, job.dockpoint);
  }
}

// The named bits of word as tokens.
void AppendBitTokens(std::string& s, uint32_t word, std::initializer_list<int> bits) {
  // The tokens follow the order of the list, not of the word: word 5 with bits {0, 1} gives
  // "1;0;". Bit numbers must stay below 32.
  for (int bit : bits) s += Token((word >> bit) & 1u);
}

}  // namespace

std::string MessageProcessor::FloatText(double value, const char* format) {
  // An infinite or NaN value would be printed as a word such as "inf", so it is sent as zero.
  if (!std::isfinite(value)) value = 0.0;
  char text[64];
  // The format must take exactly one double; a text longer than 63 characters is cut off.
  std::snprintf(text, sizeof text, format, value);
  return text;
}

double MessageProcessor::SentHeadLevel(float level, bool enabled) {
  if (!enabled) return 0.0;
  double value = level;
  // NaN fails every comparison and would pass both range tests below unchanged.
  if (std::isnan(value)) return 0.0;
  // In floating point: the integer part of a large value does not fit an int.
  if (std::fabs(std::trunc(value)) > 100.0) value = 100.0;
  // Only the integer part was compared above, so 100.7 stays 100.7 while 101 becomes 100. Small
  // negative values such as -5 end here as 0.
  if (value < 0.0) value = 0.0;
  return value;
}

// The whole value is compared, not its bits: 258 (256 + 2) has its own word, but 3 is unknown. The
// padding blanks are part of the text that is sent.
const char* MessageProcessor::LevelWord(uint32_t level) {
  switch (level) {
    case 1: return "INFO:       ";
    case 2: return "WARNING:    ";
    case 4: return "FATAL:      ";
    case 8: return "DEBUG:      ";
    case 16: return "SOCKET:     ";
    case 32: return "POS:        ";
    case 64: return "SO_PERI:    ";
    case 128: return "AUTOMATION: ";
    case 256: return "HEADPC:     ";
    case 257: return "HEADPC INFO:    ";
    case 258: return "HEADPC WARNING: ";
    case 260: return "HEADPC FATAL:   ";
    case 264: return "HEADPC DEBUG:   ";
    case 512: return "FILE:         ";
    case 514: return "FILE WARNING: ";
    case 516: return "FILE FATAL    ";
    case 1024: return "JOB PROCESSING: ";
    case 4096: return "MESSAGE:    ";
    default: return "UNKNOWN:    ";
  }
}

std::string MessageProcessor::ErrorEntryText(const Error& error) {
  std::string text;
  AppendErrorEntryText(error, text);
  return text;
}

void MessageProcessor::AppendErrorEntryText(const Error& error, std::string& text) {
  text.reserve(text.size() + 160 + error.GetInfo().size());
  // An entry is always nine elements, in this order; the caller later wraps them together as one
  // element of the answer.
  El(text, std::string("\n") + LevelWord(error.GetLevel()));
  El(text, error.GetTimeText());
  El(text, error.GetCodeText());
  El(text, ":  " + LanguageDll::Instance().LoadText(error.GetCode()) + "  ");
  // Without an info the label and the info are still sent, as empty elements, so that the job
  // numbers keep their positions.
  El(text, error.GetInfo().empty() ? "" : "  Info: ");
  El(text, error.GetInfo());
  IntEl(text, error.GetJobID());
  IntEl(text, error.GetJobIDs().first);
  IntEl(text, error.GetJobIDs().second);
}

std::vector<ErrorList::Taken> MessageProcessor::ErrorListElements() const {
  try {
    ErrorList& list = ErrorList::Instance();
    if (list.IsEmpty()) return {};
    // One step under the list's lock: an entry added after it waits for the next poll.
    std::vector<ErrorList::Taken> entries = list.TakeAllWithTexts();
    // A text that was already composed is used as it is; only entries without one are formatted
    // here.
    for (ErrorList::Taken& entry : entries)
      if (entry.guiText.empty()) AppendErrorEntryText(entry.error, entry.guiText);
    return entries;
  } catch (...) {
    // The catch-all would otherwise also swallow the exception that ends a thread.
    platform::RethrowIfThreadExit();
    Error(Error::WARNING, 10001, -1,
          "SYSTEMERROR in \"MessageProcessor::StatusAnswer\" while generating error list, SystemErrorCode: %i",
          static_cast<int>(platform::GetLastError()));
    // A failure here costs only the error entries; with an empty list the status itself still goes
    // out.
    return {};
  }
}

std::string MessageProcessor::StatusAnswer(const MACHINESTATUSSTRUCT& st) {
  // Marks the section being built. It is read only in the catch block, where it tells which part
  // of the answer failed, so a new section should set its own value.
  int position = 10;
  try {
    const int32_t version = header.version;
    // All progress items below come from this one copy, so counts and rows belong to the same
    // moment.
    const JOBPROGRESSSTRUCT progress = JobProgressTable::Instance().Get();
    std::string s;
    s.reserve(2048);

    El(s, "408");  // the layout of this answer
    FloatEl(s, st.plateTemperature, "%.1f");

    position = 20;
    for (int h = 0; h < 2; ++h) {
      FloatEl(s, st.lampTemperature[h], "%.1f");
      FloatEl(s, st.dmdTemperature[h], "%.1f");
      // One token with three states: 0 with the electronics off, whatever headReady says, 1 when
      // they are on but the head is not ready, 2 when both are set.
      s += st.electronicsOn[h] ? (st.headReady[h] ? "2;" : "1;") : "0;";
      s += Token(st.motorPower[h]);
      s += Token(st.lampOn[h]);
      s += Token(st.reservedA[h]);
      s += Token(st.shutterHold[h]);
      s += Token(st.lightSourceHold[h]);
      if (version >= kVersionHeadFlagE) s += Token(st.headFlagE[h]);
      s += Token(st.reservedB[h]);
      IntEl(s, st.headX[h]);
      IntEl(s, st.headY[h]);
      // Counters above the signed range appear negative: 3000000000 is sent as -1294967296.
      IntEl(s, Low32(st.lampHours[h]));
      IntEl(s, st.healthValues[h]);
      IntEl(s, st.focusState[h]);
      s += Token(st.motorsReady[h]);
    }

    position = 30;
    s += Token(st.vacuumDisabled);
    IntEl(s, st.statusFlags);
    FloatEl(s, st.diskFree, "%.1f");
    FloatEl(s, st.memoryFree, "%.1f");
    IntEl(s, Low32(st.machineHours));
    s += Token(st.coolerOn);
    s += Token(st.coverClosed);
    s += Token(st.coverOpen);
    IntEl(s, st.vacuumState);
    // Outside an exposure the progress is sent as 0, even if a value from the last one is still
    // stored.
    FloatEl(s, SentHeadLevel(st.exposureProgress, st.exposing != 0), "%2.2f");
    s += Token(st.exposing);

    position = 40;
    IntEl(s, st.automationMode);
    position = 41;
    IntEl(s, progress.headerWord);
    position = 42;
    // In this state both job lists are left out, and neither FillCurrentJobList nor ClearJobList
    // is called.
    if (st.autoStartState == 1 && st.automationMode != 2) {
      s += "       0;";  // a length without its text, as the GUI expects here
      IntEl(s, 0);
    } else {
      // Refused calls (no machine, Init running) leave the lists empty.
      position = 44;
      JobList current;
      (void)kommunikator_.FillCurrentJobList(current);
      AppendJobs(s, current);
      position = 46;
      JobList second;
      (void)kommunikator_.ClearJobList(second);
      position = 48;
      AppendJobs(s, second);
    }
    position = 50;
    IntEl(s, st.exposedJobs);
    IntEl(s, st.workflowFileCount);
    IntEl(s, st.workflowNewJobCount);
    IntEl(s, st.workflowDeletedJobCount);
    BoolEl(s, st.statusByte);

    position = 60;
    IntEl(s, progress.rowCount);
    const int rows = RowsBelow(progress.rowCount, JOBPROGRESSSTRUCT::kRows);
    for (int r = 0; r < rows; ++r) {
      // The short layout has nine items per row and covers only module 0; the long one has five
      // items for the row and nine for each module.
      if (version < kVersionLongRows) {
        IntEl(s, progress.moduleInt1[r][0]);
        El(s, progress.rowText1[r]);
        El(s, progress.moduleText1[r][0]);
        IntEl(s, progress.moduleInt2[r][0]);
        IntEl(s, progress.rowByte1[r]);
        BoolEl(s, progress.moduleByte1[r][0]);
        BoolEl(s, progress.moduleByte2[r][0]);
        IntEl(s, progress.rowInt1[r]);
        BoolEl(s, progress.rowByte2[r]);
        continue;
      }
      El(s, progress.rowText1[r]);
      IntEl(s, progress.rowByte1[r]);
      IntEl(s, progress.rowInt1[r]);
      BoolEl(s, progress.rowByte2[r]);
      IntEl(s, progress.rowInt2[r]);
      for (int h = 0; h < JOBPROGRESSSTRUCT::kModules; ++h) {
        BoolEl(s, progress.moduleByte3[r][h]);
        IntEl(s, progress.moduleInt3[r][h]);
        IntEl(s, progress.moduleInt4[r][h]);
        El(s, progress.moduleText2[r][h]);
        IntEl(s, progress.moduleInt1[r][h]);
        IntEl(s, progress.moduleInt2[r][h]);
        El(s, progress.moduleText1[r][h]);
        BoolEl(s, progress.moduleByte1[r][h]);
        BoolEl(s, progress.moduleByte2[r][h]);
      }
    }

    position = 70;
    // The flag travels as the text "1234" or "0", not as the usual 1 or 0; it is cleared at the
    // end of this method.
    El(s, progress.eventFlag ? "1234" : "0");
    IntEl(s, progress.textRowCount);
    const int textRows = RowsBelow(progress.textRowCount, JOBPROGRESSSTRUCT::kRows);
    for (int i = 0; i < textRows; ++i) {
      El(s, progress.textRowB[i]);
      El(s, progress.textRowC[i]);
      El(s, progress.textRowD[i]);
      El(s, progress.textRowA[i]);
    }
    IntEl(s, progress.stateBytes[0]);
    // An older GUI gets only the first state byte; the other three would shift the items that
    // follow.
    if (version >= kVersionStateBytes)
      for (int i = 1; i < 4; ++i) IntEl(s, progress.stateBytes[i]);
    BoolEl(s, st.autoCover);
    BoolEl(s, st.coverPower);
    IntEl(s, st.eventBits);
    IntEl(s, st.autoStartState);
    IntEl(s, st.autoStartStep);
    El(s, st.autoStartText);
    BoolEl(s, st.previewActive);
    if (version >= kVersionUser) {
      El(s, st.userName);
      BoolEl(s, st.noUser);
      El(s, "0");
      El(s, "0");
    }

    position = 80;
    if (version >= kVersionModuleBits) {
      IntEl(s, st.anyHeadFlag);
      IntEl(s, st.moduleBits[0]);
      IntEl(s, st.moduleBits[1]);
    }

    position = 90;
    std::array<uint32_t, 6> w{};
    kommunikator_.GetStatusWords(w, header);
    // Words 0 and 1 give 18 tokens each, lowest bit first, 36 in all.
    for (int word = 0; word < 2; ++word)
      for (int bit = 0; bit < 18; ++bit) s += Token((w[word] >> bit) & 1u);
    AppendBitTokens(s, w[4], {0, 1});
    // Sent as signed numbers, so a word with its top bit set appears negative.
    IntEl(s, static_cast<int32_t>(w[2]));
    IntEl(s, static_cast<int32_t>(w[3]));
    // The rest of word 4, whose bits 0 and 1 went out before the two numbers. Bits 13 to 22, 25
    // and 28 are not sent.
    AppendBitTokens(s, w[4], {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 23, 24, 26, 27, 29, 30, 31});
    AppendBitTokens(s, w[5], {0, 1, 2, 3});

    position = 100;
    // The list is taken only now: a status that could not be built loses no entries.
    std::vector<ErrorList::Taken> entries =
        st.systemValid ? ErrorListElements() : std::vector<ErrorList::Taken>();
    // One buffer for the whole reply: the entries' texts are copied once, straight into it.
    constexpr size_t kElementFrame = 10;  // "%8i;" and ";"
    // The 8 is the length of the end mark "n;KZ-EOT"; with the frame of each element, the reply
    // can be filled without growing again.
    size_t size = s.size() + kElementFrame + 8;
    for (const ErrorList::Taken& entry : entries) size += entry.guiText.size() + kElementFrame;
    // The status is the first element and each error entry is one more, so three entries announce
    // 4.
    std::string reply = BuildAnswerHead(static_cast<int>(entries.size()) + 1);
    reply.reserve(reply.size() + size);
    El(reply, s);
    for (const ErrorList::Taken& entry : entries) El(reply, entry.guiText);
    reply += "n;KZ-EOT";
    // Hands the entries back only after their texts are in the reply; they must not be used after
    // the move.
    ErrorList::Instance().Recycle(std::move(entries));

    position = 110;
    // Cleared only once the reply is complete, so that an exception before this point leaves the
    // event flag set for the next poll.
    JobProgressTable::Instance().ClearFlag();
    return reply;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(Error::FATAL, 10001, -1, "SYSTEMERROR in \"MessageProcessor::StatusAnswer\" Position: %d, SystemErrorCode: %i",
          position, static_cast<int>(platform::GetLastError()));
    // Unlike a failure in the error list, this one is passed on to the caller, since there is no
    // usable status to send.
    throw;
  }
}
