// IBConversion: the common part of every Interbus module (digital inputs and outputs,
// PT 100 inputs, analog records): the master it reaches through an InterbusRef, the
// place of its word in the master's images and the analog conversion values. IBPlace is
// that place: a word (or a block of words) of the input or output image, a word of its
// own for a signal below the address offset (so an ignored signal never touches a real
// module's bits), or nothing when there was no master to bind to (the module then
// neither reads nor writes any image).
//
// Bit selection (bytes counted from the word's first byte 2w, bits b from 1):
//   input, width 2:   the 16-bit value of bytes 2w (high) and 2w+1, bit (b-1) mod 16
//   input, width 3/4: the 24/32-bit value of bytes 2w (high) .. 2w+2/2w+3, bit b-1
//   input, other:     byte 2w bit b-1 for b <= 8, byte 2w+1 bit b-9 up to 16 ((b-1) mod 16)
//   output, width 1:  byte 2w, bit (b-1) mod 8
//   output, width 2:  as the input of width 2
//   output, other:    byte 2w, bit (b-1) mod 8 with the nibbles exchanged
// A bit outside what the width holds (b < 1, or beyond 24/32 bits) selects nothing.
//
// Threads: image bytes are reached under the master's access lock; the dummy word is
// atomic. A module may be used from any thread.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "app/IOConfigRecords.h"
#include "fieldio/interbus/InterbusFactory.h"

struct IBBitSelection {
  int32_t byteOffset = 0;  // from the word's first byte
  uint8_t mask = 0;
  bool operator==(const IBBitSelection&) const = default;
};

class IBPlace {
 public:
  static constexpr int32_t kDummyBytes = 8;

  IBPlace() = default;
  explicit IBPlace(IBWordAddress address) : address_(address) {}
  IBPlace(const IBPlace&) = delete;
  IBPlace& operator=(const IBPlace&) = delete;

  const IBWordAddress& Address() const { return address_; }
  bool Bound() const { return address_.image != IBImage::None; }
  // Whether the byte at offset lies inside the place's image (or dummy word).
  bool Holds(int32_t offset) const;
  // The byte at offset; 0 when unbound or outside.
  uint8_t Read(const Interbus* master, int32_t offset) const;
  // Writes output bytes (and the dummy word); input places and unbound ones ignore it.
  void Write(Interbus* master, int32_t offset, uint8_t value);
  void Modify(Interbus* master, int32_t offset, uint8_t mask, bool on);
  // The place for reports: the word index, -1 for the dummy word, -2 for none.
  int32_t AsInteger() const;

 private:
  size_t ImageIndex(int32_t offset) const;

  IBWordAddress address_;
  std::array<std::atomic<uint8_t>, kDummyBytes> dummy_{};
};

class IBConversion {
 public:
  static constexpr int32_t kKind = 1;

  // Binds the word at node (width 1) in the given direction (Interbus::kInput or
  // kOutput) through Interbus::GetWordAddress, with its reports and errors. A scale of
  // 0 is taken as 1.
  IBConversion(InterbusRef master, int32_t node, int direction, float scale, float base, int32_t cutBottomBits);
  IBConversion(const IBConversion&) = delete;
  IBConversion& operator=(const IBConversion&) = delete;

  // The selection tables above; false (out untouched) when the bit selects nothing.
  static bool SelectInputBit(int32_t moduleByteCount, int32_t bit, IBBitSelection& out);
  static bool SelectOutputBit(int32_t moduleByteCount, int32_t bit, IBBitSelection& out);

  const IBPlace& Word() const { return word_; }
  int32_t Kind() const { return kind_; }
  float Scale() const { return scale_; }
  float Base() const { return base_; }
  int32_t CutBottomBits() const { return cutBottomBits_; }

 protected:
  ~IBConversion() = default;
  // The bit of a signal: Error 203 FATAL naming the signal when the bit selects nothing,
  // Error 5 / 6 FATAL when its byte lies beyond the image.
  IBBitSelection SelectBit(const IBSIGNALCONFIG& signal, bool input) const;

  const int32_t kind_ = kKind;
  InterbusRef master_;
  IBPlace word_;
  float scale_;
  float base_;
  int32_t twelveBit_ = 0;
  int32_t cutBottomBits_;
};
