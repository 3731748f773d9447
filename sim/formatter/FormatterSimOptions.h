// Command line of orvix-formatter-sim, parsed into a board configuration. Options take
// "--name value" or "--name=value"; numbers are decimal or 0x hex.
//
//   --address A            loopback address to serve (default 127.0.0.11; 127.0.0.0/8 only)
//   --base-port P          ports P, P+1, P+4, P+5, P+6 (default 9000; 0: all ephemeral)
//   --command-port P, --data-port P, --message-port P, --serial-in-port P,
//   --serial-out-port P    single ports, after --base-port
//   --type 3|4             board type (default 4)
//   --memory-size N        DDR bytes (type 4) or bytes per SDRAM bank (type 3)
//   --overlay-size N       overlay memory bytes (default 0x20000)
//   --nios-version W       version word of command 32, word 3 (type in bits 8-10)
//   --stratix-version W    version word of command 32, word 2
//   --revision TEXT        revision text of command 32
//   --serial-number TEXT   text of command 33
//   --ack-big-endian       data acknowledgements in big-endian byte order
//   --serial-device PATH   wire the gateway to this terminal instead of a new pty
//   --no-serial            no serial line (host bytes are dropped)
//   --control PATH         Unix control socket (SimControlServer.h)
//   --restart-ms N         connections refused this long after a restart (default 0)
//   --data-timeout-ms N    bound of a data phase without progress (default 10000)
//   --data-connect-wait-ms N  how long a memory command waits for its data connection
//   --exit-on-stdin-eof    end when standard input reaches its end
//   --help
#pragma once
#include <string>
#include <vector>

#include "sim/formatter/FormatterBoardConfig.h"

namespace sim {

struct FormatterProgramOptions {
  FormatterSimConfig config;
  bool exitOnStdinEof = false;
  bool help = false;
};

// False with error on an unknown option, a missing or malformed value.
bool ParseFormatterSimArgs(const std::vector<std::string>& args, FormatterProgramOptions* options,
                           std::string* error);
const char* FormatterSimUsage();

}  // namespace sim
