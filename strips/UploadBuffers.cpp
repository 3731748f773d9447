#include "strips/UploadBuffers.h"

#include <cstring>
#include <new>

#include "app/Error.h"

void InstructionBufferStruct::Allocate(uint32_t n) {
  Free();
  if (n > kMaxEntries) throw Error(3814, "InstructionBufferStruct", Error::FATAL);
  try {
    entries = std::make_unique<InstructionEntry[]>(n);
  } catch (const std::bad_alloc&) {
    throw Error(3814, "InstructionBufferStruct", Error::FATAL);
  }
  count = n;
}

void InstructionBufferStruct::Free() {
  entries.reset();
  count = 0;
}

void ImageBufferStruct::Allocate(int32_t len, platform::DrivePacer& pacer) {
  Free();
  for (int attempt = 0; attempt < kTries; ++attempt) {
    try {
      // A negative length is a failed attempt like any other; new[] would take it as huge.
      if (len < 0) throw std::bad_array_new_length();
      data.reset(new uint8_t[static_cast<size_t>(len)]());
      size = len;
      return;
    } catch (const std::bad_alloc&) {
      Error(3814, "catch in 'ImageBufferStruct'", Error::DEBUG);
    }
    pacer.SleepMs(kRetryMs);
  }
  throw Error(3814, "ImageBufferStruct", Error::FATAL);
}

void ImageBufferStruct::Free() {
  data.reset();
  size = 0;
}

void ImageBufferStruct::Clear() {
  if (data && size > 0) std::memset(data.get(), 0, static_cast<size_t>(size));
}
