// ORVIX_CONCURRENCY_TEST: errors are reported on another thread while the GUI polls the status.
// The GUI's queries end to end: the GUI-protocol client polls the real listeners, the
// Kommunikator answers from a FakeMachine, a FakeWorkflowManager and the registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/ErrorList.h"
#include "app/HeadStatusTable.h"
#include "app/Kommunikator.h"
#include "app/ParameterTable.h"
#include "app/RegistryAccess.h"
#include "app/StatusRecords.h"
#include "app/UserLogin.h"
#include "tests/support/LinkHarness.h"

namespace {

namespace fs = std::filesystem;
using guiclient::Message;
using guiclient::Reply;
using ::testing::ElementsAre;

const std::string kRoot = kRegistryRootKey;

// The element form of the protocol, written here from its definition.
std::string E(const std::string& text) { return guiclient::Element(text); }
std::string E(long long value) { return E(std::to_string(value)); }

// Splits a text that consists of elements only.
std::vector<std::string> Split(std::string text) {
  std::vector<std::string> out;
  while (text.size() >= 9) {
    const size_t n = std::stoul(text.substr(0, 8));
    out.push_back(text.substr(9, n));
    text.erase(0, std::min(text.size(), 9 + n + 1));
  }
  EXPECT_TRUE(text.empty()) << "left over: " << text;
  return out;
}

class GuiQueriesTest : public ::testing::Test {
 protected:
  // The meter's first figures come after the test, so disk and memory read -1.0.
  static LinkHarness::Config Config() {
    LinkHarness::Config config;
    config.meterStartDelayMs = 3'600'000;
    return config;
  }

  GuiQueriesTest() : h(Config()) {
    JobProgressTable::Instance().Reset();
    HeadStatusTable::Instance().Reset();
    EXPECT_TRUE(h.K().Init());
    client = h.Connect();
    // The connection's report is made before its first reply: start with an empty list.
    Query(5999);
    ErrorList::Instance().Clear();
  }
  ~GuiQueriesTest() override {
    UserLogin::Instance().ExecuteCommand(UserLogin::kLogout, "", "");
    JobProgressTable::Instance().Reset();
    HeadStatusTable::Instance().Reset();
  }

  Reply Query(int32_t code, std::vector<std::string> elements = {}, int32_t head = 0, int32_t version = 408,
              std::optional<int32_t> count = std::nullopt) {
    Message m;
    m.msgID = ++msgID;
    m.code = code;
    m.head = head;
    m.version = version;
    m.elements = std::move(elements);
    m.elementCount = count;
    std::string error;
    auto reply = client->Request(m, &error);
    EXPECT_TRUE(reply) << error;
    if (!reply) return Reply{};
    EXPECT_EQ(reply->msgID, m.msgID);
    EXPECT_EQ(reply->version, version);
    return *reply;
  }

  FakeMachine& Machine() { return *h.Machine(); }
  FakeWorkflowManager& Workflow() {
    return dynamic_cast<FakeWorkflowManager&>(*h.K().GetWorkflowManager());
  }

  LinkHarness h;
  std::unique_ptr<guiclient::Client> client;
  int32_t msgID = 500;
};

// ---------------------------------------------------------------------------------------
// Status answer

// One fixed status; every item carries a value of its own so that a misplaced item shows.
MACHINESTATUSSTRUCT FixedStatus() {
  MACHINESTATUSSTRUCT s;
  s.plateTemperature = 21.5f;
  s.lampTemperature = {1.5f, 2.5f};
  s.dmdTemperature = {3.5f, 4.5f};
  s.electronicsOn = {1, 1};
  s.headReady = {1, 0};
  s.motorPower = {1, 0};
  s.lampOn = {0, 1};
  s.reservedA = {1, 0};
  s.shutterHold = {0, 1};
  s.lightSourceHold = {1, 1};
  s.headFlagE = {1, 0};
  s.headX = {1000, -2000};
  s.headY = {3000, 4000};
  s.lampHours = {0x100000005ull, 0xFFFFFFFFull};
  s.healthValues = {7, 8};
  s.focusState = {0, 3};
  s.motorsReady = {1, 0};
  s.vacuumDisabled = 1;
  s.statusFlags = 85;
  s.machineHours = 0x200000007ull;
  s.coolerOn = 1;
  s.coverClosed = 1;
  s.coverOpen = 0;
  s.vacuumState = 4;
  s.exposureProgress = 250.0f;
  s.exposing = 1;
  s.automationMode = 1;
  s.exposedJobs = 2;
  s.statusByte = 0;
  s.autoCover = 1;
  s.coverPower = 0;
  s.previewActive = 1;
  s.eventBits = 3;
  s.autoStartState = 6;  // running: the job lists are sent
  s.autoStartStep = 2;
  s.autoStartText = "waiting";
  s.anyHeadFlag = 1;
  s.moduleBits = {12, 34};
  return s;
}

void FillProgress(JOBPROGRESSSTRUCT& p) {
  p.headerWord = 17;
  p.rowCount = 2;
  p.moduleInt1[0] = {101, 102};
  p.rowText1[0] = "cassette A";
  p.moduleText1[0] = {"m1a", "m1b"};
  p.moduleInt2[0] = {103, 104};
  p.rowByte1[0] = 5;
  p.moduleByte1[0] = {1, 0};
  p.moduleByte2[0] = {0, 1};
  p.rowInt1[0] = 106;
  p.rowByte2[0] = 1;
  p.rowInt2[0] = 107;
  p.moduleByte3[0] = {1, 0};
  p.moduleInt3[0] = {108, 109};
  p.moduleInt4[0] = {110, 111};
  p.moduleText2[0] = {"m2a", "m2b"};
  p.eventFlag = 1;
  p.textRowCount = 1;
  p.textRowA[0] = "a";
  p.textRowB[0] = "b";
  p.textRowC[0] = "c";
  p.textRowD[0] = "d";
  p.stateBytes = {9, 1, 2, 3};
}

// The command mask's tokens in the order the GUI reads them.
std::string MaskTokens(const std::array<uint32_t, 6>& w) {
  std::string t;
  auto bit = [&t](uint32_t word, int b) { t += ((word >> b) & 1u) ? "1;" : "0;"; };
  for (int b = 0; b <= 17; ++b) bit(w[0], b);
  for (int b = 0; b <= 17; ++b) bit(w[1], b);
  bit(w[4], 0);
  bit(w[4], 1);
  t += E(static_cast<int32_t>(w[2]));
  t += E(static_cast<int32_t>(w[3]));
  for (int b : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 23, 24, 26, 27, 29, 30, 31}) bit(w[4], b);
  for (int b = 0; b <= 3; ++b) bit(w[5], b);
  return t;
}

