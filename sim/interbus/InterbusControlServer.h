// The control channel of the simulated Interbus controller: a Unix stream socket on
// which a test or the demo machine injects what the ring does to a machine (drive errors,
// bus faults, a lost terminal, bytes on a serial line) and reads back the devices'
// state. One thread accepts; one thread serves each client, its requests in order.
//
// Protocol: one request per line (LF, a CR before it is ignored; at most 64 KiB), words
// separated by blanks, numbers decimal or 0x hex. Every answer is one line: "OK",
// "OK <values>" or "ERR <reason>". A client whose line is too long is answered ERR and
// dropped.
//
//   PING                              OK pong
//   DRIVE-ERROR <node-in> <code>      the servo drive at that input word gets the drive
//                                        error (0 clears it)
//   SERVO-ENABLE <node-in> 0|1        its enable input
//   SERVO <node-in>                   OK position= power=0|1 enabled=0|1 calibrated=0|1
//                                        error= refused=
//   BUS-FAULT <state-bits> [<id>:<address> ...]   the diagnostic state's error bits and
//                                        the diagnostic list's entries; the ring stops
//                                        its data transfer, as on a fault
//   BUS-CLEAR                         no error bits, an empty list (the master restarts
//                                        the ring itself)
//   LOSE <cr> 0|1                     the device at that communication reference is lost
//                                        (1) or back (0)
//   SERIAL <cr> <hex>                 bytes arriving on the line of the terminal at cr
//   SERIAL-SENT <cr>                  OK <hex>: what that terminal sent on its line
//   ECO-POWER <cr> 0|1, ECO-ENABLE <cr> 0|1   the EcoDrive's power stage and enable
//   ECO-MOVE <cr> <entry>, ECO-REFERENCE <cr>  OK, or ERR refused
//   ECO <cr>                          OK position= referenced=0|1 refused=
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Thread.h"
#include "platform/UnixSocket.h"

namespace interbus_sim {

class InterbusControllerSim;

// Runs one request line against the controller; the answer without its line end.
std::string ExecuteInterbusControlLine(InterbusControllerSim& controller, const std::string& line);

class InterbusControlServer {
 public:
  explicit InterbusControlServer(InterbusControllerSim& controller);
  ~InterbusControlServer();  // Stop()
  InterbusControlServer(const InterbusControlServer&) = delete;
  InterbusControlServer& operator=(const InterbusControlServer&) = delete;

  // Binds the socket at path and starts serving; false (why in *error) when it cannot.
  bool Start(const std::string& path, std::string* error);
  // Ends every client and thread; the socket file goes with the listener.
  void Stop();

 private:
  int AcceptLoop();
  int Serve(platform::UnixSocket& client);

  InterbusControllerSim& controller_;
  std::unique_ptr<platform::UnixSocket> listener_;
  std::unique_ptr<platform::Thread> acceptThread_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<platform::UnixSocket>> clients_;
  std::vector<std::unique_ptr<platform::Thread>> clientThreads_;
};

}  // namespace interbus_sim
