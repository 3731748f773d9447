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
#include "app/guilink/MessageProcessor.h"
#include "platform/LastError.h"
#include "platform/Thread.h"

namespace {

// The GUI versions from which an item is sent.
constexpr int32_t kVersionUser = 403;
constexpr int32_t kVersionHeadFlagE = 404;
constexpr int32_t kVersionModuleBits = 406;
constexpr int32_t kVersionLongRows = 407;
constexpr int32_t kVersionStateBytes = 408;

// Raw tokens: no length prefix.
const char* Token(bool set) { return set ? "1;" : "0;"; }

std::string El(std::string_view text) { return MessageProcessor::MakeTextElement(text); }
std::string IntEl(int64_t value) { return MessageProcessor::MakeIntElement(value); }
std::string BoolEl(bool value) { return El(value ? "1" : "0"); }
std::string FloatEl(double value, const char* format) { return El(MessageProcessor::FloatText(value, format)); }

// The low 32 bits of an hour counter (seconds), as the signed "%i" the GUI reads.
int32_t Low32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value & 0xFFFFFFFFu)); }

int RowsBelow(int32_t count, int size) { return std::clamp(count, 0, size); }

void AppendJobs(std::string& s, JobList& list) {
  const std::vector<EXPOSUREJOBSTRUCT> jobs = list.Snapshot();
  s += IntEl(static_cast<int64_t>(jobs.size()));
  for (const EXPOSUREJOBSTRUCT& job : jobs) {
    s += IntEl(job.jobID);
    s += IntEl(job.dockpoint);
  }
}

// The named bits of word as tokens.
void AppendBitTokens(std::string& s, uint32_t word, std::initializer_list<int> bits) {
  for (int bit : bits) s += Token((word >> bit) & 1u);
}

}  // namespace