// The status element of FixedStatus for a GUI version, item by item.
std::string ExpectedStatus(int v, const std::string& mask) {
  std::string s = E("408") + E("21.5");
  // First head: values, "2;" (output and state flag), active, lamp, C, B, A, [E], D,
  // positions, hours (low 32 bits), value C, focus, motors ready.
  s += E("1.5") + E("3.5") + "2;" + "1;" + "0;" + "1;" + "0;" + "1;" + (v >= 404 ? "1;" : "") + "0;";
  s += E("1000") + E("3000") + E("5") + E("7") + E("0") + "1;";
  // Second head: "1;" (output only).
  s += E("2.5") + E("4.5") + "1;" + "0;" + "1;" + "0;" + "1;" + "1;" + (v >= 404 ? "0;" : "") + "0;";
  s += E("-2000") + E("4000") + E("-1") + E("8") + E("3") + "0;";
  // Machine: flag A, status bits, disk, memory, hours, cooler/cover tokens, flatbed,
  // the head level (250 sent as 100), its flag, the automation mode, the progress word.
  s += "1;" + E("85") + E("-1.0") + E("-1.0") + E("7") + "1;1;0;" + E("4") + E("100.00") + "1;" + E("1") + E("17");
  // Current jobs (two), the second list (empty), job count, workflow counts, status byte.
  s += E("2") + E("11") + E("1") + E("12") + E("-2") + E("0");
  s += E("2") + E("5") + E("6") + E("7") + E("0");
  // Automation rows.
  s += E("2");
  if (v < 407) {
    s += E("101") + E("cassette A") + E("m1a") + E("103") + E("5") + E("1") + E("0") + E("106") + E("1");
    s += E("0") + E("") + E("") + E("-1") + E("0") + E("0") + E("0") + E("0") + E("0");
  } else {
    s += E("cassette A") + E("5") + E("106") + E("1") + E("107");
    s += E("1") + E("108") + E("110") + E("m2a") + E("101") + E("103") + E("m1a") + E("1") + E("0");
    s += E("0") + E("109") + E("111") + E("m2b") + E("102") + E("104") + E("m1b") + E("0") + E("1");
    s += E("") + E("0") + E("0") + E("0") + E("-1");
    for (int h = 0; h < 2; ++h) s += E("0") + E("0") + E("0") + E("") + E("0") + E("-1") + E("") + E("0") + E("0");
  }
  // Event flag, text rows (B, C, D, A), state bytes.
  s += E("1234") + E("1") + E("b") + E("c") + E("d") + E("a") + E("9");
  if (v >= 408) s += E("1") + E("2") + E("3");
  s += E("1") + E("0") + E("3") + E("6") + E("2") + E("waiting") + E("1");
  if (v >= 403) s += E("anna") + E("0") + E("0") + E("0");
  if (v >= 406) s += E("1") + E("12") + E("34");
  return s + mask;
}

class GuiStatusTest : public GuiQueriesTest {
 protected:
  GuiStatusTest() {
    UserLogin::Instance().ExecuteCommand(UserLogin::kLogin, "anna", "3");
    Machine().SetStatus(FixedStatus());
    EXPOSUREJOBSTRUCT job;
    job.jobID = 11;
    job.dockpoint = 1;
    Machine().jobList.AddTail(job);
    job.jobID = 12;
    job.dockpoint = -2;
    Machine().jobList.AddTail(job);
    Workflow().workflowFileCount = 5;
    Workflow().workflowNewJobCount = 6;
    Workflow().workflowDeletedJobCount = 7;
    JobProgressTable::Instance().Modify(FillProgress);
  }

  std::array<uint32_t, 6> Mask() {
    MessageHeader header;
    header.longText = "localhost";
    header.peerAddress = "127.0.0.1";
    std::array<uint32_t, 6> words{};
    h.K().GetStatusWords(words, header);
    return words;
  }
};

