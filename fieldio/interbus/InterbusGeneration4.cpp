/*
 * Runs the controller through a driver library loaded at construction, with process data and
 * services on two separate nodes. Cyclic data moves whole images between the base class's buffers
 * and the data node, while single words are written straight to the bus. A service encodes a
 * message, sends it to the mailbox node and polls until the matching confirmation arrives,
 * dropping what does not match. Request and wait share the PCP lock, so another thread that uses
 * it cannot take the answer; the output image has its own accessLock_. A failure during
 * construction runs through a guard that closes what was opened.
 */
#include "fieldio/interbus/InterbusGeneration4.h"

#include <cstring>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/interbus/PCPModule.h"

namespace {

constexpr char kIOConfigKey[] = "Software\\Corvane\\Halvane\\IO-Config\\";
constexpr const char* kFunctions[] = {"DDI_DevOpenNode",    "DDI_DevCloseNode",   "DDI_DTI_WriteData",
                                      "DDI_DTI_ReadData",   "DDI_MXI_SndMessage", "DDI_MXI_RcvMessage",
                                      "DDI_DTI_ReadWriteData"};
// Bounds Drain so that a controller which keeps sending cannot hold it, and the PCP lock with it,
// for ever. Refused messages count towards the limit too.
constexpr int kMaxDrain = 1024;

}  // namespace

InterbusGeneration4::InterbusGeneration4(const std::string& deviceName, bool reset,
                                         const InterbusDrivers& drivers)
    : Interbus(deviceName) {
  RegistryAccess registry;
  uint32_t offset = 0;
  if (registry.ReadDword(kIOConfigKey, "Adress Input Offset", offset, true))
    inputOffset_ = static_cast<int32_t>(offset);
  offset = 0;
  if (registry.ReadDword(kIOConfigKey, "Adress Output Offset", offset, true))
    outputOffset_ = static_cast<int32_t>(offset);
  // Characters 3 and 5 are indexed just below, so six are the least that will do: "IBS1N0" gives
  // "IBB1N0_D" and "IBB1N0_M".
  if (deviceName.size() <= 5) throw Error(2, deviceName, Error::FATAL);
  dataNodeName_ = std::string("IBB") + deviceName[3] + "N" + deviceName[5] + "_D";
  mailboxNodeName_ = std::string("IBB") + deviceName[3] + "N" + deviceName[5] + "_M";

  if (drivers.generation4) library_ = drivers.generation4(kLibraryName);
  if (!library_) throw Error(16, kLibraryName, Error::FATAL);
  for (const char* function : kFunctions) {
    if (!library_->Provides(function)) {
      library_.reset();
      throw Error(17, function, Error::FATAL);
    }
  }
  diagnosticProvided_ = library_->Provides("GetIBSDiagnostic");

  // From here every failure closes the nodes and frees the library first.
  struct Guard {
    InterbusGeneration4* self;
    bool done = false;
    // A constructor that throws never gets its own destructor run, so this does the closing.
    // CloseController needs library_, hence the reset after it.
    ~Guard() {
      if (done) return;
      self->CloseController();
      self->library_.reset();
    }
  } guard{this};
  int32_t node = -1;
  if (library_->DevOpenNode(dataNodeName_, kAccessMode, &node) != Generation4Driver::kOk)
    throw Error(18, dataNodeName_, Error::FATAL);
  // Stored before the mailbox node is tried, so that a failure there still lets the guard close
  // this one.
  dataNode_ = node;
  node = -1;
  if (library_->DevOpenNode(mailboxNodeName_, kAccessMode, &node) != Generation4Driver::kOk)
    throw Error(18, mailboxNodeName_, Error::FATAL);
  mailboxNode_ = node;
  Open(reset);
  guard.done = true;
}

InterbusGeneration4::~InterbusGeneration4() { Close(); }

