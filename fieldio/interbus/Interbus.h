// Interbus: the master of the machine's Interbus ring, one per process. It keeps two
// process images of 96 bytes (48 words: inputs and outputs), exchanges them with the
// controller on demand, maps configured word addresses to image words, and offers the
// controller's services: alarm stop, configuration, start and stop of data transfer,
// diagnostics, and the mailbox services of the PCP channels (EcoDrive03, IBComPort).
// Two controller generations implement it: InterbusGeneration3 (device file and command
// words) and InterbusGeneration4 (DDI driver with data and mailbox nodes). The IO engine
// gets the master from InterbusFactory.
//
// Lifetime: at most one master is open at a time (a second one throws Error 20). Close
// (and the virtual destructor) closes the controller's device, nodes and library and
// frees the slot, so a new master can be opened while the old object is still held.
//
// Threads: any thread may use an open master. The access lock serialises every image
// access with the transfers, so a module's read-modify-write of the output image and
// the transfer that sends it are one step (AccessLock lets a module hold it across
// both). Mailbox exchanges are serialised by the process-wide PCP lock (PCPModule).
// Time-outs and pauses run on the program clock (platform::GetClock) so tests can step
// them; waits block or sleep between polls.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "fieldio/interbus/IBMessage.h"

// Which image a word address lies in. Dummy: a signal below the address offset, bound
// to a word of its own that the bus never sees.
enum class IBImage : uint8_t { None, Input, Output, Dummy };

struct IBWordAddress {
  IBImage image = IBImage::None;
  int32_t word = 0;  // index in the image for Input and Output
  bool operator==(const IBWordAddress&) const = default;
};

class Interbus {
 public:
  static constexpr int32_t kWords = 48;
  static constexpr size_t kImageBytes = 96;
  // Direction bit 0 of GetWordAddress.
  static constexpr int kOutput = 0;
  static constexpr int kInput = 1;
  // The mailbox waits' time-out result.
  static constexpr int32_t kMailboxTimeout = static_cast<int32_t>(0xE007009Bu);
  // The base's answer of the PCP services where a generation has no mailbox.
  static constexpr int32_t kNoMailbox = -1;
  // Diagnostic state bits.
  static constexpr uint16_t kRunBit = 0x0020;
  static constexpr uint16_t kActiveBit = 0x0040;
  static constexpr uint16_t kErrorBits = 0x001E;

  virtual ~Interbus();
  Interbus(const Interbus&) = delete;
  Interbus& operator=(const Interbus&) = delete;

  // 3 or 4.
  virtual int Generation() const = 0;

  // The controller's services, in slot order.
  virtual int AlarmStop() = 0;
  // Sends the output image (96 bytes); false when the controller refused.
  virtual bool WriteOutputs() = 0;
  // Fetches 96 bytes into the input image; false (image unchanged) on failure.
  virtual bool ReadInputs() = 0;
  virtual int CreateConfiguration() = 0;
  virtual int StartDataTransfer() = 0;
  virtual int StopDataTransfer() = 0;
  // Writes the diagnostic state word to out and returns it (0 when unknown).
  virtual uint16_t GetDiagnosticStatus(uint16_t& out) = 0;
  // The list of faulty modules; false when not available.
  virtual bool GetDiagnosticInfo(IBMessage& record) = 0;
  virtual uint16_t ReadInputWord(int32_t address) = 0;
  virtual bool WriteOutputWord(int32_t address, uint16_t value) = 0;
  // PCP services. A generation without a mailbox sends nothing and answers failure
  // (kNoMailbox, or kMailboxTimeout for the waits); EnsurePcpConnection answers true.
  virtual int32_t PcpInitiateRequest(int32_t communicationReference);
  virtual int32_t PcpInitiateConfirmation(int32_t communicationReference, int32_t timeoutMs);
  virtual int32_t PcpLoadCrlRequest(int32_t communicationReference, int32_t value, int32_t index);
  virtual int32_t PcpLoadCrlConfirmation(int32_t timeoutMs);
  virtual int32_t SendMessage(const IBMessage& message);
  // 0 positive, 1 time-out.
  virtual int32_t WaitConfirmation(int32_t timeoutMs);
  virtual int32_t SendServiceMessage(const IBMessage& message);
  // 0 received (message filled), kMailboxTimeout.
  virtual int32_t ReceiveMessage(int32_t timeoutMs, IBMessage& message);
  virtual bool EnsurePcpConnection(int32_t communicationReference);

