// A simulated formatter board on one loopback address: the command (9000), data (9001) and
// message (9004) ports of the formatter LAN protocol, the serial gateway (9005 host to
// serial line, 9006 line to host), the internal trigger generator and, when a path is
// configured, the Unix control socket of SimControlServer.h. Tests run it in-process
// through this class; the program orvix-formatter-sim wraps it for the demo machine and
// for tests that want a real child process.
//
// Connections: each peer address (the host's source address) is one session of up to one
// command, one data and one message connection, accepted on any port in any order; a newer
// connection of a kind replaces the session's older one. A memory command waits up to
// dataConnectWaitMs for its session's data connection, else it is answered with status
// 0x80000003 and moves no data. Gateway connections are not paired: bytes from every 9005
// connection go to the line, line bytes go to every 9006 connection.
//
// Command connection: 20-byte frames, one after the other. A frame with a wrong magic
// closes the command connection (the board cannot find the next frame boundary) and the
// board says so on the message connections. Replies (frame plus text or list) go out in
// one send. The data phase follows the reply: for a write the board receives the bytes and
// answers with their count as a 4-byte word; for a read it sends the bytes and then reads
// the host's 4-byte count. A data phase that moves less than 64 KiB (or the rest) within
// dataTimeoutMs ends the data connection and says so in a board message. A refused
// transfer on a type-4 board ends the data connection too (its hosts do not look at the
// status and would send or wait for data anyway). A wrong read acknowledgement is reported
// as a board message. Board messages are text plus CR LF, one send each.
//
// Restart (command 3 with level 2 or 3, or Restart()): no reply, every connection (also
// the gateway's) is dropped, and for restartMs new connections are closed at once.
//
// Thread-safety: every public method may be called from any thread after Start() (the
// model through Board() as well). Start and Stop from one owner thread. Threads: one I/O
// thread (accepts, gateway, hang-ups), one per command connection, the trigger thread,
// and the control server's.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/formatter/FormatterBoardConfig.h"
#include "sim/formatter/FormatterBoardModel.h"
#include "sim/formatter/SerialGateway.h"
#include "sim/formatter/SimIo.h"
#include "sim/formatter/TriggerGenerator.h"

namespace sim {

class SimControlServer;

// Kinds of connection, usable as a bit set.
enum ConnectionKind : unsigned {
  kCommandConnection = 1,
  kDataConnection = 2,
  kMessageConnection = 4,
  kSerialInConnection = 8,
  kSerialOutConnection = 16,
  kLanConnections = 7,
  kAllConnections = 31,
};
// "command", "data", "message", "serial-in", "serial-out", "lan", "all".
bool ParseConnectionKinds(const std::string& name, unsigned* kinds);

struct FormatterSimStats {
  uint64_t frames = 0;            // command frames received
  uint64_t badFrames = 0;         // frames with a wrong magic
  uint64_t refusedTransfers = 0;
  uint64_t dataTimeouts = 0;
  uint64_t ackMismatches = 0;     // host acknowledgements that did not match
  uint64_t serialDropped = 0;     // host bytes the serial line could not take
  uint64_t restarts = 0;
};

class FormatterBoardSim {
 public:
  explicit FormatterBoardSim(FormatterSimConfig config);
  ~FormatterBoardSim();  // Stop()
  FormatterBoardSim(const FormatterBoardSim&) = delete;
  FormatterBoardSim& operator=(const FormatterBoardSim&) = delete;

  // Validates the configuration (loopback address only), opens the serial line, binds every
  // listener and the control socket and starts the threads. False with error when any of
  // it fails; then nothing is left open. REQUIRES: not started.
  bool Start(std::string* error);
  // Ends every connection and thread; idempotent.
  void Stop();

  const FormatterSimConfig& Config() const { return config_; }  // defaults filled by Start
  FormatterPorts BoundPorts() const { return bound_; }          // actual ports (port 0 configs)
  std::string SerialDevicePath() const;
  FormatterBoardModel& Board() { return *model_; }

  // Triggers. InjectTriggers processes them before it returns; the rate form queues them
  // (hz <= 0: as fast as the generator goes) and WaitTriggersDone waits for every pending
  // trigger, internal ones included.
  void InjectTriggers(uint32_t count);
  void InjectTriggersAtRate(uint32_t count, double hz);
  bool WaitTriggersDone(int timeoutMs);
  void StopInternalTriggers();
  uint32_t PendingInternalTriggers() const;