void InterbusGeneration4::Open(bool reset) {
  // An old confirmation left in the mailbox could carry the same code as one awaited below and be
  // taken for its answer.
  Drain();
  IBMessage confirmation;
  if (reset) {
    {
      std::lock_guard lock(accessLock_);
      outputImage_.fill(0);
      inputImage_.fill(0);
    }
    if (Service(IBMessage(0x1303, {}), 60000, nullptr) != 0) throw Error(9, "", Error::FATAL);
    if (Service(IBMessage(0x0760, {}), 2000, nullptr) != 0) throw Error(10, "", Error::FATAL);
    if (Service(IBMessage(0x0710, {1}), 2000, nullptr) != 0) throw Error(11, "", Error::FATAL);
    if (!WriteOutputs()) throw Error(4, "", Error::FATAL);
  }
  // Unlike the requests above this one keeps its confirmation, because a result of 1 alone does
  // not tell a running bus from a real refusal.
  const int32_t started = Service(IBMessage(0x0701, {}), 2000, &confirmation);
  // A negative confirmation of these two words says the bus is running already.
  if (started != 0 && !(started == 1 && confirmation.Parameter(0) == 0x0A02 && confirmation.Parameter(1) == 0x0080))
    throw Error(12, started == 1 ? confirmation.Describe() : std::string(), Error::FATAL);
  Pause(100, false);
  SetOpened(true);
  UpdateInputs();
}

void InterbusGeneration4::CloseController() {
  // The library itself stays loaded until the master is destroyed: other threads may
  // still hold this master, and a call on a closed node just fails.
  if (!library_) return;
  // Taking the node out by exchange lets just one caller close it when two threads close at once;
  // a later call finds -1 and does nothing.
  const int32_t mailbox = mailboxNode_.exchange(-1);
  if (mailbox >= 0) library_->DevCloseNode(mailbox);
  const int32_t data = dataNode_.exchange(-1);
  if (data >= 0) library_->DevCloseNode(data);
}

// --- the mailbox --------------------------------------------------------------------------------

int32_t InterbusGeneration4::Send(const IBMessage& message) {
  if (!library_) return static_cast<int32_t>(Generation4Driver::kChannelFailed);
  const std::vector<uint8_t> bytes = message.Encode();
  return static_cast<int32_t>(
      library_->MxiSndMessage(mailboxNode_, bytes.data(), static_cast<uint16_t>(bytes.size())));
}

InterbusGeneration4::Poll InterbusGeneration4::ReceiveOne(IBMessage& out) {
  if (!library_) return Poll::Failed;
  uint8_t buffer[IBMessage::kMaxBytes];
  uint16_t length = 0;
  const uint32_t result = library_->MxiRcvMessage(mailboxNode_, buffer, sizeof buffer, &length);
  if (result == Generation4Driver::kNoMessage) return Poll::Empty;
  if (result == Generation4Driver::kTooLong) {
    Error(2029, "Interbus: a mailbox message longer than its buffer was refused", Error::WARNING);
    return Poll::Refused;
  }
  if (result != Generation4Driver::kOk) return Poll::Failed;
  if (length > sizeof buffer || !IBMessage::Decode(buffer, length, out)) {
    Error(Error::WARNING, 2029, -1, "Interbus: a mailbox message of %u bytes whose count does not fit was refused",
          static_cast<unsigned>(length));
    return Poll::Refused;
  }
  return Poll::Message;
}

// The lock is held for the whole wait and is taken again here when callers hold it already, so it
// has to be recursive. The mailbox is polled before the clock is looked at: a timeout of 0 still
// takes a waiting message. Pauses are cut to the time left, so with 4 ms to go it sleeps 4 and not
// 10.
template <class Accept>
int32_t InterbusGeneration4::WaitFor(int64_t timeoutMs, bool alertable, IBMessage& out, Accept accept) {
  std::lock_guard lock(PCPModule::Lock());
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    IBMessage message;
    const Poll poll = ReceiveOne(message);
    if (poll == Poll::Message && accept(message)) {
      out = message;
      return 0;
    }
    if (poll == Poll::Failed) return kMailboxTimeout;  // the driver is gone; nothing will come
    if (poll != Poll::Empty) continue;                 // look at the next one at once
    const int64_t left = deadline - NowMs();
    if (left <= 0) return kMailboxTimeout;
    Pause(left < kPollPauseMs ? left : kPollPauseMs, alertable);
  }
}

int32_t InterbusGeneration4::WaitForCode(uint16_t code, int64_t timeoutMs, IBMessage& out) {
  return WaitFor(timeoutMs, false, out, [code](const IBMessage& m) { return m.code == code; });
}

void InterbusGeneration4::Drain() {
  std::lock_guard lock(PCPModule::Lock());
  IBMessage message;
  for (int i = 0; i < kMaxDrain; ++i) {
    const Poll poll = ReceiveOne(message);
    if (poll == Poll::Empty || poll == Poll::Failed) return;
  }
}

