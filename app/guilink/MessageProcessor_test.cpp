#include "app/guilink/MessageProcessor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "app/guilink/MessageHeader.h"

namespace {

uint32_t ZlibAdler(const std::string& bytes) {
  return static_cast<uint32_t>(
      adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// A header text written field by field at the positions the GUI uses.
std::string HeaderText(const std::string& msgID, const std::string& code, const std::string& head = "       0",
                       const std::string& version = "     408", const std::string& count = "       0") {
  std::string text(169, ' ');
  auto put = [&](size_t at, const std::string& field) { text.replace(at, field.size(), field); };
  put(8, ";");
  put(9, std::string(27, ' ') + "short");
  put(41, ";");
  put(42, "  my-gui-pc");
  put(106, ";");
  put(107, msgID);
  put(123, ";");
  put(124, code);
  put(132, ";");
  put(133, head);
  put(141, ";");
  put(142, "       3");
  put(150, ";");
  put(151, version);
  put(159, ";");
  put(160, count);
  put(168, ";");
  return text;
}

}  // namespace

TEST(MessageHeader, ReadsEveryFieldAtItsPosition) {
  const MessageHeader h = MessageHeader::Parse(HeaderText("              42", "    5000", "       1", "     406",
                                                           "       2"));
  EXPECT_EQ(h.shortText, "short");
  EXPECT_EQ(h.longText, std::string("my-gui-pc") + std::string(53, ' ')) << "trailing blanks stay";
  EXPECT_EQ(h.msgID, 42);
  EXPECT_EQ(h.code, 5000);
  EXPECT_EQ(h.head, 1);
  EXPECT_EQ(h.spare, 3);
  EXPECT_EQ(h.version, 406);
  EXPECT_EQ(h.elementCount, 2);
}

TEST(MessageHeader, NumbersReadAlikeLeftOrRightAlignedAndZeroOtherwise) {
  struct Case {
    std::string field;
    int32_t value;
  } cases[] = {
      {"    1540", 1540}, {"1540    ", 1540}, {"   -7   ", -7}, {"+12     ", 12},
      {"x1540   ", 0},    {"        ", 0},    {"15x40   ", 15},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageHeader::Parse(HeaderText("       1", c.field)).code, c.value) << '"' << c.field << '"';
  }
}

TEST(MessageHeader, ShortTextsReadWhatIsThere) {
  const std::string full = HeaderText("               9", "    1310");
  EXPECT_EQ(MessageHeader::Parse(full.substr(0, 132)).code, 1310);
  EXPECT_EQ(MessageHeader::Parse(full.substr(0, 132)).head, 0);
  EXPECT_EQ(MessageHeader::Parse(full.substr(0, 123)).code, 0) << "code 0: the ignored user command";
  const MessageHeader empty = MessageHeader::Parse("");
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.msgID, 0);
  EXPECT_TRUE(empty.shortText.empty());
}

TEST(MessageProcessorReply, AcknowledgementLayoutAndChecksum) {
  MessageHeader h;
  h.msgID = 7;
  h.code = 1540;
  h.head = 0;
  h.version = 408;
  const std::string version = "4.08.00 Build 0000";
  ASSERT_EQ(version.size(), 18u);
  const std::string reply = MessageProcessor::BuildAnswerHead(version, h, 0) + "n;KZ-EOT";

  ASSERT_EQ(reply.substr(0, 9), "     100;");
  char checksum[32];
  std::snprintf(checksum, sizeof checksum, "%11i;", static_cast<int32_t>(ZlibAdler("     100;")));
  EXPECT_EQ(reply.substr(9, 12), checksum);
  EXPECT_EQ(reply.substr(21, 5), "  66;");
  const std::string line = std::string(14, ' ') + version + ";" + "         7;1540;   0;0; 408;   0;";
  EXPECT_EQ(reply.substr(26, 66), line);
  EXPECT_EQ(reply.substr(92), "n;KZ-EOT");
  EXPECT_EQ(reply.size(), 100u) << "an answer without body is exactly L long";
}

TEST(MessageProcessorReply, BodyIsNotCountedInTheLength) {
  MessageHeader h;
  h.msgID = 123456;
  h.code = 5000;
  h.version = 403;
  const std::string head0 = MessageProcessor::BuildAnswerHead("v", h, 0);
  const std::string head3 = MessageProcessor::BuildAnswerHead("v", h, 3);
  EXPECT_EQ(head0.substr(0, 9), head3.substr(0, 9));
  EXPECT_EQ(head3.substr(head3.size() - 5), "   3;");
}

TEST(MessageProcessorElements, MakeAndPop) {
  EXPECT_EQ(MessageProcessor::MakeTextElement("abc"), "       3;abc;");
  EXPECT_EQ(MessageProcessor::MakeTextElement(""), "       0;;");
  EXPECT_EQ(MessageProcessor::MakeIntElement(-42), "       3;-42;");
  EXPECT_EQ(MessageProcessor::MakeIntElement(0), "       1;0;");

  std::string body = MessageProcessor::MakeTextElement("abc") + MessageProcessor::MakeTextElement("de");
  EXPECT_EQ(MessageProcessor::PopElement(body), "abc");
  EXPECT_EQ(MessageProcessor::PopElement(body), "de");
  EXPECT_EQ(body, "");
  EXPECT_EQ(MessageProcessor::PopElement(body), "");
  EXPECT_EQ(MessageProcessor::PopElement(body), "");

  std::string nested = MessageProcessor::MakeTextElement("a;b;" + MessageProcessor::MakeTextElement("x"));
  EXPECT_EQ(MessageProcessor::PopElement(nested), "a;b;       1;x;") << "element texts may hold elements";
}

TEST(MessageProcessorElements, PopElementEdgeCases) {
  std::string nine = "       3;";
  EXPECT_EQ(MessageProcessor::PopElement(nine), "");
  EXPECT_EQ(nine, "       3;") << "a body of 9 characters stays as it was";

  std::string truncated = "      10;abc";
  EXPECT_EQ(MessageProcessor::PopElement(truncated), "abc") << "fewer characters when the body ends sooner";
  EXPECT_EQ(truncated, "");

  std::string huge = "99999999;ab;       1;x;";
  EXPECT_EQ(MessageProcessor::PopElement(huge), "ab;       1;x;");
  EXPECT_EQ(huge, "");

  std::string negative = "      -5;abc;";
  EXPECT_EQ(MessageProcessor::PopElement(negative), "");
  EXPECT_EQ(negative, "abc;");
}

TEST(MessageProcessorElements, PopField) {
  std::string text = "abcd;efgh";
  EXPECT_EQ(MessageProcessor::PopField(text, 4), "abcd");
  EXPECT_EQ(text, "efgh");
  EXPECT_EQ(MessageProcessor::PopField(text, 4), "efgh");
  EXPECT_EQ(text, "");
  std::string shorter = "ab";
  EXPECT_EQ(MessageProcessor::PopField(shorter, 4), "");
  EXPECT_EQ(shorter, "ab");
}

TEST(MessageProcessorElements, ReadNumberFollowsTheHeaderRule) {
  EXPECT_EQ(MessageProcessor::ReadNumber("   12;"), 12);
  EXPECT_EQ(MessageProcessor::ReadNumber("12   "), 12);
  EXPECT_EQ(MessageProcessor::ReadNumber("-3"), -3);
  EXPECT_EQ(MessageProcessor::ReadNumber(""), 0);
  EXPECT_EQ(MessageProcessor::ReadNumber("abc"), 0);
}
