#include "app/guilink/MessageHeader.h"

#include "platform/Numbers.h"

namespace {

int32_t NumberAt(std::string_view text, size_t position) {
  if (position >= text.size()) return 0;
  return platform::WinAtol(text.substr(position));
}

std::string TextAt(std::string_view text, size_t position, size_t width) {
  if (position >= text.size()) return {};
  std::string_view field = text.substr(position, width);
  const size_t first = field.find_first_not_of(" \t\r\n\v\f");
  return first == std::string_view::npos ? std::string() : std::string(field.substr(first));
}

}  // namespace

MessageHeader MessageHeader::Parse(std::string_view text) {
  MessageHeader header;
  header.shortText = TextAt(text, 9, 32);
  header.longText = TextAt(text, 42, 64);
  header.msgID = NumberAt(text, 107);
  header.code = NumberAt(text, 124);
  header.head = NumberAt(text, 133);
  header.spare = NumberAt(text, 142);
  header.version = NumberAt(text, 151);
  header.elementCount = NumberAt(text, 160);
  return header;
}
