// InterbusGeneration3: the master on a generation-3 controller, a device file commanded
// with 16-bit words (written high byte first, each answered by a reply word) and the
// process data through ReadDTI / WriteDTI.
//
// Construction opens the device and brings the bus up; with reset first: alarm stop
// after create configuration (0x004C, 0x004A -> 0x00D8, retried once: Error 9), 0x004E
// -> 0x00E2 (Error 10), 0x0023 -> 0x00CA (Error 11) and the zero output image; then
// always start data transfer (0x0001 -> 0x0088, up to 21 attempts: Error 12), and one
// read of the inputs. A device that cannot be opened is Error 8; every error closes the
// device before it is thrown. Generation 3 has no mailbox: diagnostics answer 0 / false
// and the PCP services fail.
//
// Threads: commands are serialised (one command and its reply at a time).
#pragma once
#include <memory>
#include <mutex>

#include "fieldio/interbus/Interbus.h"
#include "fieldio/interbus/InterbusDrivers.h"

class InterbusGeneration3 final : public Interbus {
 public:
  static constexpr size_t kReceiveBuffer = 512;

  InterbusGeneration3(const std::string& deviceName, bool reset, const InterbusDrivers& drivers);
  ~InterbusGeneration3() override;

  int Generation() const override { return 3; }
  // 0x004A, reply 0x00D8 within 1000 ms: 1 when it came, 0 when not.
  int AlarmStop() override;
  bool WriteOutputs() override;
  bool ReadInputs() override;
  // 0x004C (reply 0x004C), 0x0001 (0x0088), 0x0002 (0x004A): each waits 1000 ms and
  // returns 0.
  int CreateConfiguration() override;
  int StartDataTransfer() override;
  int StopDataTransfer() override;
  uint16_t GetDiagnosticStatus(uint16_t& out) override;
  bool GetDiagnosticInfo(IBMessage& record) override;
  // The image word at the address (inputs refreshed first; Error 3), 0 outside it.
  uint16_t ReadInputWord(int32_t address) override;
  // Sets the image word and sends the outputs; false outside the image.
  bool WriteOutputWord(int32_t address, uint16_t value) override;

 private:
  void CloseController() override;
  // Writes a command word; failure throws Error 13.
  void Command(uint16_t word);
  // Reads reply words until one equals expected (true) or the time is up (false);
  // more than 512 bytes in a reply throw Error 14, a failed read Error 15.
  bool WaitReply(uint16_t expected, int64_t timeoutMs);
  bool CommandAndWait(uint16_t word, int64_t pauseMs, uint16_t reply, int64_t timeoutMs);
  void Open(const std::string& deviceName, bool reset);

  std::unique_ptr<Generation3Driver> device_;
  std::recursive_mutex commandLock_;
};