TEST_F(GuiStatusTest, GoldenAnswersPutEachItemWhereItsVersionWantsIt) {
  const std::array<uint32_t, 6> words = Mask();
  // The fixed status exposes, so the head words are empty; the machine word is not.
  ASSERT_NE(words[4], 0u) << "a user is logged in: the mask has enabled commands";
  const std::string mask = MaskTokens(words);
  for (int version : {403, 404, 406, 407, 408}) {
    SCOPED_TRACE(version);
    JobProgressTable::Instance().Modify([](JOBPROGRESSSTRUCT& p) { p.eventFlag = 1; });
    ErrorList::Instance().Clear();
    const Reply reply = Query(5000, {}, 0, version);
    EXPECT_EQ(reply.code, 5000);
    ASSERT_EQ(reply.count, 1);
    EXPECT_EQ(reply.elements[0], ExpectedStatus(version, mask));
    EXPECT_EQ(JobProgressTable::Instance().Get().eventFlag, 0) << "the one-shot flag is sent once";
  }
  // The flag cleared: the next poll sends "0" in its place.
  ErrorList::Instance().Clear();
  const std::string again = Query(5000).elements.at(0);
  std::string expected = ExpectedStatus(408, mask);
  expected.replace(expected.find(E("1234")), E("1234").size(), E("0"));
  EXPECT_EQ(again, expected);
  EXPECT_THAT(Machine().Log().EntriesStartingWith("Machine.ClearReportedStatusEvents"), ::testing::Contains("Machine.ClearReportedStatusEvents(3)"));
}

TEST_F(GuiStatusTest, IdleAutomaticStartSendsTheEmptyJobListForm) {
  MACHINESTATUSSTRUCT status = FixedStatus();
  status.autoStartState = 1;
  Machine().SetStatus(status);
  ErrorList::Instance().Clear();
  const std::string text = Query(5000).elements.at(0);
  const std::string head = E("1") + E("17");  // automation mode, progress word
  const size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at + head.size(), 9 + 11 + 11), "       0;" + E("0") + E("2"))
      << "a length without text, the integer 0, then the job count";
  EXPECT_EQ(Machine().Log().Count("Machine.FillCurrentJobList"), 0);

  // In automation mode 2 the lists are sent even so.
  status.automationMode = 2;
  Machine().SetStatus(status);
  ErrorList::Instance().Clear();
  EXPECT_NE(Query(5000).elements.at(0).find(E("2") + E("17") + E("2") + E("11") + E("1")), std::string::npos);
}

// A status that cannot be built is acknowledged; the errors it would have carried stay in
// the list for the next poll.
TEST_F(GuiStatusTest, AFailedStatusLosesNoErrors) {
  Error(2029, -1, "kept", Error::WARNING);
  Machine().ThrowOn("FillCurrentJobList", 700);
  Reply reply = Query(5000);
  EXPECT_EQ(reply.code, 5000);
  EXPECT_EQ(reply.count, 0);
  EXPECT_EQ(LinkHarness::CountReports(
                10001, "SYSTEMERROR in \"MessageProcessor::StatusAnswer\" Position: 44, SystemErrorCode: "),
            1);
  EXPECT_EQ(LinkHarness::CountReports(2029, "kept"), 1);

  Machine().ClearThrow("FillCurrentJobList");
  reply = Query(5000);
  ASSERT_GE(reply.count, 2);
  bool kept = false;
  for (size_t i = 1; i < reply.elements.size(); ++i) kept = kept || Split(reply.elements[i]).at(5) == "kept";
  EXPECT_TRUE(kept);
  EXPECT_TRUE(ErrorList::Instance().IsEmpty());
}

// The rows of the progress table are sent up to its ten, whatever count it holds.
TEST_F(GuiStatusTest, RowCountsBeyondTheTablesSendTheirTenRows) {
  JobProgressTable::Instance().Modify([](JOBPROGRESSSTRUCT& p) {
    p.rowCount = 1000;
    p.textRowCount = -5;
    for (auto& text : p.rowText1) text = "row";
  });
  const std::string text = Query(5000).elements.at(0);
  size_t rows = 0;
  for (size_t at = text.find(E("row")); at != std::string::npos; at = text.find(E("row"), at + 1)) ++rows;
  EXPECT_EQ(rows, 10u);
  EXPECT_NE(text.find(E("1000") + E("row")), std::string::npos);
  EXPECT_NE(text.find(E("-5") + E("9")), std::string::npos) << "no text rows, then the state byte";
}

TEST_F(GuiStatusTest, WithoutAUserTheMaskIsAllZero) {
  UserLogin::Instance().ExecuteCommand(UserLogin::kLogout, "", "");
  ErrorList::Instance().Clear();
  const std::string text = Query(5000).elements.at(0);
  std::string zeros;
  for (int i = 0; i < 38; ++i) zeros += "0;";
  zeros += E("0") + E("0");
  for (int i = 0; i < 22; ++i) zeros += "0;";
  ASSERT_GE(text.size(), zeros.size());
  EXPECT_EQ(text.substr(text.size() - zeros.size()), zeros);
  EXPECT_NE(text.find(E("") + E("1") + E("0") + E("0")), std::string::npos) << "no name, nobody logged in";
}

TEST_F(GuiQueriesTest, TheSentHeadLevelIsBounded) {
  struct Case {
    float level;
    bool enabled;
    const char* sent;
  };
  for (const Case& c : {Case{250.0f, true, "100.00"}, Case{-3.0f, true, "0.00"}, Case{42.5f, false, "0.00"},
                        Case{42.5f, true, "42.50"}, Case{100.9f, true, "100.90"}, Case{-250.0f, true, "100.00"},
                        Case{1e30f, true, "100.00"}}) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(MessageProcessor::FloatText(MessageProcessor::SentHeadLevel(c.level, c.enabled), "%2.2f"), c.sent);
  }
}

