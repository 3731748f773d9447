// ORVIX_CONCURRENCY_TEST: job commands run on command threads while the connection thread waits for them.
// The job messages end to end: the GUI-protocol client queues jobs through the real
// listeners (1550, 1560, 1561, 1572) and fetches the machine's first job (6020).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Kommunikator.h"
#include "app/RegistryAccess.h"
#include "tests/support/LinkHarness.h"

namespace {

using guiclient::Message;

std::string Col(const std::string& text, size_t width) {
  const std::string cut = text.substr(0, width);
  return std::string(width - cut.size(), ' ') + cut + ";";
}
std::string Num(long long value, size_t width) { return Col(std::to_string(value), width); }

// The first columns of a job; the text ends there, so every later field stays zero.
std::string Job(int dock, const std::string& file, int id, int head = 9999) {
  return Num(dock, 8) + Col(file, 160) + Num(id, 32) + Num(head, 8);
}

// An alternative part whose head selection (position 146) is head and whose plate value
// (position 0) is 3000 thousandths.
std::string Alternative(int head) {
  std::string t(190, ' ');
  t.replace(0, 9, "    3000;");
  t.replace(146, 9, Num(head, 8));
  return "xyz;" + t;
}

// The columns up to the automation part: a job whose file is moved after the exposure.
std::string JobUpToAutomation(int id) {
  return Job(3, "C:\\jobs\\auto.tif", id) + Num(1, 8) + Num(2, 8) + Col("", 160) + Col("", 160) + Num(0, 8) +
         Num(0, 8) + Col("", 3);
}

// Then the automation part A and the plate type part (its name only), so that what
// follows A shows where the parser took A's end.
std::string JobWithAutomation(int id, const std::string& a) {
  return JobUpToAutomation(id) + a + ";" + Col("", 3) + Col("PLATE-A", 32) + std::string(733, ' ');
}

// An automation part as the GUI prints it: the name right-aligned in 32 characters, the
// fourteen integers in 8 each, the text in 64.
std::string AutomationPart(const std::string& name, const std::vector<std::string>& integers,
                           const std::string& text = "auto text") {
  std::string a = std::string(name.size() < 32 ? 32 - name.size() : 0, ' ') + name + ";";
  for (const std::string& integer : integers) a += std::string(integer.size() < 8 ? 8 - integer.size() : 0, ' ') + integer + ";";
  a += std::string(64 - text.size(), ' ') + text;
  return a;
}

// Integers 1 to 14 in the order of the text; value n is n * 10 + 1, the program id (the
// thirteenth) 4.
std::vector<std::string> Integers() {
  std::vector<std::string> integers;
  for (int n = 1; n <= 14; ++n) integers.push_back(std::to_string(n == 13 ? 4 : n * 10 + 1));
  return integers;
}

class GuiJobMessagesTest : public ::testing::Test {
 protected:
  GuiJobMessagesTest() {
    EXPECT_TRUE(h.K().Init());
    client = h.Connect();
  }

  guiclient::Reply Send(Message message) {
    message.msgID = ++msgID;
    std::string error;
    auto reply = client->Request(message, &error);
    EXPECT_TRUE(reply) << error;
    return reply ? *reply : guiclient::Reply{};
  }

  static Message Command(int32_t code, std::vector<std::string> elements, int32_t head = 0) {
    Message m;
    m.code = code;
    m.head = head;
    m.elements = std::move(elements);
    return m;
  }

  LinkHarness h;
  std::unique_ptr<guiclient::Client> client;
  int32_t msgID = 100;
};

TEST_F(GuiJobMessagesTest, JobsAreQueuedInElementOrderBeforeTheAcknowledgement) {
  const guiclient::Reply reply =
      Send(Command(1550, {Job(1, "C:\\a.tif", 11), Job(-3, "C:\\b.tif", 12), Job(2, "C:\\c.tif", 13)}));
  EXPECT_EQ(reply.code, 1550);
  // No waiting: the acknowledgement came after the work.
  const std::vector<EXPOSUREJOBSTRUCT> jobs = h.K().GetJobQueue().Copy();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].jobID, 11);
  EXPECT_EQ(jobs[1].jobID, 12);
  EXPECT_EQ(jobs[1].dockpoint, -3);
  EXPECT_EQ(jobs[2].GetFileName(), "C:\\c.tif");
  EXPECT_EQ(jobs[0].messageFlags, 0);
  EXPECT_EQ(LinkHarness::CountReports(2028, "Auto-Job: C:\\b.tif"), 1);
}