std::string MessageProcessor::FloatText(double value, const char* format) {
  if (!std::isfinite(value)) value = 0.0;
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

double MessageProcessor::SentHeadLevel(float level, bool enabled) {
  if (!enabled) return 0.0;
  double value = level;
  if (std::isnan(value)) return 0.0;
  // In floating point: the integer part of a large value does not fit an int.
  if (std::fabs(std::trunc(value)) > 100.0) value = 100.0;
  if (value < 0.0) value = 0.0;
  return value;
}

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

std::string MessageProcessor::ErrorEntryText(const Error& error) const {
  std::string text;
  text += El(std::string("\n") + LevelWord(error.GetLevel()));
  text += El(error.GetTimeText());
  text += El(error.GetCodeText());
  text += El(":  " + kommunikator_.GetText(error.GetCode()) + "  ");
  text += El(error.GetInfo().empty() ? "" : "  Info: ");
  text += El(error.GetInfo());
  text += IntEl(error.GetJobID());
  text += IntEl(error.GetJobIDs().first);
  text += IntEl(error.GetJobIDs().second);
  return text;
}

int MessageProcessor::ErrorListElements(std::string& elements) const {
  try {
    ErrorList& list = ErrorList::Instance();
    if (list.IsEmpty()) return 0;
    // One step under the list's lock: an entry added after it waits for the next poll.
    const std::vector<Error> entries = list.TakeAll();
    std::string text;
    for (const Error& entry : entries) text += El(ErrorEntryText(entry));
    elements += text;
    return static_cast<int>(entries.size());
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(Error::WARNING, 10001, -1,
          "SYSTEMERROR in \"MessageProcessor::StatusAnswer\" while generating error list, SystemErrorCode: %i",
          static_cast<int>(platform::GetLastError()));
    return 0;
  }
}

std::string MessageProcessor::StatusAnswer(const MACHINESTATUSSTRUCT& st) {
  int position = 10;
  try {
    const int32_t version = header.version;
    const JOBPROGRESSSTRUCT progress = JobProgressTable::Instance().Get();
    std::string s;
    s.reserve(2048);

    s += El("408");  // the layout of this answer
    s += FloatEl(st.flatbedValue, "%.1f");

    position = 20;
    for (int h = 0; h < 2; ++h) {
      s += FloatEl(st.headValueB[h], "%.1f");
      s += FloatEl(st.headValueA[h], "%.1f");
      s += st.headOutputOn[h] ? (st.headStateFlag[h] ? "2;" : "1;") : "0;";
      s += Token(st.headActive[h]);
      s += Token(st.lampOn[h]);
      s += Token(st.headFlagC[h]);
      s += Token(st.headFlagB[h]);
      s += Token(st.headFlagA[h]);
      if (version >= kVersionHeadFlagE) s += Token(st.headFlagE[h]);
      s += Token(st.headFlagD[h]);
      s += IntEl(st.headPos1[h]);
      s += IntEl(st.headPos2[h]);
      s += IntEl(Low32(st.headHours[h]));
      s += IntEl(st.headValueC[h]);
      s += IntEl(st.focusStatus[h]);
      s += Token(st.motorsReady[h]);
    }

    position = 30;
    s += Token(st.machineFlagA);
    s += IntEl(st.machineStatusBits);
    s += FloatEl(st.diskFree, "%.1f");
    s += FloatEl(st.memoryFree, "%.1f");
    s += IntEl(Low32(st.machineHours));
    s += Token(st.coolerState);
    s += Token(st.coverClosed);
    s += Token(st.coverOpen);
    s += IntEl(st.flatbedState);
    s += FloatEl(SentHeadLevel(st.meanHeadLevel, st.levelFlag != 0), "%2.2f");
    s += Token(st.levelFlag);

    position = 40;
    s += IntEl(st.automationMode);
    position = 41;
    s += IntEl(progress.headerWord);
    position = 42;
    if (st.autoStartState == 1 && st.automationMode != 2) {
      s += "       0;";  // a length without its text, as the GUI expects here
      s += IntEl(0);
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
    s += IntEl(st.machineJobCount);
    s += IntEl(st.workflowJobs);
    s += IntEl(st.workflowNewJobs);
    s += IntEl(st.workflowThird);
    s += BoolEl(st.statusByte);

    position = 60;
    s += IntEl(progress.rowCount);
    const int rows = RowsBelow(progress.rowCount, JOBPROGRESSSTRUCT::kRows);
    for (int r = 0; r < rows; ++r) {
      if (version < kVersionLongRows) {
        s += IntEl(progress.moduleInt1[r][0]);
        s += El(progress.rowText1[r]);
        s += El(progress.moduleText1[r][0]);
        s += IntEl(progress.moduleInt2[r][0]);
        s += IntEl(progress.rowByte1[r]);
        s += BoolEl(progress.moduleByte1[r][0]);
        s += BoolEl(progress.moduleByte2[r][0]);
        s += IntEl(progress.rowInt1[r]);
        s += BoolEl(progress.rowByte2[r]);
        continue;
      }
      s += El(progress.rowText1[r]);
      s += IntEl(progress.rowByte1[r]);
      s += IntEl(progress.rowInt1[r]);
      s += BoolEl(progress.rowByte2[r]);
      s += IntEl(progress.rowInt2[r]);
      for (int h = 0; h < JOBPROGRESSSTRUCT::kModules; ++h) {
        s += BoolEl(progress.moduleByte3[r][h]);
        s += IntEl(progress.moduleInt3[r][h]);
        s += IntEl(progress.moduleInt4[r][h]);
        s += El(progress.moduleText2[r][h]);
        s += IntEl(progress.moduleInt1[r][h]);
        s += IntEl(progress.moduleInt2[r][h]);
        s += El(progress.moduleText1[r][h]);
        s += BoolEl(progress.moduleByte1[r][h]);
        s += BoolEl(progress.moduleByte2[r][h]);
      }
    }

    position = 70;
    s += El(progress.eventFlag ? "1234" : "0");
    s += IntEl(progress.textRowCount);
    const int textRows = RowsBelow(progress.textRowCount, JOBPROGRESSSTRUCT::kRows);
    for (int i = 0; i < textRows; ++i) {
      s += El(progress.textRowB[i]);
      s += El(progress.textRowC[i]);
      s += El(progress.textRowD[i]);
      s += El(progress.textRowA[i]);
    }
    s += IntEl(progress.stateBytes[0]);
    if (version >= kVersionStateBytes)
      for (int i = 1; i < 4; ++i) s += IntEl(progress.stateBytes[i]);
    s += BoolEl(st.machineFlagB);
    s += BoolEl(st.machineFlagC);
    s += IntEl(st.eventBits);
    s += IntEl(st.autoStartState);
    s += IntEl(st.autoStartStep);
    s += El(st.autoStartText);
    s += BoolEl(st.machineFlagD);
    if (version >= kVersionUser) {
      s += El(st.userName);
      s += BoolEl(st.noUser);
      s += El("0");
      s += El("0");
    }

    position = 80;
    if (version >= kVersionModuleBits) {
      s += IntEl(st.anyHeadFlag);
      s += IntEl(st.moduleBits[0]);
      s += IntEl(st.moduleBits[1]);
    }

    position = 90;
    std::array<uint32_t, 6> w{};
    kommunikator_.GetStatusWords(w, header);
    for (int word = 0; word < 2; ++word)
      for (int bit = 0; bit < 18; ++bit) s += Token((w[word] >> bit) & 1u);
    AppendBitTokens(s, w[4], {0, 1});
    s += IntEl(static_cast<int32_t>(w[2]));
    s += IntEl(static_cast<int32_t>(w[3]));
    AppendBitTokens(s, w[4], {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 23, 24, 26, 27, 29, 30, 31});
    AppendBitTokens(s, w[5], {0, 1, 2, 3});

    position = 100;
    // The list is taken only now: a status that could not be built loses no entries.
    std::string errors;
    const int count = st.systemValid ? ErrorListElements(errors) : 0;
    std::string reply = BuildAnswerHead(count + 1);
    reply.reserve(reply.size() + s.size() + errors.size() + 32);
    reply += El(s);
    reply += errors;
    reply += "n;KZ-EOT";

    position = 110;
    JobProgressTable::Instance().ClearFlag();
    return reply;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(Error::FATAL, 10001, -1, "SYSTEMERROR in \"MessageProcessor::StatusAnswer\" Position: %d, SystemErrorCode: %i",
          position, static_cast<int>(platform::GetLastError()));
    throw;
  }
}
