// The GUI's job messages: the fixed-width job text built column by column here (not by
// the parser's own code), the alternative part, the pre-bump section with its registry
// values, the manual job, the job text answered back, and bad input of every length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/Error.h"
#include "app/guilink/MessageProcessor.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"

namespace {

const std::string kBump = std::string(kRegistryRootKey) + "Bump\\";

// A column: the text right-aligned in width (cut when longer), then the separator.
std::string Col(const std::string& text, size_t width) {
  const std::string cut = text.substr(0, width);
  return std::string(width - cut.size(), ' ') + cut + ";";
}
std::string Num(long long value, size_t width) { return Col(std::to_string(value), width); }

// The automation part: a name, thirteen 8-wide slots from position 33 (slot at p holds
// p * 10), the value at 150 and the text at 159.
std::string AutomationPart() {
  std::string a = Col("AUTO-PROG", 32);
  for (size_t p = 33; p <= 141; p += 9) a += Num(static_cast<long long>(p) * 10, 8);
  a += Num(-150, 8);
  a += std::string(64 - 9, ' ') + "auto text";
  EXPECT_EQ(a.size(), 223u);
  return a;
}

// The plate-type part: two blocks (thousandths, width, height, number, text, last value)
// and the flag character at 765.
std::string PlateTypePart(const std::string& text1 = "first block text", char flag = '1') {
  std::string p = Col("PLATE-A", 32);
  p += Num(1234, 8) + Num(5000, 8) + Num(6000, 8) + Num(7, 8);
  p += Col(text1, 320);
  p += Num(11, 8);
  p += Num(2500, 8) + Num(8000, 8) + Num(9000, 8) + Num(8, 8);
  p += Col("second block text", 320);
  p += Num(12, 8);
  p += flag;
  EXPECT_EQ(p.size(), 766u);
  return p;
}

struct BumpEntry {
  long long kind;
  std::string firstFloat;
  long long value;
  std::string suffix;
};

// The pre-bump section: two unused columns, the value, the count, then per entry an unused
// column and per head the kind, the float, the value and the suffix.
std::string PreBump(long long value, long long count, const std::vector<std::array<BumpEntry, 2>>& entries) {
  std::string s = Col("unused", 32) + Col("unused too", 160) + Num(value, 32) + Num(count, 32);
  for (const auto& perHead : entries) {
    s += Col("entry", 32);
    for (const BumpEntry& e : perHead)
      s += Num(e.kind, 32) + Col(e.firstFloat, 32) + Num(e.value, 32) + Col(e.suffix, 32);
  }
  return s;
}

std::string JobText(const std::string& preBump, const std::string& plate = PlateTypePart()) {
  return Num(3, 8) + Col("C:\\jobs\\plate.tif", 160) + Num(4711, 32) + Num(9999, 8) + Num(1, 8) + Num(2, 8) +
         Col("D:\\done\\plate.tif", 160) + Col("E:\\fail\\plate.tif", 160) + Num(0, 8) + Num(1, 8) + Col("abc", 3) +
         AutomationPart() + ";" + Col("def", 3) + plate + ";" + preBump;
}

std::string StandardJob() {
  return JobText(PreBump(77, 2,
                         {{BumpEntry{52, "0.5", 100, "b1"}, BumpEntry{53, "1.25", 90, "c1"}},
                          {BumpEntry{52, "2", 80, "b2"}, BumpEntry{54, "0", 70, "c2"}}}));
}

// The alternative part: the 3-character column, then 190 characters of slots.
std::string AlternativeText() {
  std::string t = Num(3000, 8) + Num(4100, 8) + Num(4200, 8) + Num(5, 8) + Num(4500, 8) + Num(45, 8) + Num(54, 8) +
                  Num(63, 8) + Num(72, 8);
  t += Col("alternative text", 64);
  t += Num(8, 8) + Num(0, 8) + Num(164, 8) + Num(173, 8);
  t += "     182";  // the last slot, no separator after it
  EXPECT_EQ(t.size(), 190u);
  return "xyz;" + t;
}

class JobMessageTest : public ::testing::Test {
 protected:
  void SetBumpSettings(uint32_t active, uint32_t log) {
    registry.WriteDword(kBump, "IsActive[bool]", active);
    registry.WriteDword(kBump, "Log[bool]", log);
  }
  TestEnvironment env;
  RegistryAccess registry;
};

TEST_F(JobMessageTest, EveryColumnGoesToItsField) {
  SetBumpSettings(1, 0);
  const EXPOSUREJOBSTRUCT job = MessageProcessor::ParseJob(StandardJob(), "", 0);
  EXPECT_EQ(job.dockpoint, 3);
  EXPECT_EQ(job.GetFileName(), "C:\\jobs\\plate.tif");
  EXPECT_EQ(job.jobID, 4711);
  EXPECT_EQ(job.headSelection, 9999);
  EXPECT_EQ(job.postHandlingOn, 1);
  EXPECT_EQ(job.postHandling, 2);
  EXPECT_EQ(GetText(job.moveTarget1), "D:\\done\\plate.tif");
  EXPECT_EQ(GetText(job.moveTarget2), "E:\\fail\\plate.tif");
  EXPECT_EQ(job.isSbx, 0);
  EXPECT_EQ(job.producerFlags[0], 1);
  EXPECT_EQ(job.producerFlags[1], 0);
  EXPECT_EQ(job.frameLines, 768);
  EXPECT_EQ(job.framePixels, 1024);
  EXPECT_EQ(job.messageFlags, 0);

  // Values in the block's order come from the slots 33, 42, ..., 78, 105, 114, 123, 87, 96, 132, 141.
  const int32_t expected[13] = {330, 420, 510, 600, 690, 780, 1050, 1140, 1230, 870, 960, 1320, 1410};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(job.automationBlock.values[i], expected[i]) << i;
  EXPECT_EQ(job.automationBlock.value, 0);
  EXPECT_EQ(job.automationBlock.value2, -150);
  EXPECT_EQ(GetText(job.automationBlock.name), "AUTO-PROG");
  EXPECT_EQ(GetText(job.automationBlock.text), "auto text");
  EXPECT_EQ(job.autoProgram, 1410) << "the program id";
  EXPECT_EQ(GetText(job.punchProgram), "AUTO-PROG");
  EXPECT_EQ(job.unloadFlag, 1) << "the first value is not 0";
  EXPECT_TRUE(TestEnvironment::ListEntries(2035).empty());

  EXPECT_EQ(GetText(job.plateTypeName), "PLATE-A");
  EXPECT_EQ(job.plateTypeFlag, 1);
  EXPECT_FLOAT_EQ(job.plateTypeBlock[0].lightTime, 1.234f);
  EXPECT_EQ(job.plateTypeBlock[0].focusValue, 7);
  EXPECT_EQ(job.plateTypeBlock[0].imageWidth, 5000);
  EXPECT_EQ(job.plateTypeBlock[0].imageHeight, 6000);
  EXPECT_EQ(GetText(job.plateTypeBlock[0].overlayName), "first block text");
  EXPECT_EQ(job.plateTypeBlock[0].overlapLines, 11);
  EXPECT_FLOAT_EQ(job.plateTypeBlock[1].lightTime, 2.5f);
  EXPECT_EQ(job.plateTypeBlock[1].focusValue, 8);
  EXPECT_EQ(job.plateTypeBlock[1].imageWidth, 8000);
  EXPECT_EQ(job.plateTypeBlock[1].imageHeight, 9000);
  EXPECT_EQ(GetText(job.plateTypeBlock[1].overlayName), "second block text");
  EXPECT_EQ(job.plateTypeBlock[1].overlapLines, 12);
  EXPECT_EQ(job.alternative.frameLines, 0) << "the record starts from zeros, not its defaults";
  EXPECT_EQ(job.presetID, 0);
  EXPECT_EQ(job.hotFolderIndex, 0);
  EXPECT_EQ(job.jobIDs[0], 0);
  EXPECT_EQ(job.state[2], 0);
}

TEST_F(JobMessageTest, PreBumpNamesTakeTheSuffixInPlaceOfTheExtension) {
  SetBumpSettings(1, 0);
  const EXPOSUREJOBSTRUCT job = MessageProcessor::ParseJob(StandardJob(), "", 0);
  for (const HEADBUMPSTRUCT& bump : job.headBump) {
    EXPECT_EQ(bump.active, 1);
    EXPECT_EQ(bump.log, 0);
    EXPECT_EQ(bump.value, 77);
  }
  const BUMPENTRYSTRUCT& e = job.headBump[0].entries[0];
  EXPECT_EQ(e.kind, 52);
  EXPECT_FLOAT_EQ(e.bumpWidth, 0.5f);
  EXPECT_EQ(e.value, 100);
  EXPECT_EQ(GetText(e.bumpFileName), "C:\\jobs\\plate.b1") << "the dot stays";
  EXPECT_EQ(GetText(e.moveTarget1), "D:\\done\\plate.b1");
  EXPECT_EQ(GetText(e.moveTarget2), "E:\\fail\\plate.b1");
  const BUMPENTRYSTRUCT& second = job.headBump[1].entries[0];
  EXPECT_EQ(second.kind, 53);
  EXPECT_FLOAT_EQ(second.bumpWidth, 1.25f);
  EXPECT_EQ(GetText(second.bumpFileName), "C:\\jobs\\plate.c1");
  EXPECT_EQ(GetText(job.headBump[0].entries[1].bumpFileName), "C:\\jobs\\plate.b2");
  EXPECT_EQ(job.headBump[1].entries[1].kind, 54);
  // The third entry was not sent: zero and empty, not the record's defaults.
  EXPECT_EQ(job.headBump[0].entries[2].kind, 0);
  EXPECT_EQ(GetText(job.headBump[0].entries[2].bumpFileName), "");
}

TEST_F(JobMessageTest, PreBumpCountsAreBoundedAndZeroReadsNothing) {
  SetBumpSettings(1, 1);
  const std::array<BumpEntry, 2> entry = {BumpEntry{52, "1", 1, "s"}, BumpEntry{52, "1", 1, "t"}};
  const EXPOSUREJOBSTRUCT five = MessageProcessor::ParseJob(JobText(PreBump(5, 5, {entry, entry, entry, entry})), "", 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetText(five.headBump[1].entries[i].bumpFileName), "C:\\jobs\\plate.t") << i;

  const EXPOSUREJOBSTRUCT none = MessageProcessor::ParseJob(JobText(PreBump(5, 0, {entry})), "", 0);
  for (const HEADBUMPSTRUCT& bump : none.headBump) {
    EXPECT_EQ(bump.active, 0) << "set only when an entry is read";
    EXPECT_EQ(bump.value, 0);
    EXPECT_EQ(GetText(bump.entries[0].bumpFileName), "");
  }
  const EXPOSUREJOBSTRUCT negative = MessageProcessor::ParseJob(JobText(PreBump(5, -2, {entry})), "", 0);
  EXPECT_EQ(negative.headBump[0].value, 0);
}

TEST_F(JobMessageTest, MissingBumpSettingsAreWrittenBackAsZero) {
  const EXPOSUREJOBSTRUCT job = MessageProcessor::ParseJob(StandardJob(), "", 0);
  EXPECT_EQ(job.headBump[0].active, 0);
  uint32_t value = 7;
  ASSERT_TRUE(registry.ReadDword(kBump, "IsActive[bool]", value, false));
  EXPECT_EQ(value, 0u);
  ASSERT_TRUE(registry.ReadDword(kBump, "Log[bool]", value, false));
  const auto reports = TestEnvironment::ListEntries(702);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].GetInfo(), "IsActive[bool]");
  EXPECT_EQ(reports[0].GetLevel(), Error::INFO);
  EXPECT_EQ(reports[1].GetInfo(), "Log[bool]");
  (void)MessageProcessor::ParseJob(StandardJob(), "", 0);
  EXPECT_EQ(TestEnvironment::ListEntries(702).size(), 2u) << "present the second time";
}