TEST_F(GuiJobMessagesTest, PairsCarryTheirAlternativePart) {
  Send(Command(1560, {Job(1, "C:\\a.tif", 21, 9999), Alternative(8), Job(2, "C:\\b.tif", 22)}));
  std::vector<EXPOSUREJOBSTRUCT> jobs = h.K().GetJobQueue().Copy();
  ASSERT_EQ(jobs.size(), 2u) << "an odd count: the second pair has an empty alternative part";
  EXPECT_EQ(jobs[0].messageFlags, 3);
  EXPECT_EQ(jobs[0].headSelection, 8);
  EXPECT_FLOAT_EQ(jobs[0].plateTypeBlock[1].lightTime, 3.0f);
  EXPECT_EQ(jobs[1].messageFlags, 3);
  EXPECT_EQ(jobs[1].headSelection, 0) << "taken from the empty alternative part";

  Send(Command(1572, {Job(3, "C:\\c.tif", 23, 9998), "", Job(4, "C:\\d.tif", 24, 9998), Alternative(9)}));
  jobs = h.K().GetJobQueue().Copy();
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[2].messageFlags, 5);
  EXPECT_EQ(jobs[2].headSelection, 9998);
  EXPECT_EQ(jobs[3].messageFlags, 7);
  EXPECT_EQ(jobs[3].headSelection, 9);
}

TEST_F(GuiJobMessagesTest, TheManualJobTakesItsSettings) {
  Send(Command(1561, {Job(5, "C:\\m.tif", 31), "8", "1500", "21", "22", "23", "manual", "2500", "31", "32", "33",
                      "34", "0.5", "0.75"}));
  const std::vector<EXPOSUREJOBSTRUCT> jobs = h.K().GetJobQueue().Copy();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].messageFlags, 16);
  EXPECT_EQ(jobs[0].jobID, 31);
  EXPECT_EQ(jobs[0].headSelection, 8);
  EXPECT_EQ(jobs[0].plateTypeBlock[1].focusValue, 23);
  EXPECT_EQ(GetText(jobs[0].plateTypeBlock[0].overlayName), "manual");
  EXPECT_EQ(jobs[0].alternative.stripsPerStep, 34);
  EXPECT_EQ(jobs[0].alternative.frameLines, 768);
  EXPECT_FLOAT_EQ(jobs[0].headBump[1].entries[0].bumpHeight, 0.75f);
  EXPECT_FLOAT_EQ(jobs[0].headBump[1].entries[1].bumpWidth, 0.0f) << "not sent";
}

// The automated machines take a job's plates by its program id, punch them by its punch
// program and unload them by its flag.
TEST_F(GuiJobMessagesTest, TheAutomationPartNamesTheJobsPlatesPunchProgramAndUnloading) {
  std::vector<std::string> noUnloading = Integers();
  noUnloading[0] = "0";
  Send(Command(1550, {JobWithAutomation(51, AutomationPart("PUNCH A4", Integers())),
                      JobWithAutomation(52, AutomationPart("", noUnloading))}));
  const std::vector<EXPOSUREJOBSTRUCT> jobs = h.K().GetJobQueue().Copy();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].autoProgram, 4);
  EXPECT_EQ(GetText(jobs[0].punchProgram), "PUNCH A4");
  EXPECT_EQ(jobs[0].unloadFlag, 1);
  EXPECT_EQ(jobs[1].autoProgram, 4);
  EXPECT_EQ(GetText(jobs[1].punchProgram), "");
  EXPECT_EQ(jobs[1].unloadFlag, 0);
  EXPECT_EQ(GetText(jobs[0].plateTypeName), "PLATE-A");
  EXPECT_EQ(LinkHarness::CountReports(2035), 0);

  // A job without an automation part (a manual machine's GUI: blanks, or a text that ends
  // before it) takes no plates of a program and reports nothing.
  Send(Command(1550, {JobWithAutomation(53, std::string(223, ' ')), Job(1, "C:\\short.tif", 54)}));
  const std::vector<EXPOSUREJOBSTRUCT> manual = h.K().GetJobQueue().Copy();
  ASSERT_EQ(manual.size(), 4u);
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(manual[i].autoProgram, 0) << i;
    EXPECT_EQ(GetText(manual[i].punchProgram), "") << i;
    EXPECT_EQ(manual[i].unloadFlag, 0) << i;
  }
  EXPECT_EQ(LinkHarness::CountReports(2035), 0);
}

