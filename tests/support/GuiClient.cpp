#include "tests/support/GuiClient.h"

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/StringFormat.h"

namespace guiclient {

namespace {

std::string Field(const std::string& text, size_t width) {
  std::string field = text.substr(0, width);
  return std::string(width - field.size(), ' ') + field;  // right-aligned
}

// strtol-style parse of the leading number of a text (blanks, sign, digits).
long LeadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

}  // namespace

uint32_t Adler(const std::string& bytes) {
  uLong value = adler32(0L, Z_NULL, 0);
  value = adler32(value, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  return static_cast<uint32_t>(value);
}

std::string Element(const std::string& text) {
  return platform::StringPrintf("%8ld;", static_cast<long>(text.size())) + text + ";";
}

std::string Message::Text() const {
  std::string text = "        ;";  // the nine characters the server does not read
  text += Field(shortText, 32) + ";";
  text += Field(longText, 64) + ";";
  text += platform::StringPrintf("%16d;", msgID);
  text += platform::StringPrintf("%8d;", code);
  text += platform::StringPrintf("%8d;", head);
  text += platform::StringPrintf("%8d;", spare);
  text += platform::StringPrintf("%8d;", version);
  text += platform::StringPrintf("%8ld;", elementCount ? *elementCount : static_cast<long>(elements.size()));
  for (const std::string& e : elements) text += Element(e);
  return text;
}

std::string ChecksumText(int32_t value) { return platform::StringPrintf("%11d;", value); }

std::string FrameWith(const std::string& text, const std::string& headerChecksum12, Flag flag,
                      int32_t bodyChecksum, const std::string& terminator6) {
  const long length = 12 + static_cast<long>(text.size()) + 2 + 6;
  std::string frame = platform::StringPrintf("%8ld;", length);
  frame += headerChecksum12;
  frame += text;
  if (flag == Flag::Checksum) {
    frame += "j;";
    frame += ChecksumText(bodyChecksum);
  } else {
    frame += "n;";
  }
  frame += terminator6;
  return frame;
}

std::string Frame(const std::string& text, Flag flag) {
  const long length = 12 + static_cast<long>(text.size()) + 2 + 6;
  const std::string lengthField = platform::StringPrintf("%8ld;", length);
  return FrameWith(text, ChecksumText(static_cast<int32_t>(Adler(lengthField))), flag,
                   static_cast<int32_t>(Adler(text)), "KZ-EOT");
}

std::unique_ptr<Client> Client::Connect(uint16_t port, const std::string& address) {
  auto stream = platform::TcpStream::Connect(address, port, kTimeoutMs);
  if (!stream) return nullptr;
  stream->SetNoDelay(true);
  return std::unique_ptr<Client>(new Client(std::move(stream)));
}

bool Client::Send(const std::string& bytes) { return stream_->SendAll(bytes); }

bool Client::SendBytewise(const std::string& bytes) {
  for (char c : bytes) {
    if (!stream_->SendAll(&c, 1)) return false;
    // Gives the server a chance to read each byte alone; correctness does not depend on it.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool Client::Ready(size_t n, int64_t timeoutMs) {
  // Reads ahead in large pieces: a reply of many elements costs a few receives, not two
  // per element, so a benchmark measures the server rather than this client.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pending_.size() - taken_ < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    char buffer[64 * 1024];
    const int64_t got = stream_->Receive(buffer, sizeof buffer, left);
    if (got <= 0) return false;
    if (taken_ > 0) {
      pending_.erase(0, taken_);
      taken_ = 0;
    }
    pending_.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

std::string_view Client::Take(size_t n) {
  const std::string_view bytes = std::string_view(pending_).substr(taken_, n);
  taken_ += bytes.size();
  return bytes;
}

std::optional<std::string> Client::ReceiveExact(size_t n, int64_t timeoutMs) {
  if (!Ready(n, timeoutMs)) return std::nullopt;
  std::string bytes(Take(n));
  if (taken_ == pending_.size()) {
    pending_.clear();
    taken_ = 0;
  }
  return bytes;
}

bool Client::NothingWithin(int64_t waitMs) {
  if (pending_.size() > taken_) return false;
  char c;
  const int64_t n = stream_->Receive(&c, 1, waitMs);
  if (n > 0) pending_.push_back(c);
  return n == -2;
}

bool Client::ClosedWithin(int64_t timeoutMs) {
  pending_.clear();  // what came before the end counts for nothing here
  taken_ = 0;
  char buffer[256];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    const int64_t n = stream_->Receive(buffer, sizeof buffer, left);
    if (n == 0 || n == -1) return true;
    if (n == -2) return false;
  }
}

std::optional<Reply> Client::ReadReply(std::string* error, int64_t timeoutMs, Elements elements) {
  auto fail = [&](const std::string& why) -> std::optional<Reply> {
    if (error) *error = why;
    return std::nullopt;
  };
  Reply reply;
  auto head = ReceiveExact(9 + 12 + 5, timeoutMs);
  if (!head) return fail("no reply head");
  reply.raw = *head;
  const std::string lengthField = head->substr(0, 9);
  reply.length = static_cast<int32_t>(LeadingNumber(lengthField));
  reply.checksum = static_cast<uint32_t>(std::strtoll(head->substr(9, 12).c_str(), nullptr, 10));
  if (lengthField[8] != ';' || (*head)[20] != ';' || (*head)[25] != ';') return fail("bad field separators: " + *head);
  if (reply.checksum != Adler(lengthField)) return fail("length checksum mismatch: " + *head);
  const long headerLength = LeadingNumber(head->substr(21, 4));
  if (headerLength <= 0 || headerLength > 1000) return fail("bad header length: " + *head);
  auto line = ReceiveExact(static_cast<size_t>(headerLength), timeoutMs);
  if (!line) return fail("no header line");
  reply.raw += *line;
  reply.headerLine = *line;
  if (reply.length != 9 + 12 + 5 + headerLength + 8) return fail("length field does not count the head: " + reply.raw);

  // "%32s;%10i;%4i;%4i;%i;%4i;%4i;"
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i < line->size(); ++i) {
    if ((*line)[i] == ';') {
      fields.push_back(line->substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() != 7 || start != line->size()) return fail("header line has no 7 fields: " + *line);
  reply.versionText = fields[0].substr(fields[0].find_first_not_of(' ') == std::string::npos
                                           ? fields[0].size()
                                           : fields[0].find_first_not_of(' '));
  reply.msgID = static_cast<int32_t>(LeadingNumber(fields[1]));
  reply.code = static_cast<int32_t>(LeadingNumber(fields[2]));
  reply.head = static_cast<int32_t>(LeadingNumber(fields[3]));
  reply.zero = static_cast<int32_t>(LeadingNumber(fields[4]));
  reply.version = static_cast<int32_t>(LeadingNumber(fields[5]));
  reply.count = static_cast<int32_t>(LeadingNumber(fields[6]));
  if (reply.count < 0 || reply.count > 100000) return fail("bad element count");

  // Elements straight from the read-ahead buffer: one copy into raw, one into elements.
  const bool split = elements == Elements::Split;
  if (split) {
    reply.elements.reserve(static_cast<size_t>(reply.count));
    reply.raw.reserve(reply.raw.size() + (pending_.size() - taken_));
  }
  for (int32_t i = 0; i < reply.count; ++i) {
    if (!Ready(9, timeoutMs)) return fail("bad element length");
    const std::string_view size = Take(9);
    if (size[8] != ';') return fail("bad element length");
    if (split) reply.raw += size;
    const long n = LeadingNumber(std::string(size.substr(0, 8)));
    if (n < 0) return fail("negative element length");
    if (!Ready(static_cast<size_t>(n) + 1, timeoutMs)) return fail("bad element");
    const std::string_view text = Take(static_cast<size_t>(n) + 1);
    if (text.back() != ';') return fail("bad element");
    if (split) reply.raw += text;
    if (split) reply.elements.emplace_back(text.substr(0, static_cast<size_t>(n)));
    reply.size += size.size() + text.size();
  }
  auto trailer = ReceiveExact(8, timeoutMs);
  if (!trailer) return fail("no trailer");
  reply.raw += *trailer;
  if (*trailer != "n;KZ-EOT") return fail("bad trailer: " + *trailer);
  reply.size += head->size() + line->size() + trailer->size();
  return reply;
}

std::optional<Reply> Client::Request(const std::string& text, std::string* error, Elements elements) {
  if (!Send(Frame(text))) {
    if (error) *error = "send failed";
    return std::nullopt;
  }
  return ReadReply(error, kTimeoutMs, elements);
}

bool Client::Probe() {
  if (!Send("TEST-EOT*")) return false;
  auto answer = ReceiveExact(8);
  return answer && *answer == "okKZ-EOT";
}

}  // namespace guiclient