  // When open and not held: reads the inputs (Error 3 FATAL thrown on failure) and
  // returns 1; 0 when skipped.
  int UpdateInputs();
  // When open and not held: writes the outputs (Error 4 FATAL thrown on failure).
  void UpdateOutputs();

  // The word of a signal of width words at address, direction kInput or kOutput:
  // - with a master and address + width <= 48: the image word address - offset; below
  //   the offset a WARNING 5 (input) or 6 (output) "... Adress Offset higher than
  //   signal address.Signal will be ignored" and a Dummy word;
  // - with a master and address + width > 48 (or a negative width): Error 5 / 6 FATAL
  //   thrown;
  // - without a master: None for width <= 48, else Error 5 / 6 thrown.
  static IBWordAddress GetWordAddress(const Interbus* master, int32_t address, int32_t width, int direction);
  // The same without reports or throws.
  enum class Location { Bound, BelowOffset, Beyond, NoMaster };
  static Location LocateWord(const Interbus* master, int32_t address, int32_t width, int direction,
                             IBWordAddress& out);

  // While held the transfer wrappers do nothing (IOEngine::SetDigitals).
  void SetHold(bool hold) { hold_.store(hold); }
  bool GetHold() const { return hold_.load(); }
  bool IsOpened() const { return opened_.load(); }
  int32_t InputOffset() const { return inputOffset_; }
  int32_t OutputOffset() const { return outputOffset_; }

  // Image bytes; indexes outside the image read 0 and write nothing.
  uint8_t InputByte(size_t index) const;
  uint8_t OutputByte(size_t index) const;
  void SetOutputByte(size_t index, uint8_t value);
  void ModifyOutputByte(size_t index, uint8_t mask, bool on);
  void ZeroOutputs();
  std::array<uint8_t, kImageBytes> InputImage() const;
  std::array<uint8_t, kImageBytes> OutputImage() const;
  // Held by modules across a read-modify-write and its transfer (recursive).
  std::recursive_mutex& AccessLock() const { return accessLock_; }

  // Closes the controller connection (device, nodes, library) and frees the one-master
  // slot; the object stays as a closed master whose transfers do nothing. Idempotent.
  void Close();
  bool IsClosed() const;

  // The program clock in milliseconds, and a pause by it (alertable pauses run queued
  // calls and throw platform::ThreadExit on an exit request).
  static int64_t NowMs();
  static void Pause(int64_t ms, bool alertable);

 protected:
  // Takes the one-master slot (Error 20 FATAL when a master is open) and checks the
  // name (longer than 9 characters: Error 2 FATAL).
  explicit Interbus(const std::string& deviceName);
  // Closes what the generation opened; called once, by Close.
  virtual void CloseController() = 0;
  void SetOpened(bool opened) { opened_.store(opened); }
  // Copies a whole image under the access lock.
  void StoreInputs(const uint8_t* data);

  mutable std::recursive_mutex accessLock_;
  std::array<uint8_t, kImageBytes> outputImage_{};
  std::array<uint8_t, kImageBytes> inputImage_{};
  int32_t inputOffset_ = 0;
  int32_t outputOffset_ = 0;

 private:
  class Slot {
   public:
    Slot();  // Error 20 when taken
    ~Slot() { Release(); }
    void Release();

   private:
    bool held_ = true;
  };

  std::atomic<bool> hold_{false};
  std::atomic<bool> opened_{false};
  std::atomic<bool> closed_{false};
  Slot slot_;
};