TEST_F(JobMessageTest, SuffixesThatLeadElsewhereAreRefused) {
  SetBumpSettings(1, 0);
  for (const std::string& bad : {std::string("/../../etc/x"), std::string("a\\b"), std::string(".."),
                                 std::string("x/y"), std::string("..tif")}) {
    SCOPED_TRACE(bad);
    ErrorList::Instance().Clear();
    const EXPOSUREJOBSTRUCT job = MessageProcessor::ParseJob(
        JobText(PreBump(1, 1, {{BumpEntry{52, "1", 1, bad}, BumpEntry{52, "1", 1, "ok"}}})), "", 0);
    const BUMPENTRYSTRUCT& refused = job.headBump[0].entries[0];
    EXPECT_EQ(GetText(refused.bumpFileName), "");
    EXPECT_EQ(GetText(refused.moveTarget1), "");
    EXPECT_EQ(refused.bumpWidth, 0.0f) << "the entry does not count";
    EXPECT_EQ(GetText(job.headBump[1].entries[0].bumpFileName), "C:\\jobs\\plate.ok") << "the other head's entry stays";
    const auto reports = TestEnvironment::ListEntries(2035);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].GetLevel(), Error::WARNING);
    EXPECT_NE(reports[0].GetInfo().find(bad), std::string::npos);
  }
}