TEST_F(GuiQueriesTest, WithoutAMachineTheStatusOfAnEmptyRecordIsSent) {
  h.K().DeleteMachine();
  ErrorList::Instance().Clear();
  const Reply reply = Query(5000);
  EXPECT_EQ(reply.code, 5043);
  ASSERT_EQ(reply.count, 1);
  const std::string& text = reply.elements[0];
  EXPECT_EQ(text.substr(0, 3 * 13), E("408") + E("0.0") + E("0.0"));
  EXPECT_EQ(text.substr(text.size() - 2), "0;") << "ends with the mask's last token";
}

// ---------------------------------------------------------------------------------------
// Error list

TEST_F(GuiQueriesTest, ThreeErrorsAreAnsweredAndLeaveTheListEmpty) {
  h.Env().Clock().SetWallMs(1'772'600'767'000);  // 2026-03-04 05:06:07 UTC
  ErrorList::Instance().Clear();
  Error(2029, 42, "first", Error::INFO);
  Error(312, JobIDs{5, 6}, "", Error::WARNING | Error::FATAL);
  Error(700, 7, "third", Error::HEADPC | Error::WARNING);
  const Reply reply = Query(5000);
  ASSERT_EQ(reply.count, 4);
  EXPECT_EQ(reply.elements[0].substr(0, 13), E("408"));
  EXPECT_TRUE(ErrorList::Instance().IsEmpty());
  EXPECT_THAT(Split(reply.elements[1]), ElementsAre("\nINFO:       ", "04.03.2026 05:06:07", "   2029", ":  Trace  ",
                                                    "  Info: ", "first", "42", "0", "0"));
  EXPECT_THAT(Split(reply.elements[2]),
              ElementsAre("\nUNKNOWN:    ", "04.03.2026 05:06:07", "    312", ":  Registry key cannot be opened  ", "",
                          "", "-1", "5", "6"));
  EXPECT_THAT(Split(reply.elements[3]), ElementsAre("\nHEADPC WARNING: ", "04.03.2026 05:06:07", "    700",
                                                    ":  Machine type not available  ", "  Info: ", "third", "7", "0",
                                                    "0"));
  EXPECT_EQ(Query(5000).count, 1) << "nothing is sent twice";
}

TEST(GuiLevelWords, ExactLevelsHaveTheirWordsAndAnyOtherIsUnknown) {
  const std::map<uint32_t, std::string> words = {
      {1, "INFO:       "},          {2, "WARNING:    "},       {4, "FATAL:      "},     {8, "DEBUG:      "},
      {16, "SOCKET:     "},        {32, "POS:        "},      {64, "SO_PERI:    "},    {128, "AUTOMATION: "},
      {256, "HEADPC:     "},       {257, "HEADPC INFO:    "}, {258, "HEADPC WARNING: "}, {260, "HEADPC FATAL:   "},
      {264, "HEADPC DEBUG:   "},   {512, "FILE:         "},   {514, "FILE WARNING: "}, {516, "FILE FATAL    "},
      {1024, "JOB PROCESSING: "}, {4096, "MESSAGE:    "}};
  for (const auto& [level, word] : words) EXPECT_EQ(MessageProcessor::LevelWord(level), word) << level;
  for (uint32_t level : {0u, 3u, 6u, 259u, 513u, 2048u, 0x1001u, 0xFFFFFFFFu})
    EXPECT_STREQ(MessageProcessor::LevelWord(level), "UNKNOWN:    ") << level;
}

// Errors reported while the GUI polls: each one reaches the GUI exactly once.
TEST_F(GuiQueriesTest, ErrorsReportedDuringPollsArriveOnceEach) {
  ErrorList::Instance().Clear();
  constexpr int kErrors = 200;
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    for (int i = 0; i < kErrors; ++i) Error(Error::WARNING, 2029, -1, "burst %d", i);
    done = true;
  });
  std::map<std::string, int> seen;
  auto collect = [&](const Reply& reply) {
    for (size_t i = 1; i < reply.elements.size(); ++i) {
      const std::vector<std::string> parts = Split(reply.elements[i]);
      if (parts.size() == 9 && parts[5].rfind("burst ", 0) == 0) ++seen[parts[5]];
    }
  };
  while (!done) collect(Query(5000));
  reporter.join();
  collect(Query(5000));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kErrors));
  for (const auto& [info, count] : seen) EXPECT_EQ(count, 1) << info;
}

// ---------------------------------------------------------------------------------------
// Automation

TEST_F(GuiQueriesTest, AutomationReadinessFollowsTheFakeAutomation) {
  Machine().automationIdle = true;
  Reply reply = Query(5040);
  EXPECT_EQ(reply.code, 5041);
  EXPECT_EQ(reply.count, 0);

  Machine().automationIdle = false;
  ErrorList::Instance().Clear();
  reply = Query(5040);
  EXPECT_EQ(reply.code, 5042) << "busy: the status goes with it";
  ASSERT_EQ(reply.count, 1);
  EXPECT_EQ(reply.elements[0].substr(0, 13), E("408"));

  h.Env().Clock().Advance(Kommunikator::kAutomationBusyLongMs);
  EXPECT_EQ(Query(5040).code, 5041) << "busy for long";

  h.K().DeleteMachine();
  reply = Query(5040);
  EXPECT_EQ(reply.code, 5043);
  EXPECT_GE(reply.count, 1);
}

