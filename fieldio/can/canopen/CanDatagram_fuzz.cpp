// Fuzz entry: datagrams of the CAN socket bus. Only well-formed datagrams decode; what
// decodes is a valid frame (join and leave carry none) and encodes back to the same
// datagram, up to the data bytes beyond its length, which the encoder zeroes.
#include <cstring>

#include "fieldio/can/canopen/CanDatagram.h"
#include "tests/support/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<candgram::Datagram> d = candgram::Decode(data, size);
  if (!d) return 0;
  ORVIX_FUZZ_CHECK(size == candgram::kSize);
  ORVIX_FUZZ_CHECK(std::memcmp(data, "OCAN", 4) == 0 && data[4] == candgram::kVersion);
  ORVIX_FUZZ_CHECK(d->frame.Valid());
  if (d->kind != candgram::Kind::Frame) {
    ORVIX_FUZZ_CHECK(d->frame.id == 0 && d->frame.dlc == 0);
  }
  const auto encoded = candgram::Encode(d->kind, d->frame);
  ORVIX_FUZZ_CHECK(std::memcmp(encoded.data(), data, 11 + (d->frame.rtr ? 0 : d->frame.dlc)) == 0);
  const std::optional<candgram::Datagram> again = candgram::Decode(encoded.data(), encoded.size());
  ORVIX_FUZZ_CHECK(again && again->kind == d->kind && again->frame == d->frame);
  return 0;
}