TEST_F(JobMessageTest, ShortNamesAndLongTextsAreCutToTheirFields) {
  SetBumpSettings(0, 0);
  std::string text = Num(1, 8) + Col("ab", 160);
  text += JobText("").substr(text.size());
  text += PreBump(0, 1, {{BumpEntry{52, "1", 1, "sfx"}, BumpEntry{52, "1", 1, std::string(40, 'L')}}});
  const std::string longPlateText(300, 'p');
  text.replace(text.find(PlateTypePart()), 766, PlateTypePart(longPlateText));
  const EXPOSUREJOBSTRUCT job = MessageProcessor::ParseJob(text, "", 0);
  EXPECT_EQ(GetText(job.headBump[0].entries[0].bumpFileName), "sfx") << "a name shorter than three gives the suffix";
  EXPECT_EQ(GetText(job.headBump[1].entries[0].bumpFileName), std::string(32, 'L')) << "a suffix is one column";
  EXPECT_EQ(GetText(job.plateTypeBlock[0].overlayName), std::string(263, 'p'));
}

TEST_F(JobMessageTest, AlternativePartReplacesThePlateTypeBlocks) {
  SetBumpSettings(0, 0);
  for (int32_t flags : {3, 7}) {
    SCOPED_TRACE(flags);
    const EXPOSUREJOBSTRUCT job = MessageProcessor::ParseJob(StandardJob(), AlternativeText(), flags);
    EXPECT_EQ(job.messageFlags, flags);
    EXPECT_EQ(job.headSelection, 8) << "from position 146 of the alternative part";
    for (const PLATETYPEBLOCK& block : job.plateTypeBlock) {
      EXPECT_FLOAT_EQ(block.lightTime, 3.0f);
      EXPECT_EQ(block.imageWidth, 4100);
      EXPECT_EQ(block.imageHeight, 4200);
      EXPECT_EQ(block.focusValue, 5);
      EXPECT_EQ(GetText(block.overlayName), "alternative text");
      EXPECT_EQ(block.overlapLines, 0);
    }
    EXPECT_EQ(job.alternative.stripsPerStep, 72);
    EXPECT_EQ(job.alternative.shiftXStep, 45);
    EXPECT_EQ(job.alternative.shiftYStep, 54);
    EXPECT_EQ(job.alternative.focusStep, 63);
    EXPECT_FLOAT_EQ(job.alternative.lightStep, 4.5f);
    EXPECT_EQ(job.alternative.overlayAmplitude, 164);
    EXPECT_EQ(job.alternative.frameLines, 173);
    EXPECT_EQ(job.alternative.stripFrameWord, 182);
    EXPECT_EQ(GetText(job.plateTypeName), "PLATE-A") << "the name still comes from the job text";
  }
  // Without flag bit 1 the alternative part is not looked at.
  const EXPOSUREJOBSTRUCT plain = MessageProcessor::ParseJob(StandardJob(), AlternativeText(), 5);
  EXPECT_EQ(plain.headSelection, 9999);
  EXPECT_EQ(plain.plateTypeBlock[0].imageWidth, 5000);
  EXPECT_EQ(plain.alternative.stripsPerStep, 0);
}

