// orvix-focus-sim: one simulated focus controller on a pseudo-terminal. Prints
// "orvix-focus-sim ready slave=<path>" once it serves, and ends on SIGTERM or SIGINT, when
// its standard input ends, or when its parent ends. Its timings (the calibration, the
// time-out between the bytes of a frame) run on a clock that goes --factor F times real
// time (else ORVIX_SIM_FACTOR, else 1; a bad factor counts as 1, as for orvix-sim), so
// that it keeps pace with a simulated machine's clock. Exit codes: 0 after a normal end,
// 1 when it could not start, 2 for a bad command line.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "sim/focus/FocusControllerSim.h"

namespace {

const char kUsage[] =
    "usage: orvix-focus-sim [options]\n"
    "  --version N --offset T --deviation-start N --deviation-step N --stuck\n"
    "  --lower N --upper N --encoder N --running-stays-off --error-flags N\n"
    "  --stop-payload TEXT --calibration-ms N --factor F\n"
    "  faults: --bad-checksum N --aa-checksum N --wc N --wv N --silence N --late-ms N\n"
    "          --byte-ms N --async-before TEXT --async-inside TEXT --noise TEXT\n";

bool ToInt(const char* text, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < -1000000 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

// A speed-up read as the simulated machine reads its own: a number in (0, 1000], else a
// warning and 1, so that both clocks still run alike.
double ToFactor(const std::string& from, const char* text) {
  if (const std::optional<double> factor = platform::ScaledClock::ParseFactor(text)) return *factor;
  std::fprintf(stderr, "orvix-focus-sim: %s \"%s\" is not a factor in (0, 1000]; running at 1\n", from.c_str(), text);
  return 1.0;
}

bool Parse(int argc, char** argv, sim::FocusSimModel* m, sim::FocusSimFaults* f, double* factor,
           std::string* error) {
  const char* fromEnvironment = std::getenv("ORVIX_SIM_FACTOR");
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') *factor = ToFactor("ORVIX_SIM_FACTOR", fromEnvironment);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--stuck") { m->deviationStuck = true; continue; }
    if (a == "--running-stays-off") { m->runningStaysOff = true; continue; }
    if (i + 1 >= argc) { *error = "missing value after " + a; return false; }
    const char* v = argv[++i];
    if (a == "--factor") {
      *factor = ToFactor(a, v);
      continue;
    }
    std::string* text = a == "--stop-payload" ? &m->stopPayload
                      : a == "--async-before" ? &f->asyncBefore
                      : a == "--async-inside" ? &f->asyncInside
                      : a == "--noise"        ? &f->noise
                                              : nullptr;
    if (text) { *text = v; continue; }
    int* number = a == "--version" ? &m->version
                : a == "--offset" ? &m->tableOffset
                : a == "--deviation-start" ? &m->deviationStart
                : a == "--deviation-step" ? &m->deviationStep
                : a == "--lower" ? &m->lowerLimit
                : a == "--upper" ? &m->upperLimit
                : a == "--encoder" ? &m->encoder
                : a == "--error-flags" ? &m->errorFlags
                : a == "--calibration-ms" ? &m->calibrationMs
                : a == "--bad-checksum" ? &f->badChecksum
                : a == "--aa-checksum" ? &f->aaChecksum
                : a == "--wc" ? &f->answerWc
                : a == "--wv" ? &f->answerWv
                : a == "--silence" ? &f->silence
                : a == "--late-ms" ? &f->lateMs
                : a == "--byte-ms" ? &f->byteMs
                                   : nullptr;
    if (!number) { *error = "unknown option " + a; return false; }
    if (!ToInt(v, number)) { *error = "bad number for " + a + ": " + v; return false; }
  }
  if (m->tableOffset < 0 || m->tableOffset > 87) { *error = "--offset must be 0 to 87"; return false; }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;

  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  const int signals = ::signalfd(-1, &endSignals, SFD_CLOEXEC);

  sim::FocusSimModel model;
  sim::FocusSimFaults faults;
  double factor = 1.0;
  std::string error;
  if (!Parse(argc, argv, &model, &faults, &factor, &error)) {
    std::fprintf(stderr, "orvix-focus-sim: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  const platform::ScaledClock clock(factor, 0, 0);
  sim::FocusControllerSim controller(model, faults, &clock);
  if (!controller.Start(&error)) {
    std::fprintf(stderr, "orvix-focus-sim: %s\n", error.c_str());
    return 1;
  }
  std::printf("orvix-focus-sim ready slave=%s\n", controller.SlavePath().c_str());
  std::fflush(stdout);

  for (;;) {
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) break;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      char buffer[256];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  controller.Stop();
  return 0;
}