// The confirmation's code is the request's with the top bit set, so 0x0701 waits for 0x8701. On a
// timeout the caller's confirmation is still overwritten, with a default-constructed message, so
// its content counts only for results 0 and 1.
int32_t InterbusGeneration4::Service(const IBMessage& request, int64_t timeoutMs, IBMessage* confirmation) {
  std::lock_guard lock(PCPModule::Lock());
  const int32_t sent = Send(request);
  if (sent != 0) return sent;
  IBMessage received;
  const int32_t waited = WaitForCode(static_cast<uint16_t>(request.code | 0x8000), timeoutMs, received);
  if (confirmation != nullptr) *confirmation = received;
  if (waited != 0) return waited;
  return received.IsPositive() ? 0 : 1;
}

// --- services ----------------------------------------------------------------------------------

int InterbusGeneration4::AlarmStop() {
  // 0x9303 is 0x1303 with the top bit set. Its arrival alone gives 0, positive or not, whereas
  // generation 3 answers 1 for success.
  std::lock_guard lock(PCPModule::Lock());
  const int32_t sent = Send(IBMessage(0x1303, {}));
  if (sent != 0) return sent;
  IBMessage confirmation;
  return WaitForCode(0x9303, 1000, confirmation);
}

int InterbusGeneration4::CreateConfiguration() {
  std::lock_guard lock(PCPModule::Lock());
  Drain();
  const int32_t result = Service(IBMessage(0x0710, {1}), 2000, nullptr);
  if (result != 0) return result;
  // The configuration is followed by its own start, whose result is not passed on: 0 here speaks
  // for 0x0710 alone.
  StartDataTransfer();
  return 0;
}

int InterbusGeneration4::StartDataTransfer() {
  std::lock_guard lock(PCPModule::Lock());
  Drain();
  return Service(IBMessage(0x0701, {}), 2000, nullptr);
}

int InterbusGeneration4::StopDataTransfer() {
  std::lock_guard lock(PCPModule::Lock());
  Drain();
  return Service(IBMessage(0x0702, {0}), 2000, nullptr);
}

bool InterbusGeneration4::GetDiagnosticInfo(IBMessage& record) {
  std::lock_guard lock(PCPModule::Lock());
  int32_t result = Service(IBMessage(0x0316, {}), 2000, &record);
  // This value in the third parameter earns one more request after 500 ms, and the second answer
  // stands whatever it holds.
  if (result == 0 && record.Parameter(2) == 0x0BDF) {
    Pause(500, false);
    result = Service(IBMessage(0x0316, {}), 2000, &record);
  }
  return result == 0 && record.count > 2;
}

uint16_t InterbusGeneration4::GetDiagnosticStatus(uint16_t& out) {
  out = 0;
  uint16_t state = 0;
  if (library_ && diagnosticProvided_ && library_->GetIBSDiagnostic(dataNode_, &state) == Generation4Driver::kOk)
    out = state;
  return out;
}

// --- process data ------------------------------------------------------------------------------

bool InterbusGeneration4::ReadInputs() {
  // Read into a local buffer first, so a failed transfer leaves the input image as it was.
  uint8_t data[kImageBytes];
  if (!library_ || library_->DtiReadData(dataNode_, data, kImageBytes, 0) != Generation4Driver::kOk) return false;
  StoreInputs(data);
  return true;
}

bool InterbusGeneration4::WriteOutputs() {
  std::lock_guard lock(accessLock_);
  return library_ && library_->DtiWriteData(dataNode_, outputImage_.data(), kImageBytes, 0) == Generation4Driver::kOk;
}

uint16_t InterbusGeneration4::ReadInputWord(int32_t address) {
  if (address < inputOffset_) {
    Error(5, "Input Adress Offset higher than signal address.Signal will be ignored", Error::WARNING);
    return 0;
  }
  UpdateInputs();
  // Widened to 64 bits because a large address minus a negative offset would overflow 32. With
  // offset 10, address 12 is index 2, which is image bytes 4 and 5, high byte first.
  const int64_t index = static_cast<int64_t>(address) - inputOffset_;
  if (index >= kWords) return 0;
  const size_t at = 2 * static_cast<size_t>(index);
  return static_cast<uint16_t>((InputByte(at) << 8) | InputByte(at + 1));
}

