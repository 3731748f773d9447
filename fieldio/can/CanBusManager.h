// CanBusManager: the one process-wide owner of the CAN bus: the bus object, the network
// management, and per node (1 to 20) the SDO clients and the PDOs with their digital
// views, made on first request from the node's settings and kept until Shutdown; the one
// digital backplane of the process; and the heartbeat, a thread that toggles one output
// bit so that a watchdog on the bus sees the program alive.
//
// Settings under "Software\Corvane\Halvane\IO-Config\CAN" (key created when missing):
//   read by the constructor, each written back with its default when missing:
//     "HeartbeatActive[bool]" 0, "StresstestActive[bool]" 0, "HeartbeatNode" 5 (low
//     byte), "HeartbeatBit" 0 (low byte; bits count from 1), "HeartbeatInterval[ms]" 1000
//   read by Init, never written: "ApplicationName" (text; absent: no CAN) and "Bitrate"
//   (DWORD; see CCanBus for both)
//   read on first request, never written: "CAN\Node<n>" "rxSdo<i>" and "txSdo<i>" (the
//   SDO client's receive and transmit identifiers, i 1..3), and "CAN\Node<n>\txPdo<i>\"
//   and "CAN\Node<n>\rxPdo<i>\" "id" (i 1..7; the node's transmit PDOs are this
//   program's inputs, its receive PDOs the outputs). Only the low 16 bits of an id count.
//
// Life: constructed (settings read, nothing opened) -> Init (bus open, or not when
// "ApplicationName" is absent or a step failed) -> Start (nodes operational, heartbeat)
// -> Shutdown (heartbeat ended and joined, nodes pre-operational, everything deleted).
// The heartbeat is one thread: Start starts it once, however often it is called. A
// heartbeat bit that addresses no bit of its PDO (0, which wraps to 255, or beyond the
// PDO), or a node without output PDO 1, is reported (203 FATAL) and the heartbeat is not
// started.
//
// Threads: Init, Start and Shutdown belong to the main thread; the getters may be called
// from any thread (one lock guards the node table). The heartbeat thread uses only the
// output and SDO client it was given at Start, which stay until it has ended.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include "platform/Thread.h"

class CCanBus;
class CCanNmtManager;
class CCanSdoClient;
class CCanPdoConsumer;
class CCanPdoProducer;
class CDigitalInput;
class CDigitalOutput;
class CDigitalBackplane;

class CanBusManager {
 public:
  static constexpr int kMaxNode = 20;
  static constexpr int kPdosPerDirection = 7;
  static constexpr int kSdoClientsPerNode = 3;
  static constexpr uint32_t kSdoTimeoutMs = 2000;
  // Heartbeat intervals below this are raised to it, so a zero cannot flood the bus.
  static constexpr uint32_t kMinHeartbeatIntervalMs = 10;
  // How long Shutdown waits for the heartbeat thread.
  static constexpr int64_t kHeartbeatJoinMs = 5000;
  static constexpr const char kCanKey[] = "Software\\Corvane\\Halvane\\IO-Config\\CAN";

  // The process's manager, created on first call (during start-up).
  static CanBusManager& GetInstance();

  // Reads the heartbeat settings (defaults written back); opens nothing.
  CanBusManager();
  // Shutdown.
  ~CanBusManager();
  CanBusManager(const CanBusManager&) = delete;
  CanBusManager& operator=(const CanBusManager&) = delete;

  // Opens the bus. Without "ApplicationName": true, the bus stays closed. "Bitrate"
  // missing: throws Error 203 "CAN Bus Bitrate" (FATAL). The bus cannot be made, created,
  // has a bad state, or the NMT object fails: 208 FATAL reported ("CAN Bus Object not
  // created", ...), false. A second Init while open returns true and changes nothing.
  bool Init();
  bool IsInitialized() const;
  // The bus, or null while not open.
  CCanBus* GetBus() const;
  // With an open bus: every node to operational, then the heartbeat when active and not
  // yet running. Without a bus: nothing.
  void Start();
  // The node's SDO client i (1..3), input view of txPdo i or output view of rxPdo i (1..7);
  // null when the bus is not open, the node or index is out of range, or a setting is
  // missing. The same object every time.
  CCanSdoClient* GetSdoClient(int node, int i);
  CDigitalInput* GetDigitalInput(int node, int i);
  CDigitalOutput* GetDigitalOutput(int node, int i);
  // The process's backplane, made on the first call from output PDOs 1 and 2 and input
  // PDOs 1 and 2 of node; later calls return it whatever the node. Null when a PDO is
  // missing.
  CDigitalBackplane* GetDigitalBackplane(int node);
  // Ends the heartbeat, then deletes backplane, node objects, NMT (after sending every
  // node to pre-operational) and bus. Safe to call twice.
  void Shutdown();

  bool HeartbeatActive() const { return heartbeatActive_; }
  bool StresstestActive() const { return stresstestActive_; }
  uint8_t HeartbeatNode() const { return heartbeatNode_; }
  uint8_t HeartbeatBit() const { return heartbeatBit_; }
  uint32_t HeartbeatInterval() const { return heartbeatInterval_; }
  bool HeartbeatRunning() const;

 private:
  struct InputPdo;
  struct OutputPdo;
  struct NodeRecord;

  bool EnsureNode(int node);
  bool EnsureSdoClient(int node, int i);
  bool EnsureInputPdo(int node, int i);
  bool EnsureOutputPdo(int node, int i);
  bool StartHeartbeat();
  static std::string NodeKey(int node);

  bool heartbeatActive_ = false;
  bool stresstestActive_ = false;
  uint8_t heartbeatNode_ = 5;
  uint8_t heartbeatBit_ = 0;
  uint32_t heartbeatInterval_ = 1000;

  mutable std::recursive_mutex mutex_;
  std::unique_ptr<CCanBus> bus_;
  std::unique_ptr<CCanNmtManager> nmtManager_;
  std::array<std::unique_ptr<NodeRecord>, kMaxNode + 1> nodes_;
  std::unique_ptr<CDigitalBackplane> backplane_;
  std::unique_ptr<platform::Thread> heartbeatThread_;
  // Set when the heartbeat thread did not end in time: its objects are then never freed.
  bool leakNodes_ = false;
};
