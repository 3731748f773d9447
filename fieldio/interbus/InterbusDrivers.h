// The two controller drivers under the Interbus master, one per controller generation,
// written from what the master relies on:
//
// - Generation3Driver: the generation-3 controller's device file, commanded with 16-bit
//   words written to it and answered with words read from it, plus the controller
//   maker's process-data functions ReadDTI and WriteDTI on that device.
// - Generation4Driver: the generation-4 DDI driver library ("ibddiwnt.dll"): nodes opened
//   by name, process data through the data node, mailbox messages through the message
//   node, and the diagnostic state word.
//
// The master does all byte handling of command words, images and mailbox messages; a
// driver only moves bytes and checks that what it hands back fits the caller's buffer.
// InterbusDrivers says how a master gets its driver; OverSocket gives the drivers that
// talk to a controller (or its simulation) over the Unix socket channel of
// InterbusSocketDrivers.h.
//
// Threads: a driver may be called from several threads at once; each call is one
// complete exchange with the controller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class Generation3Driver {
 public:
  Generation3Driver() = default;
  virtual ~Generation3Driver() = default;
  Generation3Driver(const Generation3Driver&) = delete;
  Generation3Driver& operator=(const Generation3Driver&) = delete;

  // Opens the device file for reading and writing, exclusively, only when it exists.
  // False when it does not exist, is in use or cannot be reached; error (may be null)
  // then receives the system error code of the failure (ENOENT, EBUSY, ...).
  virtual bool Open(const std::string& deviceName, uint32_t* error = nullptr) = 0;
  // Closes the device; nothing when it is not open.
  virtual void Close() = 0;
  // Writes the bytes, waited to completion; false on failure.
  virtual bool Write(const uint8_t* data, size_t size) = 0;
  // Waits at most timeoutMs (real time) until the device has something to read. True
  // when it has (or failed: the following Read tells). The wait is alertable: an exit
  // request of the calling thread ends it with platform::ThreadExit.
  virtual bool WaitReadable(int64_t timeoutMs) = 0;
  // Reads, without waiting, what the device delivers next: returns its full length in
  // bytes, of which at most capacity were stored; 0 when nothing is there; -1 on failure.
  virtual int64_t Read(uint8_t* buffer, size_t capacity) = 0;
  // ReadDTI / WriteDTI: size bytes of process data; count receives the bytes moved (never
  // more than size). False when the call failed.
  virtual bool ReadDTI(uint8_t* data, uint16_t size, uint16_t* count) = 0;
  virtual bool WriteDTI(const uint8_t* data, uint16_t size, uint16_t* count) = 0;
};

class Generation4Driver {
 public:
  // Results of the driver functions (0 is success).
  static constexpr uint32_t kOk = 0x0000;
  static constexpr uint32_t kInvalidHandle = 0x0081;
  static constexpr uint32_t kUnknownNode = 0x0082;
  static constexpr uint32_t kAccessMode = 0x0083;
  static constexpr uint32_t kRange = 0x0084;
  static constexpr uint32_t kTooLong = 0x0085;
  static constexpr uint32_t kNotSupported = 0x0086;
  static constexpr uint32_t kBadRequest = 0x0087;
  static constexpr uint32_t kNoMessage = 0x0099;       // the mailbox holds no message
  static constexpr uint32_t kChannelFailed = 0xFFFF;   // the driver lost its controller

  Generation4Driver() = default;
  virtual ~Generation4Driver() = default;
  Generation4Driver(const Generation4Driver&) = delete;
  Generation4Driver& operator=(const Generation4Driver&) = delete;

  // Whether the library exports the function ("DDI_DevOpenNode", ..., "GetIBSDiagnostic").
  virtual bool Provides(std::string_view function) const = 0;
  // DDI_DevOpenNode / DDI_DevCloseNode.
  virtual uint32_t DevOpenNode(const std::string& name, int accessMode, int32_t* node) = 0;
  virtual uint32_t DevCloseNode(int32_t node) = 0;
  // DDI_DTI_WriteData / DDI_DTI_ReadData: length bytes at byte address of the image.
  virtual uint32_t DtiWriteData(int32_t node, const uint8_t* data, uint16_t length, uint16_t address) = 0;
  virtual uint32_t DtiReadData(int32_t node, uint8_t* data, uint16_t length, uint16_t address) = 0;
  // DDI_MXI_SndMessage: one message of length bytes.
  virtual uint32_t MxiSndMessage(int32_t node, const uint8_t* message, uint16_t length) = 0;
  // DDI_MXI_RcvMessage: the next message into buffer (capacity bytes); length receives
  // its size. kNoMessage when none waits, kTooLong (nothing stored) when it does not fit.
  virtual uint32_t MxiRcvMessage(int32_t node, uint8_t* buffer, uint16_t capacity, uint16_t* length) = 0;
  // GetIBSDiagnostic: the controller's diagnostic state word.
  virtual uint32_t GetIBSDiagnostic(int32_t node, uint16_t* state) = 0;
};

struct InterbusDrivers {
  // A new, closed generation-3 device; null when none can be made.
  std::function<std::unique_ptr<Generation3Driver>()> generation3;
  // Loads the generation-4 driver library of that name; null when it cannot be loaded.
  std::function<std::unique_ptr<Generation4Driver>(const std::string& libraryName)> generation4;

  // Drivers over the controller channel at socketPath.
  static InterbusDrivers OverSocket(const std::string& socketPath);
  // The channel of this machine's controller: "interbus.sock" in ORVIX_RUN_DIR
  // (default /run/orvix).
  static std::string DefaultSocketPath();
};
