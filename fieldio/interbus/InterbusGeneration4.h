// InterbusGeneration4: the master on a generation-4 controller through its DDI driver
// library "ibddiwnt.dll": process data through the data node "IBBxNy_D", services as
// mailbox messages through the message node "IBBxNy_M" (x and y: the fourth and sixth
// character of the device name).
//
// Construction: the address offsets "Adress Input Offset" / "Adress Output Offset"
// under "IO-Config\" (0 when missing); a name of 5 characters or fewer is Error 2; the
// library (Error 16 "ibddiwnt.dll"), its functions (Error 17 naming the missing one),
// both nodes with access mode 3 (Error 18); the mailbox is drained. With reset: alarm
// stop 0x1303 (60 s, Error 9), 0x0760 (Error 10), create configuration 0x0710 (1)
// (Error 11) and the zero output image. Always: start data transfer 0x0701; a negative
// confirmation is accepted only with the parameters 0x0A02, 0x0080 (the bus runs
// already), anything else is Error 12. Then the inputs are read once. Every failure
// closes both nodes and frees the library before it is thrown.
//
// Mailbox messages that do not decode (a count the bytes cannot hold, a message too long
// for the buffer) are refused with a WARNING 2029 and never copied; the waits go on.
// Waits sleep 10 ms between empty polls. The PCP connection state (the last initiated
// communication reference) belongs to this master, so a new master initiates again.
#pragma once
#include <memory>
#include <string>

#include "fieldio/interbus/Interbus.h"
#include "fieldio/interbus/InterbusDrivers.h"

class InterbusGeneration4 final : public Interbus {
 public:
  static constexpr char kLibraryName[] = "ibddiwnt.dll";
  static constexpr int kAccessMode = 3;
  static constexpr int64_t kPollPauseMs = 10;

  InterbusGeneration4(const std::string& deviceName, bool reset, const InterbusDrivers& drivers);
  ~InterbusGeneration4() override;

  int Generation() const override { return 4; }
  int AlarmStop() override;
  bool WriteOutputs() override;
  bool ReadInputs() override;
  int CreateConfiguration() override;
  int StartDataTransfer() override;
  int StopDataTransfer() override;
  uint16_t GetDiagnosticStatus(uint16_t& out) override;
  bool GetDiagnosticInfo(IBMessage& record) override;
  uint16_t ReadInputWord(int32_t address) override;
  bool WriteOutputWord(int32_t address, uint16_t value) override;
  int32_t PcpInitiateRequest(int32_t communicationReference) override;
  int32_t PcpInitiateConfirmation(int32_t communicationReference, int32_t timeoutMs) override;
  int32_t PcpLoadCrlRequest(int32_t communicationReference, int32_t value, int32_t index) override;
  int32_t PcpLoadCrlConfirmation(int32_t timeoutMs) override;
  int32_t SendMessage(const IBMessage& message) override;
  int32_t WaitConfirmation(int32_t timeoutMs) override;
  int32_t SendServiceMessage(const IBMessage& message) override;
  int32_t ReceiveMessage(int32_t timeoutMs, IBMessage& message) override;
  // Initiates the PCP connection to communicationReference unless it was the last one
  // initiated: request and confirmation (1000 ms); a failure throws Error 11.
  bool EnsurePcpConnection(int32_t communicationReference) override;

  const std::string& DataNodeName() const { return dataNodeName_; }
  const std::string& MailboxNodeName() const { return mailboxNodeName_; }

 private:
  enum class Poll { Message, Empty, Refused, Failed };

  void CloseController() override;
  void Open(bool reset);
  int32_t Send(const IBMessage& message);
  // One message from the mailbox.
  Poll ReceiveOne(IBMessage& out);
  // Receives until accept(message) holds (0, message in out) or the time is up
  // (kMailboxTimeout); messages that do not hold are dropped.
  template <class Accept>
  int32_t WaitFor(int64_t timeoutMs, bool alertable, IBMessage& out, Accept accept);
  int32_t WaitForCode(uint16_t code, int64_t timeoutMs, IBMessage& out);
  void Drain();
  // Send and wait for the confirmation; 0 positive, 1 negative, else the send's or the
  // wait's result.
  int32_t Service(const IBMessage& request, int64_t timeoutMs, IBMessage* confirmation);

  std::string dataNodeName_;
  std::string mailboxNodeName_;
  std::unique_ptr<Generation4Driver> library_;
  bool diagnosticProvided_ = false;
  // Set once by the constructor, taken back by Close; the library lives with the object.
  std::atomic<int32_t> mailboxNode_{-1};
  std::atomic<int32_t> dataNode_{-1};
  int32_t lastInitiated_ = -1;  // under the PCP lock
};
