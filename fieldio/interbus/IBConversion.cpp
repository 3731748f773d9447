/*
 * Turns a signal's module width and bit number into a byte offset and mask, and reaches bytes
 * through a place in the process image. IBPlace checks each offset with Holds before touching the
 * image or its own dummy bytes, so an offset out of range reads 0 and a write to it does nothing.
 * SelectBit picks the input or output layout, which differ, and throws when the bit cannot be
 * placed.
 */
#include "fieldio/interbus/IBConversion.h"

#include "app/Error.h"
#include "app/IOConfigRecords.h"

// --- IBPlace ------------------------------------------------------------------------------------

bool IBPlace::Holds(int32_t offset) const {
  if (offset < 0) return false;
  switch (address_.image) {
    case IBImage::Input:
    case IBImage::Output:
      // Word 3 with offset 1 is image byte 7. The 64-bit sum keeps a large word number from
      // overflowing before the comparison.
      return 2 * static_cast<int64_t>(address_.word) + offset < static_cast<int64_t>(Interbus::kImageBytes);
    case IBImage::Dummy:
      return offset < kDummyBytes;
    case IBImage::None:
      return false;
  }
  return false;
}

size_t IBPlace::ImageIndex(int32_t offset) const {
  return 2 * static_cast<size_t>(address_.word) + static_cast<size_t>(offset);
}

uint8_t IBPlace::Read(const Interbus* master, int32_t offset) const {
  if (!Holds(offset)) return 0;
  switch (address_.image) {
    case IBImage::Input:
      return master != nullptr ? master->InputByte(ImageIndex(offset)) : 0;
    case IBImage::Output:
      return master != nullptr ? master->OutputByte(ImageIndex(offset)) : 0;
    case IBImage::Dummy:
      return dummy_[static_cast<size_t>(offset)].load();
    case IBImage::None:
      break;
  }
  return 0;
}

void IBPlace::Write(Interbus* master, int32_t offset, uint8_t value) {
  if (!Holds(offset)) return;
  if (address_.image == IBImage::Dummy)
    dummy_[static_cast<size_t>(offset)].store(value);
  else if (address_.image == IBImage::Output && master != nullptr)
    master->SetOutputByte(ImageIndex(offset), value);
}

void IBPlace::Modify(Interbus* master, int32_t offset, uint8_t mask, bool on) {
  if (!Holds(offset)) return;
  if (address_.image == IBImage::Dummy) {
    // The bit changes in one atomic step, so changes to other bits of the byte from another thread
    // are not lost, as they could be with Read and then Write.
    std::atomic<uint8_t>& byte = dummy_[static_cast<size_t>(offset)];
    if (on)
      byte.fetch_or(mask);
    else
      byte.fetch_and(static_cast<uint8_t>(~mask));
  } else if (address_.image == IBImage::Output && master != nullptr) {
    master->ModifyOutputByte(ImageIndex(offset), mask, on);
  }
}

int32_t IBPlace::AsInteger() const {
  switch (address_.image) {
    case IBImage::Input:
    case IBImage::Output:
      return address_.word;
    case IBImage::Dummy:
      return -1;
    case IBImage::None:
      break;
  }
  return -2;
}

// --- IBConversion ---------------------------------------------------------------------------------

IBConversion::IBConversion(InterbusRef master, int32_t node, int direction, float scale, float base,
                           int32_t cutBottomBits)
    : master_(std::move(master)),
      word_(Interbus::GetWordAddress(master_.Get().get(), node, 1, direction)),
      scale_(scale == 0.0f ? 1.0f : scale),
      base_(base),
      cutBottomBits_(cutBottomBits) {}

bool IBConversion::SelectInputBit(int32_t width, int32_t bit, IBBitSelection& out) {
  if (bit < 1) return false;
  const int32_t k = bit - 1;
  // Bytes run backwards in these widths: bit 10 of a 4-byte module gives k = 9, byte 4 - 1 - 1 = 2
  // and mask 0x02.
  if (width == 3 || width == 4) {
    if (k >= 8 * width) return false;
    out = {width - 1 - k / 8, static_cast<uint8_t>(1u << (k % 8))};
    return true;
  }
  // Bits repeat after 16. Bit 9 gives m = 8: byte 0 with width 2, byte 1 with the other widths
  // left here, mask 0x01 in both.
  const int32_t m = k % 16;
  if (width == 2)
    out = {m < 8 ? 1 : 0, static_cast<uint8_t>(1u << (m % 8))};
  else
    out = {m < 8 ? 0 : 1, static_cast<uint8_t>(1u << (m % 8))};
  return true;
}

bool IBConversion::SelectOutputBit(int32_t width, int32_t bit, IBBitSelection& out) {
  if (bit < 1) return false;
  const int32_t k = bit - 1;
  if (width == 2) {
    const int32_t m = k % 16;
    out = {m < 8 ? 1 : 0, static_cast<uint8_t>(1u << (m % 8))};
    return true;
  }
  // Only byte 0 is used, and widths other than 1 swap its two halves: bit 1 gives mask 0x10 and
  // bit 5 gives 0x01.
  const int32_t m = k % 8;
  if (width == 1)
    out = {0, static_cast<uint8_t>(1u << m)};
  else
    out = {0, static_cast<uint8_t>(1u << (m < 4 ? m + 4 : m - 4))};
  return true;
}

IBBitSelection IBConversion::SelectBit(const IBSIGNALCONFIG& signal, bool input) const {
  IBBitSelection selection;
  const bool selected = input ? SelectInputBit(signal.moduleByteCount, signal.bit, selection)
                              : SelectOutputBit(signal.moduleByteCount, signal.bit, selection);
  // Fails for a bit below 1, or for an input bit beyond a 3- or 4-byte module, such as bit 25 of 3
  // bytes.
  if (!selected)
    throw Error(Error::FATAL, 203, -1, "%s%s%s: Bit %d", signal.path.c_str(),
                signal.path.empty() || signal.path.back() == '\\' ? "" : "\\", signal.name.c_str(),
                static_cast<int>(signal.bit));
  // A wide module near the end of the image: its byte must not lie past the image.
  if (word_.Bound() && !word_.Holds(selection.byteOffset))
    throw Error(Error::FATAL, input ? 5 : 6, -1, "%s: Node %d Bit %d lies beyond the process image",
                signal.name.c_str(), static_cast<int>(signal.node), static_cast<int>(signal.bit));
  return selection;
}
