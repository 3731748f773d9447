// IOptivaneInterface: the camera assistant as the camera manager uses it, and the records
// the manager hands to it. An assistant library is built against this header with the
// project's compiler and exports
//
//   extern "C" IOptivaneInterface* CreateOptivaneInstance();
//
// which gives an object holding no reference yet (the caller adds one). The object frees
// itself at its last Release. The records are plain, fixed-layout structs: their byte
// offsets are part of the contract with the library.
//
// An assistant object is used by one thread at a time (the manager's command threads
// before a camera exposure, then the camera thread).
#pragma once
#include <cstddef>
#include <cstdint>
#include "app/MachineRecords.h"

// The parameters of one camera exposure step. The meaning of the fields is the
// assistant's; the names give the byte offsets.
struct CameraExposureParameters {
  int32_t int0 = 0;
  int32_t int4 = 5150;
  double double8 = 7.0;
  int32_t int16 = 100;
  int32_t int20 = 5000;
  int32_t int24 = 0;
  int32_t int28 = 0;
  double double32 = 0.0;
  double double40 = 0.0;
  int32_t int48 = 0;
  int32_t int52 = 0;
  int32_t int56 = 0;
  int32_t int60 = 100;
  int32_t int64 = 5000;
  int32_t int68 = 0;
  int32_t int72 = 0;
  int32_t int76 = 0;
  int32_t int80 = 0;
  int32_t int84 = 0;
  double double88 = 0.0;
  int32_t int96 = 0;
  int32_t int100 = 0;
  int32_t int104 = 0;
  int32_t int108 = 0;
  int32_t int112 = 0;
  int32_t int116 = 0;
  double double120 = 0.0;
};
static_assert(sizeof(CameraExposureParameters) == 128);
static_assert(offsetof(CameraExposureParameters, int4) == 4);
static_assert(offsetof(CameraExposureParameters, double8) == 8);
static_assert(offsetof(CameraExposureParameters, int16) == 16);
static_assert(offsetof(CameraExposureParameters, int20) == 20);
static_assert(offsetof(CameraExposureParameters, int28) == 28);
static_assert(offsetof(CameraExposureParameters, double40) == 40);
static_assert(offsetof(CameraExposureParameters, int56) == 56);
static_assert(offsetof(CameraExposureParameters, int60) == 60);
static_assert(offsetof(CameraExposureParameters, int64) == 64);
static_assert(offsetof(CameraExposureParameters, int84) == 84);
static_assert(offsetof(CameraExposureParameters, double88) == 88);
static_assert(offsetof(CameraExposureParameters, int104) == 104);
static_assert(offsetof(CameraExposureParameters, int116) == 116);
static_assert(offsetof(CameraExposureParameters, double120) == 120);

// A camera command as the assistant reads it; all zero when fresh.
struct CameraCommandRecord {
  static constexpr size_t kTextSize = 260;  // NUL included

  // How value was chosen: from text 2, from text 4, or from text 8.
  enum ValueKind : int32_t { kValueFromText2 = 0, kValueFromText4 = 1, kValueFromText8 = 2 };

  int32_t commandId = 0;
  int32_t int4 = 0;
  int32_t int8 = 0;
  int32_t int12 = 0;
  double double16 = 0.0;
  int32_t int24 = 0;
  int32_t int28 = 0;
  char text[kTextSize] = {};  // text 10
  int32_t text1 = 0;
  int32_t text3 = 0;
  int32_t text7 = 0;
  int32_t text5 = 0;  // set with kind 1 only
  int32_t valueKind = kValueFromText2;
  int32_t text11 = 0;
  int32_t int316 = 0;
  double value = 0.0;
  bool text6 = false;
};
static_assert(sizeof(CameraCommandRecord) >= 332);
static_assert(offsetof(CameraCommandRecord, double16) == 16);
static_assert(offsetof(CameraCommandRecord, text) == 32);
static_assert(offsetof(CameraCommandRecord, text1) == 292);
static_assert(offsetof(CameraCommandRecord, text3) == 296);
static_assert(offsetof(CameraCommandRecord, text7) == 300);
static_assert(offsetof(CameraCommandRecord, text5) == 304);
static_assert(offsetof(CameraCommandRecord, valueKind) == 308);
static_assert(offsetof(CameraCommandRecord, text11) == 312);
static_assert(offsetof(CameraCommandRecord, value) == 320);
static_assert(offsetof(CameraCommandRecord, text6) == 328);

class IOptivaneInterface {
 public:
  virtual int32_t GetVersion() = 0;
  // A NUL-terminated text that lives as long as the object.
  virtual const char* GetName() = 0;
  virtual void AddRef() = 0;
  // Frees the object when the last reference goes.
  virtual void Release() = 0;
  // False when there is no macro; macro is filled otherwise.
  virtual bool GetFirstMacro(CAMERA_MACRO& macro) = 0;
  // False after the last macro.
  virtual bool GetNextMacro(CAMERA_MACRO& macro) = 0;
  // Prepares the camera for an exposure on a head; false when it cannot.
  virtual bool InitCamera(int32_t camera, int32_t head) = 0;
  // True lets the caller go on with the second step.
  virtual bool ExposeFirstStep(CameraExposureParameters& parameters, CameraCommandRecord& command) = 0;
  // Any value; the caller does not act on it.
  virtual int32_t ExposeSecondStep(CameraExposureParameters& parameters, CameraCommandRecord& command,
                                   CameraExposureParameters& result) = 0;

 protected:
  // Objects go through Release, never through delete by the caller.
  ~IOptivaneInterface() = default;
};

// The library's one export.
inline constexpr const char kCreateOptivaneInstanceName[] = "CreateOptivaneInstance";
using CreateOptivaneInstanceFunction = IOptivaneInterface* (*)();