TEST_F(JobMessageTest, ManualJobTakesItsSettingsFromTheFollowingElements) {
  SetBumpSettings(0, 0);
  std::string body;
  for (const std::string& e : {StandardJob(), std::string("9"), std::string("1500"), std::string("21"),
                               std::string("22"), std::string("23"), std::string("manual text"), std::string("2500"),
                               std::string("31"), std::string("32"), std::string("33"), std::string("34"),
                               std::string("0.5"), std::string("0.75"), std::string("1"), std::string("2"),
                               std::string("3.5"), std::string("4")})
    body += MessageProcessor::MakeTextElement(e);
  const EXPOSUREJOBSTRUCT job = MessageProcessor::ParseManualJob(body);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(job.messageFlags, 16);
  EXPECT_EQ(job.headSelection, 9);
  for (const PLATETYPEBLOCK& block : job.plateTypeBlock) {
    EXPECT_FLOAT_EQ(block.lightTime, 1.5f);
    EXPECT_EQ(block.imageWidth, 21);
    EXPECT_EQ(block.imageHeight, 22);
    EXPECT_EQ(block.focusValue, 23);
    EXPECT_EQ(GetText(block.overlayName), "manual text");
  }
  EXPECT_FLOAT_EQ(job.alternative.lightStep, 2.5f);
  EXPECT_EQ(job.alternative.shiftXStep, 31);
  EXPECT_EQ(job.alternative.shiftYStep, 32);
  EXPECT_EQ(job.alternative.focusStep, 33);
  EXPECT_EQ(job.alternative.stripsPerStep, 34);
  EXPECT_EQ(job.alternative.overlayAmplitude, 0);
  EXPECT_EQ(job.alternative.frameLines, 768);
  EXPECT_EQ(job.alternative.stripFrameWord, 0);
  for (const HEADBUMPSTRUCT& bump : job.headBump) {
    EXPECT_FLOAT_EQ(bump.entries[0].bumpWidth, 0.5f);
    EXPECT_FLOAT_EQ(bump.entries[0].bumpHeight, 0.75f);
    EXPECT_FLOAT_EQ(bump.entries[2].bumpWidth, 3.5f);
    EXPECT_FLOAT_EQ(bump.entries[2].bumpHeight, 4.0f);
  }
  EXPECT_EQ(GetText(job.headBump[0].entries[0].bumpFileName), "C:\\jobs\\plate.b1") << "pre-bump names as parsed";
}

