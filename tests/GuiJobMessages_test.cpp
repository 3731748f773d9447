// ORVIX_CONCURRENCY_TEST: job commands run on command threads while the connection thread waits for them.
// The job messages end to end: the GUI-protocol client queues jobs through the real
// listeners (1550, 1560, 1561, 1572) and fetches the machine's first job (6020).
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
