// StripViewerPeer: the raw far end of the strip viewer link for tests: a UDP socket on a
// free loopback port that receives the sender's datagrams byte for byte and sends
// hand-made datagrams to a receiver, so neither side is checked by the other's code.
// Records are split by the version nibble of each header (15 bytes for versions 0 and
// 1, 27 for version 2). For tests only (header-only, not part of any library).
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>
#include "platform/Socket.h"

class StripViewerPeer {
 public:
  using Bytes = std::vector<uint8_t>;

  StripViewerPeer() : socket_(platform::UdpSocket::Open("127.0.0.1", 0)) {
    if (!socket_) throw std::runtime_error("StripViewerPeer: no UDP socket");
  }

  uint16_t Port() const { return socket_->Port(); }

  // The next datagram, or an empty one after timeoutMs.
  Bytes Receive(int64_t timeoutMs = 5000) {
    Bytes buffer(65536);
    const int64_t n = socket_->ReceiveFrom(buffer.data(), buffer.size(), timeoutMs);
    if (n < 0) return {};
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  // The records of count, over as many datagrams as they come in; fewer after timeoutMs.
  std::vector<Bytes> ReceiveRecords(size_t count, int64_t timeoutMs = 5000) {
    std::vector<Bytes> records;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (records.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      for (Bytes& record : Split(Receive(left.count()))) records.push_back(std::move(record));
    }
    return records;
  }

  static std::vector<Bytes> Split(const Bytes& datagram) {
    std::vector<Bytes> records;
    size_t offset = 0;
    while (offset < datagram.size()) {
      const size_t size = (datagram[offset] >> 4) <= 1 ? 15 : 27;
      if (offset + size > datagram.size()) break;
      records.emplace_back(datagram.begin() + static_cast<std::ptrdiff_t>(offset),
                           datagram.begin() + static_cast<std::ptrdiff_t>(offset + size));
      offset += size;
    }
    return records;
  }

  bool SendTo(uint16_t port, const Bytes& datagram) {
    return socket_->SendTo("127.0.0.1", port, datagram.data(), datagram.size());
  }

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
};