// ---------------------------------------------------------------------------------------
// The job text answered back

std::string Right(const std::string& text, size_t width) {
  return std::string(width > text.size() ? width - text.size() : 0, ' ') + text + ";";
}

TEST_F(JobMessageTest, FormatJobGivesEveryFieldInItsWidth) {
  EXPOSUREJOBSTRUCT job;
  SetText(job.fileName, "C:\\a.tif");
  job.jobID = 42;
  job.plateTypeBlock[0].lightTime = 1.5f;
  job.plateTypeBlock[0].focusValue = 1;
  job.plateTypeBlock[0].imageWidth = 2;
  job.plateTypeBlock[0].imageHeight = 3;
  SetText(job.plateTypeBlock[0].overlayName, "t0");
  job.plateTypeBlock[1].lightTime = -0.25f;
  SetText(job.plateTypeBlock[1].overlayName, "t1");
  job.floats.dmdTemperature[0] = 20.5f;
  job.floats.dmdTemperature[1] = 21.0f;
  job.floats.lampTemperature[0] = 30.25f;
  job.floats.lampTemperature[1] = -1.0f;
  job.floats.plateTemperature = 19.999f;
  SetText(job.automationBlock.name, "AUTO");
  SetText(job.plateTypeName, "PLATE");
  job.dockpoint = -3;
  SetJobCounter(job, 0, 0x100000005LL);  // only the low word is sent
  SetJobCounter(job, 1, 6);
  SetJobCounter(job, kJobTimeStampCounter, 1767323045);  // 2026-01-02 03:04:05 UTC
  SetJobCounter(job, 3, -7);
  SetJobCounter(job, 4, 8);
  job.producerFlags[1] = 5;

  std::string expected = Right("C:\\a.tif", 260) + Right("42", 32);
  expected += Right("1500", 8) + Right("1", 8) + Right("2", 8) + Right("3", 8) + Right("t0", 260) + Right("20.50", 8) +
              Right("30.25", 8);
  expected += Right("-250", 8) + Right("0", 8) + Right("0", 8) + Right("0", 8) + Right("t1", 260) + Right("21.00", 8) +
              Right("-1.00", 8);
  expected += Right("20.00", 8) + Right("AUTO", 32) + Right("PLATE", 32) + Right("99", 8) + Right("-3", 8) +
              Right("-1", 32) + Right("5", 32) + Right("6", 32);
  expected += Right("2026", 8) + Right("01", 8) + Right("02", 8) + Right("03", 8) + Right("04", 8) + Right("05", 8) + ";";
  expected += Right("-7", 32) + Right("8", 32) + "1;";
  EXPECT_EQ(MessageProcessor::FormatJob(job), expected);
}

TEST_F(JobMessageTest, ThousandthsComeBackAsTheyWereSent) {
  SetBumpSettings(0, 0);
  const std::string text = MessageProcessor::FormatJob(MessageProcessor::ParseJob(StandardJob(), "", 0));
  EXPECT_EQ(text.substr(260 + 1 + 32 + 1, 9), "    1234;");
  EXPECT_EQ(text.back(), ';');
}