TEST_F(GuiQueriesTest, AutomationStartAndTest) {
  EXPECT_EQ(Query(5050).code, 5051);
  Machine().SetResult("CheckAndStartAutomation", false);
  EXPECT_EQ(Query(5050).code, 5052);

  TestAutomationRecord results;
  SetText(results.text, "vacuum test");
  TESTAUTOMATIONRESULTSTRUCT r;
  SetText(r.name, "pump");
  SetText(r.description, "pressure");
  SetText(r.result, "ok");
  results.results.push_back(r);
  SetText(r.name, "valve");
  results.results.push_back(r);
  for (int i = 0; i < 100; ++i) {
    results.valuesA[i] = static_cast<uint16_t>(i);
    results.valuesB[i] = static_cast<uint16_t>(60000 + i);
  }
  Machine().SetTestResults(results);

  Reply reply = Query(5110, {"9", "1", "2"});
  EXPECT_EQ(reply.count, 0);
  EXPECT_TRUE(Machine().Log().Contains("Machine.ExecuteTestCommand(9, 1, 2)"));

  reply = Query(5111, {"8", "-4", "70000"});
  EXPECT_TRUE(Machine().Log().Contains("Machine.ExecuteTestCommand(8, -4, 70000)"));
  ASSERT_EQ(reply.count, 3 + 3 * 2 + 200);
  EXPECT_THAT(std::vector<std::string>(reply.elements.begin(), reply.elements.begin() + 9),
              ElementsAre("8", "vacuum test", "2", "pump", "pressure", "ok", "valve", "pressure", "ok"));
  EXPECT_EQ(reply.elements[9], "60000") << "values B first";
  EXPECT_EQ(reply.elements[108], "60099");
  EXPECT_EQ(reply.elements[109], "0");
  EXPECT_EQ(reply.elements[208], "99");
}

// ---------------------------------------------------------------------------------------
// Head queries

TEST_F(GuiQueriesTest, FocusConfigurationIsAnsweredWhenTheMachineTakesIt) {
  Machine().SetHeadDataHook([](int32_t, int32_t head, HeadDataRecord* data) {
    auto* table = dynamic_cast<FocusConfigTable*>(data);
    if (table == nullptr) return false;
    table->values[0] = 123 + head;
    table->texts[1] += "far";
    return true;
  });
  Reply reply = Query(5730, {}, 1);
  EXPECT_EQ(reply.code, 5731);
  ASSERT_EQ(reply.count, 200);
  EXPECT_EQ(reply.elements[0], "124");
  EXPECT_EQ(reply.elements[99], "-1");
  EXPECT_EQ(reply.elements[100], "0 : ");
  EXPECT_EQ(reply.elements[101], "1 : far");
  EXPECT_EQ(reply.elements[199], "99 : ");
  EXPECT_TRUE(Machine().Log().Contains("Machine.SetHeadData(5730, 1, true)"));

  Machine().SetHeadDataHook([](int32_t, int32_t, HeadDataRecord*) { return false; });
  reply = Query(5730, {}, 0);
  EXPECT_EQ(reply.code, 5732);
  EXPECT_EQ(reply.count, 0);
}

TEST_F(GuiQueriesTest, HeadDataAndTheExposureStatusLog) {
  Machine().SetTexts("", "", "head answer");
  Reply reply = Query(7002, {"1001", "question"}, 1);
  EXPECT_EQ(reply.code, 1001);
  EXPECT_THAT(reply.elements, ElementsAre("head answer"));
  EXPECT_TRUE(Machine().Log().Contains("Machine.GetHeadData(1001, 1, \"question\")"));

  Machine().SetResult("GetHeadData", false);
  reply = Query(7002, {"1001", "question"}, 1);
  EXPECT_EQ(reply.code, 7002);
  EXPECT_EQ(reply.count, 0);

  reply = Query(7002, {"1002"});
  EXPECT_EQ(reply.code, 7002);
  EXPECT_EQ(Machine().Log().Count("Machine.LogExposureStatus()"), 1);

  for (const std::vector<std::string>& elements : std::vector<std::vector<std::string>>{{"1004"}, {}, {"abc"}}) {
    reply = Query(7002, elements);
    EXPECT_EQ(reply.code, 7002);
    EXPECT_EQ(reply.count, 0);
  }
}

TEST_F(GuiQueriesTest, HeadStatusSendsThirtySixTextsPerHead) {
  HeadStatusTable& table = HeadStatusTable::Instance();
  using Cell = HeadStatusTable::Cell;
  table.SetHwManagerText(0, Cell::ModuleName, "HwManager 1");
  table.SetHwManagerText(1, Cell::Condition, "waiting 2");
  table.SetUpdateText(0, HeadStatusTable::kTriggerRow, Cell::StatusText, "upd trigger");
  table.SetCommandText(0, HeadStatusTable::kTriggerRow, Cell::StatusText, "cmd trigger");
  table.SetCommandText(1, HeadStatusTable::kXYDriveRow, Cell::Condition, "cmd xy 2");
  table.SetStripCounter(0, 0, 77);
  const Reply reply = Query(7002, {"1003"});
  EXPECT_EQ(reply.code, 1003);
  ASSERT_EQ(reply.count, 72);
  EXPECT_EQ(reply.elements[0], "HwManager 1");
  EXPECT_EQ(reply.elements[1], " ");
  EXPECT_EQ(reply.elements[4 + 8 * 1 + 1], "upd trigger") << "row 1: update texts";
  EXPECT_EQ(reply.elements[4 + 8 * 1 + 4 + 1], "cmd trigger") << "then its command texts";
  EXPECT_EQ(reply.elements[36 + 3], "waiting 2");
  EXPECT_EQ(reply.elements[71], "cmd xy 2");
  for (const std::string& e : reply.elements) EXPECT_NE(e, "77") << "counters are not sent";
}

