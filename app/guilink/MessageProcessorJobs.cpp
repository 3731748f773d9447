// The job messages of the GUI: the fixed-width job text of the queueing commands, the
// manual job, and the job text answered back.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/Error.h"
#include "app/guilink/MessageProcessor.h"
#include "app/MicromirrorGeometry.h"
#include "app/RegistryAccess.h"
#include "platform/Numbers.h"
#include "platform/StringFormat.h"

namespace {

// The blanks " \t\r\n\v\f", tested directly: a search of the blanks for each character
// of a mostly blank column cost more than the rest of the parse.
constexpr bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
size_t FirstNotBlank(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (!IsBlank(text[i])) return i;
  return std::string_view::npos;
}
constexpr int kMaxBumpEntries = 3;
constexpr size_t kBumpColumn = 32;

// The columns of a job text, taken from the front as PopField takes them (a column, then
// the separator after it). Unlike a plain PopField, a column the text is too short for
// ends the text: a job text that ends early leaves every later field zero instead of
// reading the remains of one column as the next ones. Read by offsets: the text is not
// copied or moved. REQUIRES: the text outlives the columns and what they give.
class Columns {
 public:
  explicit Columns(std::string_view text) : text_(text) {}
  std::string_view Take(size_t width) {
    const std::string_view rest = Rest();
    if (rest.size() < width) {
      pos_ = text_.size();
      return {};
    }
    pos_ += std::min(width + 1, rest.size());
    return rest.substr(0, width);
  }
  std::string_view Rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::string LeftTrimmed(std::string_view text) {
  const size_t start = FirstNotBlank(text);
  return start == std::string_view::npos ? std::string() : std::string(text.substr(start));
}

std::string Trimmed(std::string_view text) {
  const size_t start = FirstNotBlank(text);
  if (start == std::string_view::npos) return {};
  size_t end = text.size() - 1;
  while (IsBlank(text[end])) --end;
  return std::string(text.substr(start, end - start + 1));
}

// Characters from pos (at most count); empty where the text ends before pos.
std::string_view Part(std::string_view text, size_t pos, size_t count = std::string_view::npos) {
  return pos < text.size() ? text.substr(pos, count) : std::string_view();
}

int32_t Int(std::string_view text) { return platform::WinAtol(text); }
int32_t IntAt(std::string_view text, size_t pos) { return Int(Part(text, pos)); }

// A decimal of the message as a float: what is not a finite number gives 0, what is
// beyond a float's range its largest value.
float ToFloat(double value) {
  if (!std::isfinite(value)) return 0.0f;
  if (value > FLT_MAX) return FLT_MAX;
  if (value < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(value);
}

float Decimal(std::string_view text) { return ToFloat(platform::WinAtof(text)); }
float Thousandths(std::string_view text) { return ToFloat(platform::WinAtof(text) / 1000.0); }
float ThousandthsAt(std::string_view text, size_t pos) { return Thousandths(Part(text, pos)); }

// A float multiplied by 1000 in float arithmetic (so that thousandths read by the parser
// come back as they were sent) and truncated, within the range of the answer's integer.
int32_t TimesThousand(float value) {
  const float scaled = value * 1000.0f;
  if (!std::isfinite(scaled)) return 0;
  if (scaled >= 2147483647.0f) return INT32_MAX;
  if (scaled <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(scaled);
}

// The plate-type blocks from the plate-type part P (no alternative part).
void FillPlateTypeBlock(PLATETYPEBLOCK& block, std::string_view p, size_t floatAt, size_t numberAt,
                        size_t widthAt, size_t heightAt, size_t textAt, size_t lastAt) {
  block.lightTime = ThousandthsAt(p, floatAt);
  block.focusValue = IntAt(p, numberAt);
  block.imageWidth = IntAt(p, widthAt);
  block.imageHeight = IntAt(p, heightAt);
  SetText(block.overlayName, LeftTrimmed(Part(p, textAt, 320)));
  block.overlapLines = IntAt(p, lastAt);
}

// The file name of a pre-bump entry: name minus its last three characters, then suffix.
std::string BumpName(std::string_view name, std::string_view suffix) {
  std::string result(name.size() >= 3 ? name.substr(0, name.size() - 3) : std::string_view());
  result += suffix;
  return result;
}

// The automation part: a name of 32 characters, fourteen integers of 8 (at 33, 42, ...,
// 150) and a text of 64 at 159. The block takes the first thirteen integers in its own
// order, then the fourteenth.
constexpr size_t kAutomationWidth = 223;
constexpr size_t kAutomationNameWidth = 32;
constexpr size_t kAutomationIntegers = 14;
constexpr size_t kAutomationIntegerAt(size_t n) { return kAutomationNameWidth + 1 + 9 * n; }
constexpr size_t kAutomationValueAt[13] = {33, 42, 51, 60, 69, 78, 105, 114, 123, 87, 96, 132, 141};
constexpr size_t kAutomationValue2At = 150;
constexpr size_t kAutomationTextAt = 159;

bool AllBlank(std::string_view text) { return FirstNotBlank(text) == std::string_view::npos; }

// An optional sign and digits.
bool IsInteger(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The automation part as the job text holds it. A name longer than its column (a GUI
// prints it whole) pushes the rest of the part and of the job text along, up to the
// separator after the name: it is kept whole and the part read after it. A text that ends
// inside the part keeps the fields it holds whole.
struct AutomationPart {
  bool given = false;        // the text holds something of the part other than blanks
  std::string name;          // left-trimmed
  bool nameTooLong = false;  // the name ran past its column
  bool nameCut = false;      // ... without a separator in reach: cut to the column
  std::string fields;        // the part with a blank name column, kAutomationWidth characters
};

AutomationPart TakeAutomationPart(Columns& columns, size_t longestName) {
  AutomationPart part;
  const std::string_view rest = columns.Rest();
  if (rest.empty()) return part;
  size_t nameLength = kAutomationNameWidth;
  if (rest.size() > kAutomationNameWidth && !IsBlank(rest[kAutomationNameWidth]) && rest[kAutomationNameWidth] != ';') {
    part.nameTooLong = true;
    const size_t end = rest.find(';', kAutomationNameWidth);
    if (end != std::string::npos && end <= longestName)
      nameLength = end;
    else
      part.nameCut = true;
  }
  const std::string_view taken = columns.Take(std::min(kAutomationWidth + nameLength - kAutomationNameWidth, rest.size()));
  part.given = !AllBlank(taken);
  if (taken.size() >= nameLength) part.name = LeftTrimmed(Part(taken, 0, nameLength));
  part.fields = std::string(kAutomationNameWidth, ' ');
  part.fields += Part(taken, nameLength);
  if (part.fields.size() < kAutomationWidth) {
    size_t whole = kAutomationNameWidth;
    for (size_t n = 0; n < kAutomationIntegers; ++n)
      if (kAutomationIntegerAt(n) + 8 <= part.fields.size()) whole = kAutomationIntegerAt(n) + 8;
    part.fields.resize(whole);
    part.fields.resize(kAutomationWidth, ' ');
  }
  return part;
}

// What of the automation part is not as the column layout has it; the job keeps what
// could be read.
void ReportBadAutomationPart(int32_t jobID, const AutomationPart& part) {
  if (!part.given) return;
  if (part.nameTooLong)
    Error(Error::WARNING, 2035, jobID, "Job %d: automation part: name \"%s\" longer than %zu characters; %s", jobID,
          part.name.c_str(), kAutomationNameWidth,
          part.nameCut ? "cut to them" : "kept whole, the part read after it");
  int missing = 0;
  std::string notNumbers;
  for (size_t n = 0; n < kAutomationIntegers; ++n) {
    const std::string_view slot = Part(part.fields, kAutomationIntegerAt(n), 8);
    const std::string value = Trimmed(slot);
    if (value.empty()) {
      ++missing;
    } else if (!IsInteger(value)) {
      notNumbers += platform::StringPrintf("%svalue %zu \"%s\" (read as %d)", notNumbers.empty() ? "" : ", ", n + 1,
                                           value.c_str(), IntAt(part.fields, kAutomationIntegerAt(n)));
    }
  }
  if (missing > 0)
    Error(Error::WARNING, 2035, jobID, "Job %d: automation part: %d of its %zu values missing (read as 0)", jobID,
          missing, kAutomationIntegers);
  if (!notNumbers.empty())
    Error(Error::WARNING, 2035, jobID, "Job %d: automation part: not a number: %s", jobID, notNumbers.c_str());
}

bool ReadBumpSetting(RegistryAccess& registry, const std::string& key, const char* name) {
  uint32_t value = 0;
  if (registry.ReadDword(key, name, value, true)) return value != 0;
  registry.WriteDword(key, name, 0);
  Error(702, name, Error::INFO);
  return false;
}


}  // namespace

EXPOSUREJOBSTRUCT MessageProcessor::ParseJob(const std::string& jobText, const std::string& alternativeText,
                                             int32_t messageFlags) {
  EXPOSUREJOBSTRUCT job;
  job.Clear();
  job.frameLines = theMicromirrorGeometry.frameLines;
  job.framePixels = theMicromirrorGeometry.linePixels;

  Columns columns(jobText);
  job.dockpoint = Int(columns.Take(8));
  SetText(job.fileName, LeftTrimmed(columns.Take(160)));
  job.jobID = Int(columns.Take(32));
  job.headSelection = Int(columns.Take(8));
  job.postHandlingOn = Int(columns.Take(8)) > 0 ? 1 : 0;
  job.postHandling = Int(columns.Take(8));
  SetText(job.moveTarget1, LeftTrimmed(columns.Take(160)));
  SetText(job.moveTarget2, LeftTrimmed(columns.Take(160)));
  job.isSbx = Int(columns.Take(8));
  job.producerFlags[0] = Int(columns.Take(8)) != 0 ? 1 : 0;
  (void)columns.Take(3);
  const AutomationPart automation = TakeAutomationPart(columns, sizeof job.automationBlock.name - 1);
  (void)columns.Take(3);
  const std::string_view p = columns.Take(766);

  // The automation part; from it the plates the job takes, their punch program and the
  // unloaders' flag.
  ReportBadAutomationPart(job.jobID, automation);
  AUTOMATIONBLOCK& block = job.automationBlock;
  SetText(block.name, automation.name);
  for (int i = 0; i < 13; ++i) block.values[i] = IntAt(automation.fields, kAutomationValueAt[i]);
  block.value2 = IntAt(automation.fields, kAutomationValue2At);
  SetText(block.text, LeftTrimmed(Part(automation.fields, kAutomationTextAt, 64)));
  job.autoProgram = block.values[12];
  SetText(job.punchProgram, automation.name);
  job.unloadFlag = block.values[0] != 0 ? 1 : 0;

  SetText(job.plateTypeName, LeftTrimmed(Part(p, 0, 32)));
  job.plateTypeFlag = p.size() > 765 && p[765] != '0' ? 1 : 0;

  if ((messageFlags & 2) != 0) {
    Columns alternative(alternativeText);
    (void)alternative.Take(3);
    const std::string_view t = alternative.Take(190);
    job.headSelection = IntAt(t, 146);
    for (PLATETYPEBLOCK& block : job.plateTypeBlock) {
      block.lightTime = ThousandthsAt(t, 0);
      block.focusValue = IntAt(t, 27);
      block.imageWidth = IntAt(t, 9);
      block.imageHeight = IntAt(t, 18);
      SetText(block.overlayName, LeftTrimmed(Part(t, 81, 64)));
    }
    job.alternative.stripsPerStep = IntAt(t, 72);
    job.alternative.shiftXStep = IntAt(t, 45);
    job.alternative.shiftYStep = IntAt(t, 54);
    job.alternative.focusStep = IntAt(t, 63);
    job.alternative.lightStep = ThousandthsAt(t, 36);
    job.alternative.overlayAmplitude = IntAt(t, 164);
    job.alternative.frameLines = IntAt(t, 173);
    job.alternative.stripFrameWord = IntAt(t, 182);
  } else {
    FillPlateTypeBlock(job.plateTypeBlock[0], p, 33, 60, 42, 51, 69, 390);
    FillPlateTypeBlock(job.plateTypeBlock[1], p, 399, 426, 408, 417, 435, 756);
  }

  ParsePreBump(job, columns.Rest());
  job.messageFlags = messageFlags;
  return job;
}

void MessageProcessor::ParsePreBump(EXPOSUREJOBSTRUCT& job, std::string_view rest) {
  RegistryAccess registry;
  const std::string key = std::string(kRegistryRootKey) + "Bump\\";
  const bool active = ReadBumpSetting(registry, key, "IsActive[bool]");
  const bool log = ReadBumpSetting(registry, key, "Log[bool]");

  Columns columns(rest);
  (void)columns.Take(32);
  (void)columns.Take(160);
  const int32_t value = Int(columns.Take(kBumpColumn));
  const int32_t count = std::min(Int(columns.Take(kBumpColumn)), kMaxBumpEntries);

  const std::string fileName = job.GetFileName();
  const std::string moveTarget1 = GetText(job.moveTarget1);
  const std::string moveTarget2 = GetText(job.moveTarget2);
  for (int i = 0; i < count; ++i) {
    (void)columns.Take(kBumpColumn);
    for (HEADBUMPSTRUCT& bump : job.headBump) {
      bump.active = active ? 1 : 0;
      bump.log = log ? 1 : 0;
      bump.value = value;
      BUMPENTRYSTRUCT& entry = bump.entries[i];
      const int32_t kind = Int(columns.Take(kBumpColumn));
      const float firstFloat = Decimal(columns.Take(kBumpColumn));
      const int32_t entryValue = Int(columns.Take(kBumpColumn));
      const std::string suffix = Trimmed(columns.Take(kBumpColumn));
      // The suffix ends up in names of files that are read, deleted and moved: it must
      // not lead anywhere else than beside the job's own files.
      if (suffix.find_first_of("/\\") != std::string::npos || suffix.find("..") != std::string::npos) {
        Error(Error::WARNING, 2035, job.jobID, "Pre-bump entry %d of job %d refused: suffix \"%s\"", i + 1,
              job.jobID, suffix.c_str());
        std::memset(static_cast<void*>(&entry), 0, sizeof entry);
        continue;
      }
      entry.kind = kind;
      entry.bumpWidth = firstFloat;
      entry.value = entryValue;
      SetText(entry.bumpFileName, BumpName(fileName, suffix));
      SetText(entry.moveTarget1, BumpName(moveTarget1, suffix));
      SetText(entry.moveTarget2, BumpName(moveTarget2, suffix));
    }
  }
}

EXPOSUREJOBSTRUCT MessageProcessor::ParseManualJob(std::string& body) {
  EXPOSUREJOBSTRUCT job = ParseJob(PopElement(body), std::string(), 16);
  job.headSelection = ReadNumber(PopElement(body));
  const float plateValue = Thousandths(PopElement(body));
  const int32_t second = ReadNumber(PopElement(body));
  const int32_t third = ReadNumber(PopElement(body));
  const int32_t first = ReadNumber(PopElement(body));
  const std::string text = PopElement(body);
  for (PLATETYPEBLOCK& block : job.plateTypeBlock) {
    block.lightTime = plateValue;
    block.focusValue = first;
    block.imageWidth = second;
    block.imageHeight = third;
    SetText(block.overlayName, text);
  }
  job.alternative.lightStep = Thousandths(PopElement(body));
  job.alternative.shiftXStep = ReadNumber(PopElement(body));
  job.alternative.shiftYStep = ReadNumber(PopElement(body));
  job.alternative.focusStep = ReadNumber(PopElement(body));
  job.alternative.stripsPerStep = ReadNumber(PopElement(body));
  job.alternative.overlayAmplitude = 0;
  job.alternative.frameLines = theMicromirrorGeometry.frameLines;
  job.alternative.stripFrameWord = 0;
  for (int i = 0; i < kMaxBumpEntries; ++i) {
    const float firstFloat = Decimal(PopElement(body));
    const float secondFloat = Decimal(PopElement(body));
    for (HEADBUMPSTRUCT& bump : job.headBump) {
      bump.entries[i].bumpWidth = firstFloat;
      bump.entries[i].bumpHeight = secondFloat;
    }
  }
  return job;
}

std::string MessageProcessor::FormatJob(const EXPOSUREJOBSTRUCT& job) {
  std::string text;
  text.reserve(2600);
  auto field = [&text](const std::string& formatted) {
    text += formatted;
    text += ';';
  };
  field(platform::StringPrintf("%260s", job.GetFileName().c_str()));
  field(platform::StringPrintf("%32d", job.jobID));
  for (int b = 0; b < 2; ++b) {
    const PLATETYPEBLOCK& block = job.plateTypeBlock[b];
    field(platform::StringPrintf("%8d", TimesThousand(block.lightTime)));
    field(platform::StringPrintf("%8d", block.focusValue));
    field(platform::StringPrintf("%8d", block.imageWidth));
    field(platform::StringPrintf("%8d", block.imageHeight));
    field(platform::StringPrintf("%260s", GetText(block.overlayName).c_str()));
    field(platform::StringPrintf("%8.2f", static_cast<double>(job.floats.dmdTemperature[b])));
    field(platform::StringPrintf("%8.2f", static_cast<double>(job.floats.lampTemperature[b])));
  }
  field(platform::StringPrintf("%8.2f", static_cast<double>(job.floats.plateTemperature)));
  field(platform::StringPrintf("%32s", GetText(job.automationBlock.name).c_str()));
  field(platform::StringPrintf("%32s", GetText(job.plateTypeName).c_str()));
  field(platform::StringPrintf("%8d", job.presetID));
  field(platform::StringPrintf("%8d", job.dockpoint));
  field(platform::StringPrintf("%32d", job.hotFolderIndex));
  field(platform::StringPrintf("%32d", static_cast<int32_t>(GetJobCounter(job, 0))));
  field(platform::StringPrintf("%32d", static_cast<int32_t>(GetJobCounter(job, 1))));

  // The time stamp as six columns of local time; a stamp that is no time gives blanks.
  std::string parts[6];
  const time_t stamp = static_cast<time_t>(GetJobCounter(job, kJobTimeStampCounter));
  struct tm local {};
  if (localtime_r(&stamp, &local) != nullptr) {
    parts[0] = platform::StringPrintf("%04d", local.tm_year + 1900);
    parts[1] = platform::StringPrintf("%02d", local.tm_mon + 1);
    parts[2] = platform::StringPrintf("%02d", local.tm_mday);
    parts[3] = platform::StringPrintf("%02d", local.tm_hour);
    parts[4] = platform::StringPrintf("%02d", local.tm_min);
    parts[5] = platform::StringPrintf("%02d", local.tm_sec);
  }
  field(platform::StringPrintf("%8s;%8s;%8s;%8s;%8s;%8s;", parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), parts[3].c_str(),
               parts[4].c_str(), parts[5].c_str()));

  field(platform::StringPrintf("%32d", static_cast<int32_t>(GetJobCounter(job, 3))));
  field(platform::StringPrintf("%32d", static_cast<int32_t>(GetJobCounter(job, 4))));
  field(platform::StringPrintf("%d", job.producerFlags[1] != 0 ? 1 : 0));
  return text;
}

std::string MessageProcessor::JobAnswer(const EXPOSUREJOBSTRUCT& job) const {
  const std::string text = FormatJob(job);
  std::string reply = BuildAnswerHead(1);
  reply += platform::StringPrintf("%8d;", static_cast<int>(text.size()));
  reply += text;
  reply += "n;KZ-EOT";
  return reply;
}
