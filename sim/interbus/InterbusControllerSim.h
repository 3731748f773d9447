// InterbusControllerSim: a simulated Interbus controller board with its ring, the peer
// of the master's drivers in tests and on the demo machine. It listens on a Unix
// SOCK_SEQPACKET socket and speaks the driver channel of InterbusSimWire.h in both
// generations:
//
// Generation 3 (device file): command words, each answered by one reply word:
//   0x004A alarm stop -> 0x00D8 (bus stopped)      0x004C create configuration -> 0x004C
//   0x004E -> 0x00E2                                0x0023 -> 0x00CA
//   0x0001 start data transfer -> 0x0088 (runs)     0x0002 stop data transfer -> 0x004A
// and the process data through ReadDTI / WriteDTI of the whole 96-byte image.
//
// Generation 4 (DDI): the data node "IBB<board>N<node>_D" reads and writes the image at
// a byte address; the mailbox node "IBB<board>N<node>_M" takes requests and queues
// their confirmations (the request's code with bit 15 set):
//   0x1303 alarm stop -> 0x9303 ()                0x0760 -> 0x8760 (0)
//   0x0710 create configuration (1) -> 0x8710 (0) 0x0702 stop data transfer -> 0x8702 (0)
//   0x0701 start data transfer -> 0x8701 (0); on a running bus (0x0A02, 0x0080); on a
//          bus without configuration (0x0A51, 0)
//   0x0316 diagnostic list -> 0x8316 (0, 0, 0, entries, error id, module address, ...),
//          or (0, 0, 0x0BDF) while the list is not available
//   0x0264, 0x008B, 0x0081, 0x0082: the PCP services, answered by the device with that
//          communication reference (SimPcpDevice); for an unknown one the result word
//          is 0x0601
// The diagnostic state word has RUN 0x20 while data transfer runs, ACTIVE 0x40 once a
// configuration exists, and the injected error bits (0x1E).
//
// The ring: the input image is what the devices and tests put there, the output image
// what the master last sent. Hosted devices (servo drives, EcoDrives, serial terminals)
// see every output change and fill their input words before every input read.
//
// Every request is recorded (command words, mailbox requests, image transfers) so tests
// can check what the master sent and in which order; faults can be injected per request.
//
// Threads: one service thread serves the listener and every connection. All public
// operations are thread-safe and may be called while the master talks to the board.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Event.h"
#include "platform/UnixSocket.h"
#include "sim/interbus/InterbusSimWire.h"
#include "sim/interbus/SimEcoDrive.h"
#include "sim/interbus/SimPcpTerminal.h"
#include "sim/interbus/SimServoDrive.h"

namespace interbus_sim {

class InterbusControllerSim {
 public:
  struct Options {
    std::string socketPath;                  // where to listen (an old socket file is replaced)
    std::string generation3Device = "\\IBS";  // the device file's name
    char board = '1';                         // node names IBB<board>N<node>_D / _M
    char node = '0';
  };

  struct Message {
    uint16_t code = 0;
    std::vector<uint16_t> parameters;
    bool operator==(const Message&) const = default;
  };

  // Listens and starts the service thread; null when the socket cannot be made
  // (why in *error).
  static std::unique_ptr<InterbusControllerSim> Start(const Options& options, std::string* error = nullptr);
  ~InterbusControllerSim();
  InterbusControllerSim(const InterbusControllerSim&) = delete;
  InterbusControllerSim& operator=(const InterbusControllerSim&) = delete;

  const std::string& SocketPath() const { return options_.socketPath; }
  std::string DataNodeName() const;
  std::string MailboxNodeName() const;

  // The input image as the ring delivers it; words are big-endian (byte 2w high).
  void SetInputByte(int index, uint8_t value);
  void SetInputBit(int index, int bit, bool on);
  void SetInputWord(int word, uint16_t value);
  uint8_t InputByte(int index) const;
  // The output image as the master last sent it.
  uint8_t OutputByte(int index) const;
  uint16_t OutputWord(int word) const;
  std::array<uint8_t, kImageBytes> Outputs() const;

  // Hosted devices; the controller keeps them for its life.
  std::shared_ptr<SimServoDrive> AddServoDrive(int nodeIn, int nodeOut);
  std::shared_ptr<SimEcoDrive> AddEcoDrive(int communicationReference);
  std::shared_ptr<SimPcpTerminal> AddPcpTerminal(int communicationReference, int nodeIn, int nodeOut);
  // Any other device on the ring (a plant behind input and output modules), after the
  // ones added before it.
  void AddDevice(std::shared_ptr<SimBusDevice> device);

  // Hosted devices by their address: a servo drive by its input word, an EcoDrive or a
  // terminal by its communication reference; null when there is none.
  std::shared_ptr<SimServoDrive> ServoDrive(int nodeIn) const;
  std::shared_ptr<SimEcoDrive> EcoDrive(int communicationReference) const;
  std::shared_ptr<SimPcpTerminal> PcpTerminal(int communicationReference) const;
  // A lost device: its PCP services are refused as for an unknown one until it is back.
  void SetDeviceLost(int communicationReference, bool lost);