TEST_F(GuiQueriesTest, ParameterTableTakesTheTripleAndAnswersItsRows) {
  std::array<int32_t, 3> seen{};
  Machine().SetHeadDataHook([&seen](int32_t code, int32_t, HeadDataRecord* data) {
    auto* table = dynamic_cast<ParameterTable*>(data);
    if (code != 4713 || table == nullptr) return false;
    seen = {table->unitMode, table->displayMode, table->axis};
    table->entries.resize(2);
    table->entries[0].name = "Maximum Speed";
    table->entries[0].valueText = "1 m/s";
    table->entries[0].writable = true;
    table->entries[0].access = 1;
    table->entries[1].access = -1;
    return true;
  });
  Reply reply = Query(7002, {"4713", "5", "1", "0"}, 1);
  EXPECT_EQ(reply.code, 4713);
  EXPECT_THAT(reply.elements, ElementsAre("Maximum Speed", "1 m/s", "1", "1", "uninitalized", "0", "0", "-1"));
  EXPECT_EQ(seen, (std::array<int32_t, 3>{0, 1, 5})) << "flag, second and first";
  EXPECT_TRUE(Machine().Log().Contains("Machine.SetHeadData(4713, 1, true)"));

  // Below three elements the triple keeps its defaults.
  reply = Query(7002, {"4713", "5"});
  EXPECT_EQ(seen, (std::array<int32_t, 3>{0, -1, -1}));

  Machine().SetHeadDataHook([](int32_t, int32_t, HeadDataRecord*) { return false; });
  reply = Query(7002, {"4713", "5", "1", "1"});
  EXPECT_EQ(reply.code, 7002);
  EXPECT_EQ(reply.count, 0);
}

// ---------------------------------------------------------------------------------------
// Job layout

class Dock : public DockInterface {
 public:
  explicit Dock(int32_t number) : number_(number) {}
  int32_t GetDockNumber() const override { return number_; }

 private:
  int32_t number_;
};

TEST_F(GuiQueriesTest, JobLayoutIsOneElementOfItsItems) {
  const Dock dock(5);
  JOBLAYOUTSTRUCT layout;
  layout.flags = 1;
  layout.headCount = 2;
  layout.automationType = 3;
  layout.docks = {DOCKSTRUCT{&dock, 10, 20, 3}, DOCKSTRUCT{nullptr, 30, 40, 6}};
  layout.headAreas = {RECT{1, 2, 3, 4}};  // left, top, right, bottom
  layout.vacuumFields = {RECT{5, 6, 7, 8}, RECT{9, 10, 11, 12}};
  layout.lampShutDownTemp = 15;
  layout.overlayAssistantType = 16;
  layout.overlayPath1 = "p1";
  layout.overlayPath2 = "p2";
  layout.overlayPath3 = "p3";
  layout.externalScanGui = 1;
  layout.layoutValue5 = 55;
  layout.databasePassword = "layout";
  layout.fixedValue = 66;
  layout.punchProgramCount = 3;
  layout.punchProgramNames = {"t0", "t1"};
  layout.viewerPath = "p4";
  layout.previewRotation = 88;
  layout.compressorSensorPresent = 0;
  layout.layoutValue4 = 44;
  layout.cameraPresent = 1;
  layout.laserLight1 = 9;
  layout.laserLight2 = 10;
  layout.firstModule1 = 11;
  layout.firstModule2 = 12;
  layout.lastModule1 = 13;
  layout.lastModule2 = 14;
  layout.preBumpActive = 1;
  Machine().SetLayout(layout);

  Reply reply = Query(5030);
  ASSERT_EQ(reply.count, 1);
  EXPECT_THAT(Split(reply.elements[0]),
              ElementsAre("999", "3", "1", "2", "768", "1024", "768", "1024",                 // marker, values, frames
                          "2", "10", "20", "3", "5", "30", "40", "6", "-1",                   // docks
                          "1", "2", "4", "1", "3",                                            // headAreas t b l r
                          "2", "6", "8", "5", "7", "10", "12", "9", "11",                     // vacuumFields
                          "15", "0", "0", "0", "p1", "p2", "p3",                              //
                          "1", "55", "16", "0", "layout", "66", "3", "t0", "t1", "",         // texts: m = 3
                          "p4", "88", "0", "44", "1", "9", "10", "11", "13", "12", "14", "1"));

  layout.headCount = 1;
  layout.docks.clear();
  layout.punchProgramCount = 0;
  Machine().SetLayout(layout);
  const std::vector<std::string> one = Split(Query(5030).elements.at(0));
  ASSERT_GE(one.size(), 6u);
  EXPECT_EQ(one[6], "0") << "one head: one frame pair, then no docks";
  EXPECT_THAT(std::vector<std::string>(one.end() - 4, one.end()), ElementsAre("9", "11", "13", "1"));

  h.K().DeleteMachine();
  EXPECT_EQ(Query(5030).count, 0);
}

