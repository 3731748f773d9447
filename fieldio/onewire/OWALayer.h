// OWALayer: the 1-Wire access functions of the sensor network controller: numeric result
// codes over the 1-Wire driver (OneWireKit) for opening the serial adapter, finding
// devices of a family, switching DS2409 couplers, setting up and reading DS2450 A/D
// converters and converting and reading DS1822 thermometers. Ports are handles 0 to 15.
//
// Nothing here throws or reports: every failure is a result code (OWAGetErrorText gives
// its text); the caller turns them into reports. Every function taking a handle returns
// OWA_HANDLE_OUT_OF_RANGE for a handle outside 0..15 before anything else.
//
// Threads: no lock of its own; the caller serialises all calls (the controller's bus lock).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include "fieldio/onewire/OneWireKit.h"

class OWALayer {
 public:
  enum Result : int32_t {
    OWA_SUCCESS = 0,
    OWA_COULD_NOT_OPEN_BUS = 1,
    OWA_HANDLE_OUT_OF_RANGE = 2,
    OWA_TOO_MANY_DEVICES = 3,
    OWA_WRONG_DEVICE_TYPE = 4,
    OWA_UNKNOWN_SWITCHTYPE = 5,
    OWA_2409_COMMUNICATION_ERROR = 6,
    OWA_MAX_PORTNUM_EXCEEDED = 7,
    OWA_SIZE_OF_HANDLE_EXCEEDED = 8,
    OWA_NO_OPEN_BUS = 9,
    OWA_SETUP_2450_FAILED = 10,
    OWA_AToD_CONVERSION_FAILED = 11,
    OWA_AToD_READ_OUT_FAILED = 12,
    OWA_ALREADY_INITIALIZED = 13,
    OWA_NOT_INITIALIZED = 14,
    OWA_ALL_PORTS_IN_USE = 15,
    OWA_HANDLE_UNUSED = 16,
    OWA_ILLEGAL_HANDLE = 17,
    OWA_DATALINK_ERROR = 18,
    OWA_1822_READ_OUT_FAILED = 19,
    OWA_ILLEGAL_ERRORCODE = 20,
  };

  static constexpr int32_t kPorts = 16;
  static constexpr int64_t kConversionWaitMs = 1000;

  // A null adapter: no port ever opens.
  explicit OWALayer(std::shared_ptr<OneWireAdapterInterface> adapter);
  OWALayer(const OWALayer&) = delete;
  OWALayer& operator=(const OWALayer&) = delete;

  // 13 when already initialised (callers take it as success); else clears the port
  // slots and sets the flag: 0.
  int32_t OWAInit();
  // 14 before OWAInit. Takes the lowest free slot (none: 15) as the handle and acquires
  // the adapter on portName ("com3"); when that fails the slot is free again: 1.
  int32_t OWAOpenBus(const std::string& portName, int32_t& handle);
  // 16 for a free slot; otherwise frees it and releases the port: 0.
  int32_t OWACloseBus(int32_t handle);
  // Nothing to do: 0.
  int32_t OWADestruct();
  // Searches the connected segment for devices of the family and writes at most
  // `count` ids (and no more than roms holds); count becomes the number written. 0.
  int32_t OWAGetTypeDevices(int32_t handle, std::span<OneWireRom> roms, uint8_t family,
                            int32_t& count);
  // Coupler command 0 (all lines off), 1 (main line on), 2 (smart-on main), 3 (status),
  // with a bus reset first. 4 when the ROM is not a DS2409's, 5 for another command, 6
  // when the coupler fails. info: 0, then the second byte of the coupler's reply.
  int32_t OWASwitch2409(const OneWireRom& rom, int32_t command, int32_t handle, uint8_t& info);
  // Fills the converter's control block (16 bytes, memory 8 to 23) with the two flags
  // (outputs on, 5.12 V range) and writes it to the converter. 10 on failure.
  int32_t OWASetupADC2450(int32_t handle, const OneWireRom& rom, int32_t first, int32_t second,
                          std::span<uint8_t, 16> control);
  // Converts all four channels (11 on failure) and reads them in volts (12 on failure;
  // the outputs are then untouched).
  int32_t OWAConvertAndRead2450(int32_t handle, const OneWireRom& rom,
                                std::span<const uint8_t, 16> control, std::span<float, 4> volts);
  // Converts every thermometer of the segment at once (reset, skip ROM, convert, strong
  // pull-up for the conversion wait, normal level; a failure of these: 18), then reads
  // each by its ROM. A thermometer that cannot be read keeps its output and is counted
  // in `failed`; 19 when any failed, else 0. roms and temperatures hold count entries.
  // The conversion wait is alertable: a thread asked to end leaves it (ThreadExit).
  int32_t OWAConvertAndRead1822(int32_t handle, int32_t count, std::span<const OneWireRom> roms,
                                std::span<float> temperatures, int32_t& failed);
  // The text of a result code; a code outside 0..20 gives 20 and leaves text.
  static int32_t OWAGetErrorText(int32_t code, std::string& text);
  // The newest driver error number, taken off the driver's stack (0 when none).
  int32_t OWAGetLastKitError();
  // The driver's text for 0..104; another number gives 20 and leaves text.
  static int32_t OWAGetKitErrorText(int32_t kitError, std::string& text);

  // The wait of a thermometer conversion (1000 ms); tests shorten it.
  void SetConversionWaitMs(int64_t ms) { conversionWaitMs_ = ms; }

 private:
  static bool HandleInRange(int32_t handle) { return handle >= 0 && handle < kPorts; }

  OneWireKit kit_;
  bool initialized_ = false;
  std::array<bool, kPorts> inUse_{};
  int64_t conversionWaitMs_ = kConversionWaitMs;
};
