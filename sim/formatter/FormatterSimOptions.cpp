#include "sim/formatter/FormatterSimOptions.h"

#include "sim/formatter/SimIo.h"

namespace sim {

const char* FormatterSimUsage() {
  return "usage: orvix-formatter-sim [--address A] [--base-port P] [--type 3|4] [--memory-size N]\n"
         "  [--overlay-size N] [--nios-version W] [--stratix-version W] [--revision TEXT]\n"
         "  [--serial-number TEXT] [--ack-big-endian] [--serial-device PATH | --no-serial]\n"
         "  [--control PATH] [--restart-ms N] [--data-timeout-ms N] [--data-connect-wait-ms N]\n"
         "  [--command-port P] [--data-port P] [--message-port P] [--serial-in-port P]\n"
         "  [--serial-out-port P] [--exit-on-stdin-eof]\n";
}

bool ParseFormatterSimArgs(const std::vector<std::string>& args, FormatterProgramOptions* options,
                           std::string* error) {
  FormatterSimConfig& c = options->config;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    auto flag = [&] {
      if (inlineValue) *error = name + " takes no value";
      return !inlineValue;
    };
    auto text = [&](std::string* out) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          *error = name + " needs a value";
          return false;
        }
        value = args[++i];
      }
      *out = value;
      return true;
    };
    auto number = [&](uint64_t max, uint64_t* out) {
      std::string t;
      if (!text(&t)) return false;
      if (!ParseUnsigned(t, max, out)) {
        *error = name + ": not a number up to " + std::to_string(max) + ": " + t;
        return false;
      }
      return true;
    };
    auto port = [&](uint16_t* out) {
      uint64_t v = 0;
      if (!number(65535, &v)) return false;
      *out = static_cast<uint16_t>(v);
      return true;
    };
    uint64_t v = 0;
    bool ok = true;
    if (name == "--help" || name == "-h") {
      options->help = true;
    } else if (name == "--address") {
      ok = text(&c.address);
    } else if (name == "--base-port") {
      ok = number(65529, &v);
      if (ok) c.ports = FormatterPorts::FromBase(static_cast<uint16_t>(v));
    } else if (name == "--command-port") {
      ok = port(&c.ports.command);
    } else if (name == "--data-port") {
      ok = port(&c.ports.data);
    } else if (name == "--message-port") {
      ok = port(&c.ports.message);
    } else if (name == "--serial-in-port") {
      ok = port(&c.ports.serialIn);
    } else if (name == "--serial-out-port") {
      ok = port(&c.ports.serialOut);
    } else if (name == "--type") {
      ok = number(255, &v);
      c.board.boardType = static_cast<int>(v);
    } else if (name == "--memory-size") {
      ok = number(0x40000000, &v);
      c.board.memorySize = v;
    } else if (name == "--overlay-size") {
      ok = number(0x1000000, &v);
      c.board.overlaySize = static_cast<uint32_t>(v);
    } else if (name == "--nios-version") {
      ok = number(0xFFFFFFFF, &v);
      c.board.niosVersion = static_cast<uint32_t>(v);
    } else if (name == "--stratix-version") {
      ok = number(0xFFFFFFFF, &v);
      c.board.stratixVersion = static_cast<uint32_t>(v);
    } else if (name == "--revision") {
      ok = text(&c.board.revisionText);
    } else if (name == "--serial-number") {
      ok = text(&c.board.serialNumber);
    } else if (name == "--ack-big-endian") {
      ok = flag();
      c.board.ackBigEndian = true;
    } else if (name == "--serial-device") {
      ok = text(&c.serialDevice);
      c.serial = SerialSide::Device;
    } else if (name == "--no-serial") {
      ok = flag();
      c.serial = SerialSide::None;
    } else if (name == "--control") {
      ok = text(&c.controlPath);
    } else if (name == "--restart-ms") {
      ok = number(600000, &v);
      c.restartMs = static_cast<int>(v);
    } else if (name == "--data-timeout-ms") {
      ok = number(600000, &v);
      c.dataTimeoutMs = static_cast<int>(v);
    } else if (name == "--data-connect-wait-ms") {
      ok = number(600000, &v);
      c.dataConnectWaitMs = static_cast<int>(v);
    } else if (name == "--exit-on-stdin-eof") {
      ok = flag();
      options->exitOnStdinEof = true;
    } else {
      *error = "unknown option " + args[i];
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace sim