// ---------------------------------------------------------------------------------------
// Registry

TEST_F(GuiQueriesTest, RegistryValuesAreReadAndWritten) {
  const std::string key = kRoot + "Heads\\FirstHead\\";
  Reply reply = Query(5810, {key, "ExposureTime[ms]", "0", "1500"});
  EXPECT_EQ(reply.code, 5811);
  EXPECT_EQ(Query(5810, {key, "Name", "1", "Blue plate"}).code, 5811);
  EXPECT_EQ(Query(5810, {key, "Name", "1"}).code, 5812) << "three elements are no write request";
  EXPECT_EQ(Query(5810, {"Software\\Other\\", "x", "0", "1"}).code, 5812);

  reply = Query(5800, {key, "ExposureTime[ms]", "0"});
  EXPECT_EQ(reply.code, 5800);
  EXPECT_THAT(reply.elements, ElementsAre(key, "ExposureTime[ms]", "1500"));
  EXPECT_THAT(Query(5800, {key, "Name", "1"}).elements, ElementsAre(key, "Name", "Blue plate"));
  EXPECT_THAT(Query(5800, {key, "Name"}).elements, ElementsAre("", "", "")) << "two elements: an empty request";

  EXPECT_THAT(Query(5801, {key, "anything", "0"}).elements, ElementsAre(key, "anything", "1"));
  EXPECT_THAT(Query(5801, {kRoot + "Nowhere\\", "", "0"}).elements, ElementsAre(kRoot + "Nowhere\\", "", "0"));

  RegistryAccess registry;
  registry.WriteDword(key + "Sub\\Deeper\\", "v", 1);
  reply = Query(5820, {key, "Sub"});
  EXPECT_EQ(reply.count, 0);
  EXPECT_FALSE(registry.KeyExists(key + "Sub\\"));
  EXPECT_TRUE(registry.KeyExists(key));
}

TEST_F(GuiQueriesTest, ListingsNameEverySubKeyAndValue) {
  const std::string key = kRoot + "List\\";
  const std::string longName(40, 'L');
  RegistryAccess registry;
  for (const std::string& sub : {std::string("beta"), longName, std::string("Alpha"), std::string("C")})
    registry.WriteDword(key + sub + "\\", "v", 1);
  registry.WriteDword(key, "first", 1);
  registry.WriteString(key, std::string(300, 'n'), "x");
  registry.WriteDword(key, "after", 1);

  EXPECT_THAT(Query(5802, {key}).elements, ElementsAre("Alpha", "beta", "C", longName));
  EXPECT_THAT(Query(5803, {key}).elements, ElementsAre("first", std::string(300, 'n'), "after"));

  ErrorList::Instance().Clear();
  const Reply missing = Query(5802, {kRoot + "Missing\\"});
  EXPECT_EQ(missing.count, 0);
  const std::vector<Error> reports = TestEnvironment::ListEntries(312);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Registrypath: " + kRoot + "Missing\\");
  EXPECT_EQ(reports[0].GetLevel(), Error::WARNING);
  EXPECT_EQ(Query(5803, {kRoot + "Missing\\"}).count, 0);

  // Nothing outside the settings root is listed, nor created by looking.
  EXPECT_EQ(Query(5802, {"Software\\"}).count, 0);
  EXPECT_EQ(Query(5802, {kRoot + "..\\..\\"}).count, 0);
  EXPECT_EQ(Query(5802, {}).count, 0);
  EXPECT_FALSE(registry.KeyExists(kRoot + "Missing\\"));
}

TEST_F(GuiQueriesTest, RegistrySaveFilesAreSavedListedAndRestored) {
  fs::create_directories(h.Env().Dir() + "/run");
  fs::current_path(h.Env().Dir() + "/run");
  RegistryAccess::SetEditorCommand({ORVIX_BINARY_DIR "/tools/regedit/orvix-regedit"});
  RegistryAccess registry;
  registry.WriteDword(kRoot, "Marker", 1);
  EXPECT_EQ(Query(5830, {"before service"}).count, 0);
  EXPECT_TRUE(fs::exists(h.Env().Dir() + "/Head/ConfigSave/VeltrumRegistry0.reg"));

  const Reply list = Query(5850);
  ASSERT_EQ(list.count, 1);
  EXPECT_THAT(list.elements[0], ::testing::MatchesRegex("%NVeltrumRegistry0\\.reg%CNot inplemented!%D.+;"));

  registry.WriteDword(kRoot, "Marker", 2);
  Query(5840, {"VeltrumRegistry0.reg"});
  uint32_t marker = 0;
  EXPECT_TRUE(registry.ReadDword(kRoot, "Marker", marker, false));
  EXPECT_EQ(marker, 1u);
  RegistryAccess::SetEditorCommand({});
}

// A name with a line break could be stored but never saved readably: it is refused, and
// a save of the whole root, large values included, restores byte for byte and in time.
TEST_F(GuiQueriesTest, UnsavableNamesAreRefusedAndLargeSavesRestoreExactly) {
  fs::create_directories(h.Env().Dir() + "/run");
  fs::current_path(h.Env().Dir() + "/run");
  RegistryAccess::SetEditorCommand({ORVIX_BINARY_DIR "/tools/regedit/orvix-regedit"});
  const std::string key = kRoot + "Heads\\FirstHead\\";
  ErrorList::Instance().Clear();
  EXPECT_EQ(Query(5810, {key, "a\r\nb", "1", "x"}).code, 5812);
  EXPECT_EQ(Query(5810, {key + "a\nb\\", "v", "0", "1"}).code, 5812);
  const std::vector<Error> refusals = TestEnvironment::ListEntries(2036);
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0].GetLevel(), Error::WARNING);
  RegistryAccess registry;
  EXPECT_THAT(Query(5803, {key}).elements, ::testing::IsEmpty());

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitized editor is several times slower, and the query's reply must come within
  // the test client's bound on a loaded machine.
  std::string binary(1 << 16, '\0');
  std::string text(16 * 1024, 't');
