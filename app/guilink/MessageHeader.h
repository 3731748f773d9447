// MessageHeader: the parsed 169-character header at the front of every GUI message.
//
// Positions (from 0) of the received text, each field followed by ";":
//   0-8 (not read), 9-40 shortText, 42-105 longText, 107-122 msgID, 124-131 code,
//   133-140 head, 142-149 spare, 151-158 version, 160-167 elementCount.
// Numbers are read from the field's first character like atol (leading blanks, sign,
// digits up to the first other character; none give 0), so right- and left-aligned
// fields read alike. Texts are taken as they stand with leading white space removed.
// A field that starts beyond the end of a short text reads as 0 or empty.
//
// A plain record, copied by value. peerAddress is not part of the text: the GUI link
// fills it with the address of the connection the message came from.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct MessageHeader {
  static constexpr size_t kLength = 169;

  std::string shortText;  // up to 32 characters; carried along, not interpreted
  int32_t msgID = 0;      // echoed; a command repeating the previous id is refused
  int32_t code = 0;       // below 5000 a user command, from 5000 up a query
  int32_t head = 0;       // 0 first head, 1 second, 9999 both
  std::string longText;   // up to 64 characters: the GUI's computer name
  int32_t spare = 0;      // parsed, not used
  int32_t version = 0;    // the GUI's protocol level, echoed in every reply
  int32_t elementCount = 0;
  std::string peerAddress;  // the connection's peer (empty when not known)

  // Fills a header from the first 169 characters of text (peerAddress stays empty).
  static MessageHeader Parse(std::string_view text);
};