// Bad automation parts: each is reported, the job is still queued with everything else of
// it, and keeps what of the part could be read.
TEST_F(GuiJobMessagesTest, BadAutomationPartsAreReportedAndTheJobKeepsWhatCouldBeRead) {
  const std::string longName(40, 'N');
  std::vector<std::string> twelve = Integers();
  twelve[12] = twelve[13] = "";
  std::vector<std::string> letters = Integers();
  letters[0] = "abc";
  letters[12] = "7x";
  const std::string full = AutomationPart("PUNCH A4", Integers());
  struct Case {
    const char* what;
    std::string part;
    std::string report;  // a part of the one 2035 report's text
    int32_t autoProgram;
    std::string punchProgram;
    uint8_t unloadFlag;
  };
  const std::vector<Case> cases = {
      {"two values blank", AutomationPart("PUNCH A4", twelve), "automation part: 2 of its 14 values missing", 0, "PUNCH A4", 1},
      {"the text ends after the seventh value", full.substr(0, 33 + 7 * 9),
       "automation part: 7 of its 14 values missing", 0, "PUNCH A4", 1},
      {"the text ends inside the name", full.substr(0, 28), "automation part: 14 of its 14 values missing", 0, "", 0},
      {"no numbers", AutomationPart("PUNCH A4", letters),
       "not a number: value 1 \"abc\" (read as 0), value 13 \"7x\" (read as 7)", 7, "PUNCH A4", 0},
      {"a name longer than its column", AutomationPart(longName, Integers()),
       "name \"" + longName + "\" longer than 32 characters; kept whole", 4, longName, 1},
  };
  int32_t id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ErrorList::Instance().Clear();
    ++id;
    // A part cut short ends the job text; the others are followed by the plate type part.
    const bool cut = c.part.size() < 223;
    const size_t queued = h.K().GetJobQueue().Copy().size();
    Send(Command(1550, {cut ? JobUpToAutomation(id) + c.part : JobWithAutomation(id, c.part)}));
    const std::vector<EXPOSUREJOBSTRUCT> jobs = h.K().GetJobQueue().Copy();
    ASSERT_EQ(jobs.size(), queued + 1);
    const EXPOSUREJOBSTRUCT& job = jobs.back();
    EXPECT_EQ(job.jobID, id);
    EXPECT_EQ(job.GetFileName(), "C:\\jobs\\auto.tif");
    EXPECT_EQ(job.postHandling, 2);
    EXPECT_EQ(GetText(job.plateTypeName), cut ? "" : "PLATE-A") << "the rest of the job where it stands";
    EXPECT_EQ(job.autoProgram, c.autoProgram);
    EXPECT_EQ(GetText(job.punchProgram), c.punchProgram);
    EXPECT_EQ(job.unloadFlag, c.unloadFlag);
    if (!cut) {
      EXPECT_EQ(GetText(job.automationBlock.text), "auto text");
    }
    const std::vector<Error> reports = TestEnvironment::ListEntries(2035);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].GetLevel(), Error::WARNING);
    EXPECT_THAT(reports[0].GetInfo(), ::testing::HasSubstr("Job " + std::to_string(id) + ": automation part: "));
    EXPECT_THAT(reports[0].GetInfo(), ::testing::HasSubstr(c.report));
  }
}

