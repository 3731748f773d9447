// Fuzz entry: the message header and element parsers over one message text. The header's
// texts stay within their fields; taking elements off a body always shortens it (or leaves
// a body under 10 characters alone) and never yields more than the body held; an element
// made from any text reads back as that text; the numbers read as atol would.
#include <string>

#include "app/guilink/MessageHeader.h"
#include "app/guilink/MessageProcessor.h"
#include "platform/Numbers.h"
#include "tests/support/FuzzCheck.h"
#include "tests/support/TestEnvironment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestEnvironment env;  // the registry ParseJob reads its bump settings from
  const std::string text(reinterpret_cast<const char*>(data), size);
  const MessageHeader header = MessageHeader::Parse(text);
  ORVIX_FUZZ_CHECK(header.shortText.size() <= 32 && header.longText.size() <= 64);
  ORVIX_FUZZ_CHECK(header.peerAddress.empty());

  std::string body = text.size() > MessageHeader::kLength ? text.substr(MessageHeader::kLength) : std::string();
  int taken = 0;
  while (!body.empty() && taken < 64) {
    const size_t before = body.size();
    const std::string element = MessageProcessor::PopElement(body);
    if (before < 10) {
      ORVIX_FUZZ_CHECK(body.size() == before && element.empty());
      break;
    }
    ORVIX_FUZZ_CHECK(body.size() < before && element.size() <= before - 9);
    const std::string made = MessageProcessor::MakeTextElement(element);
    std::string again = made + ";";
    ORVIX_FUZZ_CHECK(MessageProcessor::PopElement(again) == element);
    ORVIX_FUZZ_CHECK(MessageProcessor::ReadNumber(element) == platform::WinAtol(element));
    if (taken == 0) {
      const EXPOSUREJOBSTRUCT job = MessageProcessor::ParseJob(element, std::string(), 0);
      ORVIX_FUZZ_CHECK(job.GetFileName().size() <= element.size());
    }
    ++taken;
  }
  (void)MessageProcessor::FirstElementText(text);
  (void)MessageProcessor::FirstElementValue(text);
  int32_t x = 0, y = 0;
  MessageProcessor::ParsePosition(text, x, y);
  return 0;
}