  // Board messages on every message connection. Returns the number of connections reached.
  size_t PushMessage(const std::string& text);        // adds CR LF
  size_t PushRawMessage(const std::string& bytes);    // as given

  // Faults.
  size_t DropConnections(unsigned kinds);              // returns the number closed
  void SetReplyDelay(int ms, int command = -1);        // -1: every command; 0 ms clears
  // The next count replies to command (-1: any) carry status instead of being carried out
  // (count 0: until cleared). Memory commands then move no data.
  void FailReplies(int command, uint32_t status, uint32_t count);
  void ClearFaults();                                  // delays and failures

  size_t ConnectionCount(unsigned kinds) const;
  // Waits until at least count connections of the kinds are open. False at the time-out.
  bool WaitConnections(unsigned kinds, size_t count, int timeoutMs) const;

  // Serial gateway.
  void SetSerialResponder(SerialGateway::Responder responder);  // must not call this object
  void AddSerialRule(std::string request, std::string reply);
  void ClearSerialResponder();
  size_t InjectSerial(const std::string& bytes);  // as if from the line; 9006 connections reached
  std::string TakeSerialSent();

  void Restart();
  FormatterSimStats Stats() const;

  // The command frames received (wrong magic included), oldest first: at most
  // kFrameRecordLimit, older ones are dropped. Lets a test check what a host sent.
  static constexpr size_t kFrameRecordLimit = 4096;
  std::vector<fmt::Frame> ReceivedFrames() const;
  void ClearReceivedFrames();

  // A control client asked the program to end (QUIT). The handler runs on a control thread.
  void SetQuitHandler(std::function<void()> handler);
  void RequestQuit();

 private:
  struct Conn;
  struct Session;
  using ConnPtr = std::shared_ptr<Conn>;
  struct Fault {
    int command = -1;
    uint32_t status = 0;
    uint32_t remaining = 0;  // 0: until cleared
  };

  void IoLoop();
  bool Accept(int listenFd, ConnectionKind kind);  // false: out of descriptors
  void CommandLoop(ConnPtr conn, std::shared_ptr<Session> session);
  bool HandleFrame(const ConnPtr& conn, const std::shared_ptr<Session>& session, const fmt::Frame& frame,
                   std::vector<uint8_t>& bounce);
  ConnPtr WaitDataConnection(const std::shared_ptr<Session>& session);
  void DataPhaseToBoard(const ConnPtr& data, const DataPhase& d, std::vector<uint8_t>& bounce);
  void DataPhaseFromBoard(const ConnPtr& data, const DataPhase& d, std::vector<uint8_t>& bounce);
  void EndDataConnection(const std::shared_ptr<Session>& session, const ConnPtr& data);
  size_t Broadcast(const std::vector<ConnPtr>& conns, const std::string& bytes);
  std::vector<ConnPtr> MessageConnections() const;
  std::vector<ConnPtr> SerialOutConnections() const;
  void DoRestart();
  void Forget(const ConnPtr& conn);
  bool TakeFault(uint16_t command, uint32_t* status);
  int DelayFor(uint16_t command) const;
  void CloseAll();

  FormatterSimConfig config_;
  std::unique_ptr<FormatterBoardModel> model_;
  std::unique_ptr<SerialGateway> gateway_;
  std::unique_ptr<TriggerGenerator> triggers_;
  std::unique_ptr<SimControlServer> control_;
  FormatterPorts bound_;
  StopSignal stop_;
  bool started_ = false;
  UniqueFd listeners_[5];

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable connCv_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::vector<ConnPtr> serialIn_;
  std::vector<ConnPtr> serialOut_;
  int delayMs_ = 0;
  int delayCommand_ = -1;
  std::vector<Fault> faults_;
  int64_t refuseUntilMs_ = 0;
  FormatterSimStats stats_;
  std::deque<fmt::Frame> frames_;
  std::function<void()> quitHandler_;
  ThreadSet workers_;  // command connections
  std::thread ioThread_;
};

}  // namespace sim
