// The control socket of a simulated formatter board: a Unix stream socket on which tests
// (and the demo machine) steer the board and read back what it holds. One thread accepts,
// one thread serves each client; requests of one client run in order.
//
// Protocol: one request per line (LF, a CR before it is ignored; at most 1 MiB), words
// separated by blanks, numbers decimal or 0x hex. Every answer starts with one line, "OK"
// or "OK <values>" or "ERR <reason>"; multi-line answers say "OK <n>" and n lines follow;
// READ ... bin says "OK <length>" and that many raw bytes follow. Values are key=value
// words where named so.
//
//   PING                                   OK pong
//   INFO                                   OK type= address= command= data= message= serial-in=
//                                             serial-out= memory= overlay= nios= stratix=
//                                             serial-device=   (ports as bound, numbers in hex
//                                             where hex is the word's nature)
//   TRIGGER <count> [<hz>]                 without rate: processed before the answer; with a
//                                             rate: queued (see WAIT-TRIGGERS)
//   WAIT-TRIGGERS <timeout-ms>             OK when no trigger is pending, internal ones
//                                             included; ERR timeout
//   STOP-TRIGGERS                          stops the internal trigger generator
//   MISS <count>                           the next count triggers find the board busy
//   COUNTERS                               OK processed= received= most-missed-in-row=
//                                             missed-in-row= running=0|1 runs=
//   RESET-COUNTERS
//   STATE                                  OK running= runs= display=blank|float|image
//                                             last-image= last-instruction= register=
//                                             run-mode= strip= bank= cursor= units= endless=
//                                             unit1=<first>,<start>,<count> (type 4)
//   TEMP <sensor 0-3> <actual> [<max> <min>]   signed bytes; max/min follow actual unless given
//   LIGHT <light-time> <level>             replies of commands 37 (word 1) and 38
//   LIGHT-LIMITS <word>                    word 3 of command 37
//   ON-TIME <minutes>
//   MESSAGE <text...>                      OK <connections reached>; text + CR LF on 9004
//   MESSAGE-HEX <hex>                      bytes as given
//   DROP <command|data|message|serial-in|serial-out|serial|lan|all>   OK <connections closed>
//   DELAY <ms> [<command>]                 replies (to one command) wait ms; DELAY 0 clears
//   FAIL <command|any> <status> [<count>]  the next count (default 1, 0 = until cleared)
//                                             replies carry status and do nothing
//   CLEAR-FAULTS                           delays and failures
//   READ <space> <address> <length> [hex|bin]   space ddr|sdram0|sdram1|overlay; at most
//                                             16 MiB, within the space (DDR addresses
//                                             repeat); hex: OK <hex>
//   WRITE <space> <address> <hex>          same bounds
//   SHOWN [<run>]                          OK <n>, then per entry: run= strip= trigger= unit=
//                                             space= instruction= image= second= start=
//                                             count= hash= direct=0|1   (hex where an address)
//   SHOWN-CLEAR
//   FRAME <index> [<run>]                  OK <hex of 98304 bytes>: entry index (0-based, of
//                                             the run when given) rendered from memory now
//   SERIAL-INJECT <hex>                    OK <connections reached>; as if from the line
//   SERIAL-SENT                            OK <hex>: host bytes since the last SERIAL-SENT
//   SERIAL-RULE <request-hex> <reply-hex>  scripted responder rule (takes the line's place)
//   SERIAL-CLEAR                           removes the responder rules
//   RESTART                                as command 3 level 3
//   STATS                                  OK frames= bad-frames= refused= data-timeouts=
//                                             ack-mismatches= serial-dropped= restarts=
//   QUIT                                   OK, then the owner's quit handler runs
#pragma once
#include <string>
#include <thread>

#include "sim/formatter/SimIo.h"

namespace sim {

class FormatterBoardSim;

// Runs one request line against the board. The answer includes its trailing line end (and
// the raw bytes of READ ... bin). Thread-safe as the board's methods are.
std::string ExecuteControlLine(FormatterBoardSim& board, const std::string& line);

class SimControlServer {
 public:
  explicit SimControlServer(FormatterBoardSim& board);
  ~SimControlServer();  // Stop()
  SimControlServer(const SimControlServer&) = delete;
  SimControlServer& operator=(const SimControlServer&) = delete;

  // Binds the socket at path (an existing socket file there is replaced) and starts
  // serving. False with error when the path is unusable.
  bool Start(const std::string& path, std::string* error);
  // Ends every client and thread and removes the socket file.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  FormatterBoardSim& board_;
  std::string path_;
  UniqueFd listener_;
  StopSignal stop_;
  ThreadSet clients_;
  std::thread acceptThread_;
};

}  // namespace sim