TEST_F(GuiJobMessagesTest, AnElementCountBeyondTheBodyQueuesNoEmptyJobs) {
  Message m = Command(1550, {Job(1, "C:\\a.tif", 41)});
  m.elementCount = 150;
  Send(m);
  EXPECT_EQ(h.K().GetJobQueue().Copy().size(), 1u);
  EXPECT_EQ(LinkHarness::CountReports(2035, "Job command 1550: 150 elements announced, only 1 sent"), 1);

  Message manual = Command(1561, {});
  manual.elementCount = 14;
  Send(manual);
  EXPECT_EQ(h.K().GetJobQueue().Copy().size(), 1u);
}

// Nothing without a machine takes the queue, so what the GUI may put there is bounded: the
// elements of one message, the queued jobs, and no job without a file.
TEST_F(GuiJobMessagesTest, TheQueueAndTheJobMessagesAreBounded) {
  Send(Command(1550, std::vector<std::string>(20000, "")));
  EXPECT_TRUE(h.K().GetJobQueue().Copy().empty());
  EXPECT_EQ(LinkHarness::CountReports(2035, "Job command 1550 refused: 20000 elements, at most"), 1);
  Send(Command(1560, std::vector<std::string>(2000, "")));
  EXPECT_EQ(LinkHarness::CountReports(2035, "Job command 1560 refused: 2000 elements"), 1);

  Send(Command(1550, {"", Job(1, "", 2), Job(1, "C:\\a.tif", 3)}));
  ASSERT_EQ(h.K().GetJobQueue().Copy().size(), 1u);
  EXPECT_EQ(LinkHarness::CountReports(2035, "Job refused: it names no file"), 2);

  RegistryAccess().WriteDword(kRegistryRootKey, "MaxQueuedJobs", 3);
  Send(Command(1550, {Job(1, "C:\\b.tif", 4), Job(1, "C:\\c.tif", 5), Job(1, "C:\\d.tif", 6)}));
  EXPECT_EQ(h.K().GetJobQueue().Copy().size(), 3u);
  EXPECT_EQ(LinkHarness::CountReports(2035, "Job \"C:\\d.tif\" refused: 3 jobs are queued (MaxQueuedJobs)"), 1);
  for (const Error& e : TestEnvironment::ListEntries(2035)) EXPECT_EQ(e.GetLevel(), Error::WARNING);
}

// The job answer's element is "%8d;" of the job text's length and the text, which ends in
// its own ";": read byte by byte here, as the frame goes.
TEST_F(GuiJobMessagesTest, TheFirstMachineJobIsAnsweredAndTakenOut) {
  Message query = Command(6020, {});
  EXPECT_EQ(Send(query).count, 0) << "an empty job list: the acknowledgement";

  EXPOSUREJOBSTRUCT job;
  SetText(job.fileName, "C:\\jobs\\done.tif");
  job.jobID = 77;
  h.Machine()->jobList.AddTail(job);
  query.msgID = ++msgID;
  ASSERT_TRUE(client->Send(guiclient::Frame(query.Text())));
  auto head = client->ReceiveExact(26);
  ASSERT_TRUE(head);
  const size_t headerLength = std::stoul(head->substr(21, 4));
  auto line = client->ReceiveExact(headerLength);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("6020;"), std::string::npos);
  EXPECT_EQ(line->substr(line->size() - 5), "   1;") << "one element";
  auto lengthField = client->ReceiveExact(9);
  ASSERT_TRUE(lengthField);
  const size_t length = std::stoul(lengthField->substr(0, 8));
  auto text = client->ReceiveExact(length);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 260), std::string(260 - 16, ' ') + "C:\\jobs\\done.tif");
  EXPECT_EQ(text->substr(261, 32), std::string(30, ' ') + "77");
  EXPECT_EQ(text->back(), ';');
  EXPECT_EQ(client->ReceiveExact(8).value_or(""), "n;KZ-EOT");

  EXPECT_TRUE(h.Machine()->jobList.IsEmpty());
  EXPECT_EQ(Send(Command(6020, {})).count, 0);
}

}  // namespace