  // Records.
  std::vector<uint16_t> Generation3Commands() const;
  std::vector<Message> MailboxRequests() const;
  // Requests with one code.
  std::vector<Message> MailboxRequests(uint16_t code) const;
  uint64_t InputReads() const;
  uint64_t OutputWrites() const;
  std::vector<std::string> OpenedNodes() const;
  // DDI nodes open at this moment.
  int OpenNodeCount() const;
  // Whether a client holds the generation-3 device.
  bool DeviceOpen() const;
  // Connections open at this moment (hello done or not).
  int ConnectionCount() const;
  void ClearRecords();

  // Bus state.
  bool Running() const;
  bool Configured() const;
  void SetRunning(bool running);
  void SetConfigured(bool configured);
  void SetErrorBits(uint16_t bits);
  void SetBusFaults(std::vector<std::pair<uint16_t, uint16_t>> faults);
  void SetDiagnosticListUnavailable(bool unavailable);

  // Faults. The confirmation of requestCode carries these parameters instead (sticky).
  void SetConfirmation(uint16_t requestCode, std::vector<uint16_t> parameters);
  void ClearConfirmation(uint16_t requestCode);
  // No confirmation at all for requestCode.
  void SetSilent(uint16_t requestCode, bool silent);
  // No reply word for a generation-3 command.
  void SetGeneration3Silent(uint16_t command, bool silent);
  // Raw bytes delivered as the next device record / the next mailbox message.
  void InjectGeneration3Record(std::vector<uint8_t> bytes);
  void InjectMailboxRecord(std::vector<uint8_t> bytes);
  // Answers image transfers with this count instead of the real one (-1: normal); a
  // read then also carries that many bytes.
  void SetTransferCount(int count);
  // Refuses every data node transfer with a driver error (generation 4) or status 5
  // (generation 3).
  void SetTransferFailure(bool fail);

 private:
  struct Connection;

  explicit InterbusControllerSim(const Options& options);
  void Serve();
  void HandleRecord(Connection& connection, const uint8_t* data, size_t size);
  void HandleHello(Connection& connection, const std::string& hello);
  void HandleCommandWord(Connection& connection, const uint8_t* data, size_t size);
  void HandleDti(Connection& connection, const uint8_t* data, size_t size);
  void HandleDdi(Connection& connection, const uint8_t* data, size_t size);
  void HandleMailbox(const uint8_t* data, size_t size);
  void Confirm(uint16_t requestCode, std::vector<uint16_t> parameters);
  std::vector<uint16_t> DiagnosticList() const;
  std::shared_ptr<SimPcpDevice> PcpDevice(int cr) const;
  void CloseConnection(Connection& connection);
  void RefreshInputs();
  void OutputsChanged();
  uint16_t StateWord() const;
  static void Send(platform::UnixSocket& socket, const std::vector<uint8_t>& record);

  Options options_;
  std::unique_ptr<platform::UnixSocket> listener_;
  platform::Event wake_{platform::Event::Reset::Manual};  // set to end the service thread
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::array<uint8_t, kImageBytes> inputs_{};
  std::array<uint8_t, kImageBytes> outputs_{};
  std::vector<std::shared_ptr<SimBusDevice>> devices_;
  std::map<int, std::shared_ptr<SimPcpDevice>> pcpDevices_;
  std::map<int, std::shared_ptr<SimServoDrive>> servos_;
  std::map<int, std::shared_ptr<SimEcoDrive>> ecoDrives_;
  std::map<int, std::shared_ptr<SimPcpTerminal>> terminals_;
  std::set<int> lostDevices_;
  bool running_ = false;
  bool configured_ = false;
  uint16_t errorBits_ = 0;
  std::vector<std::pair<uint16_t, uint16_t>> busFaults_;
  bool diagnosticUnavailable_ = false;
  std::map<uint16_t, std::vector<uint16_t>> confirmations_;
  std::set<uint16_t> silent_;
  std::set<uint16_t> generation3Silent_;
  std::vector<std::vector<uint8_t>> injectedDeviceRecords_;
  std::vector<std::vector<uint8_t>> mailbox_;  // queued messages, as bytes
  int transferCount_ = -1;
  bool transferFailure_ = false;
  bool deviceOpen_ = false;
  uint32_t nextNode_ = 1;
  std::map<uint32_t, bool> nodes_;  // handle -> is the mailbox node
  std::vector<uint16_t> generation3Commands_;
  std::vector<Message> mailboxRequests_;
  std::vector<std::string> openedNodes_;
  uint64_t inputReads_ = 0;
  uint64_t outputWrites_ = 0;
};

}  // namespace interbus_sim