bool InterbusGeneration4::WriteOutputWord(int32_t address, uint16_t value) {
  if (address < outputOffset_) {
    Error(6, "Output Adress Offset higher than signal address.Signal will be ignored", Error::WARNING);
    return false;
  }
  const int64_t index = static_cast<int64_t>(address) - outputOffset_;
  if (index >= kWords) return false;  // the driver would be asked past the image
  // Two bytes go to the bus at twice the index, address 2 with offset 0 being byte 4. The output
  // image is not touched, so the next WriteOutputs sends the image's word over this one.
  const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  std::lock_guard lock(accessLock_);
  return library_ && library_->DtiWriteData(dataNode_, bytes, 2, static_cast<uint16_t>(2 * index)) ==
                         Generation4Driver::kOk;
}

// --- PCP ---------------------------------------------------------------------------------------

int32_t InterbusGeneration4::PcpInitiateRequest(int32_t cr) {
  std::lock_guard lock(PCPModule::Lock());
  return Send(IBMessage(0x008B, {static_cast<uint16_t>(cr), 0}));
}

// The reference is not used: the first message with at least two parameters and a zero second one
// ends the wait. Holding the PCP lock from the request on, as EnsurePcpConnection does, keeps
// other waits from taking it.
int32_t InterbusGeneration4::PcpInitiateConfirmation(int32_t, int32_t timeoutMs) {
  IBMessage message;
  return WaitFor(timeoutMs, false, message, [](const IBMessage& m) { return m.count >= 2 && m.parameters[1] == 0; });
}

int32_t InterbusGeneration4::PcpLoadCrlRequest(int32_t cr, int32_t value, int32_t index) {
  std::lock_guard lock(PCPModule::Lock());
  return Send(IBMessage(0x0264, {static_cast<uint16_t>(index), 1, static_cast<uint16_t>(cr),
                                 static_cast<uint16_t>(value)}));
}

// Here the first parameter has to be zero, not the second as in the other PCP waits.
int32_t InterbusGeneration4::PcpLoadCrlConfirmation(int32_t timeoutMs) {
  IBMessage message;
  return WaitFor(timeoutMs, false, message, [](const IBMessage& m) { return m.count >= 1 && m.parameters[0] == 0; });
}

int32_t InterbusGeneration4::SendMessage(const IBMessage& message) {
  std::lock_guard lock(PCPModule::Lock());
  return Send(message);
}

int32_t InterbusGeneration4::SendServiceMessage(const IBMessage& message) {
  std::lock_guard lock(PCPModule::Lock());
  return Send(message);
}

int32_t InterbusGeneration4::WaitConfirmation(int32_t timeoutMs) {
  IBMessage message;
  const int32_t result =
      WaitFor(timeoutMs, false, message, [](const IBMessage& m) { return m.count >= 2 && m.parameters[1] == 0; });
  return result == 0 ? 0 : 1;
}

int32_t InterbusGeneration4::ReceiveMessage(int32_t timeoutMs, IBMessage& message) {
  return WaitFor(timeoutMs, true, message, [](const IBMessage& m) { return m.count >= 2 && m.parameters[1] == 0; });
}

bool InterbusGeneration4::EnsurePcpConnection(int32_t cr) {
  std::lock_guard lock(PCPModule::Lock());
  // Just the latest reference is remembered: asking for 2, 3 and 2 again initiates three times.
  if (cr == lastInitiated_) return true;
  int32_t result = PcpInitiateRequest(cr);
  if (result != 0)
    throw Error(Error::FATAL, 11, -1,
                "Interbus PCP function: \"InitiateRequest\" failed. \"PCP_InitiateRequest\" returns: %d for PCP%d. "
                "(Last PCP: PCP%d)",
                static_cast<int>(result), static_cast<int>(cr), static_cast<int>(lastInitiated_));
  result = PcpInitiateConfirmation(cr, 1000);
  if (result != 0)
    throw Error(Error::FATAL, 11, -1,
                "Interbus PCP function: \"InitiateRequest\" failed. \"PCP_InitiateConfirmation\" returns: %d for "
                "PCP%d. (Last PCP: PCP%d)",
                static_cast<int>(result), static_cast<int>(cr), static_cast<int>(lastInitiated_));
  // Set after the confirmation alone, so a failed attempt is repeated on the next call and the
  // error text can still name the reference before it.
  lastInitiated_ = cr;
  return true;
}