TEST_F(JobMessageTest, ValuesNoFieldCanHoldStayInRange) {
  EXPOSUREJOBSTRUCT job;
  job.Clear();
  job.plateTypeBlock[0].lightTime = NAN;
  job.plateTypeBlock[1].lightTime = 3e30f;
  job.floats.dmdTemperature[0] = INFINITY;
  const std::string text = MessageProcessor::FormatJob(job);
  EXPECT_NE(text.find(Right("0", 8) + Right("0", 8)), std::string::npos);
  EXPECT_NE(text.find(Right("2147483647", 8)), std::string::npos);

  // Numbers in the message that are no float (or none a float can hold) give finite values.
  std::string plate = PlateTypePart();
  plate.replace(33, 8, "     nan");
  plate.replace(399, 8, "   1e999");
  const EXPOSUREJOBSTRUCT parsed = MessageProcessor::ParseJob(JobText(PreBump(0, 0, {}), plate), "", 0);
  EXPECT_EQ(parsed.plateTypeBlock[0].lightTime, 0.0f);
  EXPECT_TRUE(std::isfinite(parsed.plateTypeBlock[1].lightTime));
}

// ---------------------------------------------------------------------------------------
// Bad input: every prefix of a good job text, and noise. Nothing may read or write beyond
// the record (AddressSanitizer in CI); texts stay terminated inside their fields; fields
// after the end of a short text stay zero.

void ExpectSound(const EXPOSUREJOBSTRUCT& job, int32_t flags) {
  EXPECT_EQ(job.messageFlags, flags);
  EXPECT_EQ(job.frameLines, 768);
  EXPECT_NE(std::memchr(job.fileName, '\0', sizeof job.fileName), nullptr);
  EXPECT_NE(std::memchr(job.plateTypeName, '\0', sizeof job.plateTypeName), nullptr);
  EXPECT_NE(std::memchr(job.automationBlock.name, '\0', sizeof job.automationBlock.name), nullptr);
  for (const PLATETYPEBLOCK& b : job.plateTypeBlock) {
    EXPECT_NE(std::memchr(b.overlayName, '\0', sizeof b.overlayName), nullptr);
    EXPECT_TRUE(std::isfinite(b.lightTime));
  }
  for (const HEADBUMPSTRUCT& bump : job.headBump)
    for (const BUMPENTRYSTRUCT& e : bump.entries) EXPECT_NE(std::memchr(e.bumpFileName, '\0', sizeof e.bumpFileName), nullptr);
}

TEST_F(JobMessageTest, EveryPrefixOfAJobTextParsesSoundly) {
  SetBumpSettings(1, 1);
  const std::string full = StandardJob();
  const std::string alternative = AlternativeText();
  for (size_t length = 0; length <= full.size(); length += (length < 40 ? 1 : 17)) {
    SCOPED_TRACE(length);
    const std::string text = full.substr(0, length);
    const EXPOSUREJOBSTRUCT job = MessageProcessor::ParseJob(text, alternative.substr(0, length % 200), 3);
    ExpectSound(job, 3);
    (void)MessageProcessor::FormatJob(job);
  }
  // A text that ends inside the file name column leaves every later field zero: nothing
  // of the name is read as the job id.
  const EXPOSUREJOBSTRUCT cut = MessageProcessor::ParseJob(Num(3, 8) + "        12345678", "", 0);
  EXPECT_EQ(cut.dockpoint, 3);
  EXPECT_EQ(cut.GetFileName(), "");
  EXPECT_EQ(cut.jobID, 0);
  EXPECT_EQ(cut.headSelection, 0);
  EXPECT_EQ(cut.headBump[0].value, 0);
}

TEST_F(JobMessageTest, NoiseParsesSoundly) {
  SetBumpSettings(1, 1);
  std::mt19937 random(7);
  std::vector<std::string> inputs = {"", ";", std::string(10000, 'x'), std::string(5000, ';'),
                                     std::string(3000, '\0'), std::string(2600, '9'), std::string(2600, '-'),
                                     StandardJob() + std::string(100000, 'z')};
  for (int i = 0; i < 40; ++i) {
    std::string noise(random() % 4000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    inputs.push_back(noise);
  }
  for (const std::string& text : inputs) {
    for (int32_t flags : {0, 3, 16, -1}) {
      const EXPOSUREJOBSTRUCT job = MessageProcessor::ParseJob(text, text, flags);
      ExpectSound(job, flags);
      (void)MessageProcessor::FormatJob(job);
    }
    std::string body = text;
    (void)MessageProcessor::ParseManualJob(body);
  }
}

}  // namespace