#else
  std::string binary(1 << 20, '\0');
  std::string text(100 * 1024, 't');
#endif
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + (i >> 11));
  text[4096] = '\n';
  ASSERT_TRUE(registry.WriteBinary(key, "Big", binary.data(), static_cast<uint32_t>(binary.size()), true));
  ASSERT_TRUE(registry.WriteString(key, "Long", text));
  registry.WriteDword(kRoot, "Marker", 1);
  Query(5830, {"whole root"});
  registry.WriteDword(kRoot, "Marker", 2);
  ASSERT_TRUE(registry.DeleteKey(kRoot + "Heads\\", "FirstHead"));
  const auto start = std::chrono::steady_clock::now();
  Query(5840, {"VeltrumRegistry0.reg"});
  // Within the editor's bound (the import alone takes a fraction of it; a check of its own).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(RegistryAccess::kEditorTimeoutMs));
  for (const Error& e : TestEnvironment::ListEntries(2029)) EXPECT_EQ(e.GetLevel(), Error::DEBUG) << e.GetInfo();
  uint32_t marker = 0;
  EXPECT_TRUE(registry.ReadDword(kRoot, "Marker", marker, false));
  EXPECT_EQ(marker, 1u);
  Query(5830, {"after restore"});
  const std::string save = h.Env().Dir() + "/Head/ConfigSave/VeltrumRegistry";
  EXPECT_EQ(TestEnvironment::ReadFile(save + "0.reg"), TestEnvironment::ReadFile(save + "1.reg"));
  RegistryAccess::SetEditorCommand({});
}

// ---------------------------------------------------------------------------------------
// Texts and lists

TEST_F(GuiQueriesTest, TextsAndLists) {
  EXPECT_THAT(Query(6100, {"312"}).elements, ElementsAre("Registry key cannot be opened"));
  EXPECT_THAT(Query(6100, {"999999"}).elements, ElementsAre(""));

  Workflow().SetLists({"a.tif", "b.tif"}, {"new.tif"}, {});
  Workflow().SetCounterText("3 of 5");
  EXPECT_THAT(Query(6220).elements, ElementsAre("a.tif", "b.tif"));
  EXPECT_THAT(Query(6230).elements, ElementsAre("new.tif"));
  EXPECT_EQ(Query(6240).count, 0);
  EXPECT_THAT(Query(6250, {"C:\\hot\\a.tif"}).elements, ElementsAre("3 of 5"));
  EXPECT_TRUE(Workflow().Log().Contains("WorkflowManager.GetCounterText(\"C:\\hot\\a.tif\", 6250)"));

  Machine().SetTexts("", "param text", "");
  EXPECT_THAT(Query(6300, {"3", "4"}).elements, ElementsAre("param text"));
  EXPECT_THAT(Query(6301, {"5", "6", "value"}).elements, ElementsAre("param text"));
  EXPECT_TRUE(Machine().Log().Contains("Machine.GetAutomationParameter(3, 4)"));
  EXPECT_TRUE(Machine().Log().Contains("Machine.SetAutomationParameter(5, 6, \"value\")"));

  Machine().SetCameraMacros({CAMERA_MACRO{7, "focus", "run focus"}, CAMERA_MACRO{-1, "", "x"}});
  EXPECT_THAT(Query(6400).elements, ElementsAre("7", "focus", "run focus", "-1", "", "x"));
  Machine().SetResult("GetCameraMacros", false);
  EXPECT_EQ(Query(6400).count, 0);

  h.K().DeleteMachine();
  EXPECT_EQ(Query(6400).count, 0);
  EXPECT_THAT(Query(6300, {"3", "4"}).elements, ElementsAre(""));
}

// Bad element lengths and counts from the GUI: the answer is built from what is there.
TEST_F(GuiQueriesTest, MalformedBodiesAreAnsweredFromWhatIsThere) {
  const std::string key = kRoot + "Heads\\";
  struct Case {
    int32_t code;
    std::string body;
    int32_t count;
  };
  const std::vector<Case> cases = {
      {5800, E(key) + "99999999;" + key, 3},            // a length beyond the body
      {5800, "-0000005;" + key + ";", 3},                // a negative length
      {5802, "       5;ab", 1},                          // cut short
      {5810, E(key) + E("v") + E("0") + E("1"), 1000000},  // a count far beyond the body
      {7002, E("4713") + "xxxxxxxx;", -7},
      {5111, std::string(9, ';'), 3},
      {6100, "2147483648;", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Message m;
    m.msgID = ++msgID;
    m.code = c.code;
    m.elementCount = c.count;
    std::string text = m.Text() + c.body;
    std::string error;
    auto reply = client->Request(text, &error);
    ASSERT_TRUE(reply) << error;
    EXPECT_EQ(reply->msgID, m.msgID);
  }
  EXPECT_TRUE(client->Probe()) << "the link is still there";
}

}  // namespace
