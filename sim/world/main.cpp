// orvix-sim: Orvix's own program in one process with the simulated default machine: the
// trigger cards of both heads (cross-wired, in the kernel-device table), the two formatter
// boards on 127.0.0.11 and 127.0.0.12, and the Interbus controller with its ring: the
// plant and the servo drives of the heads' X and Y axes, which the world moves
// (SimulatedMachine), all on the world's clock, which runs ORVIX_SIM_FACTOR times real
// time (1 when unset). ORVIX_SIM_COVER=open leaves the operator's cover open;
// ORVIX_SIM_DRIVES=FirstHead.MotorY=unpowered,... leaves drives unpowered or unreferenced.
// ORVIX_SIM_PLATES=<folder> writes each exposed plate there, rebuilt from what the boards
// showed where (PlateRecorder), by the heads' frame in the registry and the plate type's
// frame on the plate, ORVIX_SIM_FRAME_UM=<width>x<height> (micrometres; 10240x7680 when
// unset). Everything else is the plain program: its registry, headless run and SIGTERM end in order.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "app/MachineFactory.h"
#include "app/RegistryAccess.h"
#include "platform/Path.h"
#include "platform/SerialPort.h"
#include "platform/TerminationSignals.h"
#include "program/ProgramMain.h"
#include "sim/formatter/FormatterBoardSim.h"
#include "sim/world/MirrorFrame.h"
#include "sim/world/PlateRecorder.h"
#include "sim/world/SimWorld.h"
#include "sim/world/SimulatedMachine.h"

namespace {

// An answer of a pty peer that came after its clock-time bound and was taken within the
// real-time floor: the host's scheduling, not the device. Said at the first and then at
// every hundredth, so a busy host does not flood the log.
void ReportPeerLag(int64_t lateClockMs) {
  static std::atomic<int64_t> count{0};
  const int64_t n = ++count;
  if (n == 1 || n % 100 == 0)
    std::fprintf(stderr,
                 "orvix-sim: simulation lag: a serial peer answered %lld ms of machine time after its bound "
                 "(%lld such answers so far); taken as the host's latency, not as a device fault\n",
                 static_cast<long long>(lateClockMs), static_cast<long long>(n));
}

double SpeedFactor() {
  const char* text = std::getenv("ORVIX_SIM_FACTOR");
  if (text == nullptr || text[0] == '\0') return 1.0;
  if (const std::optional<double> factor = platform::ScaledClock::ParseFactor(text)) return *factor;
  std::fprintf(stderr, "orvix-sim: ORVIX_SIM_FACTOR \"%s\" is not a factor in (0, 1000]; running at 1\n", text);
  return 1.0;
}

// The plate type's frame on the plate (micrometres) that ORVIX_SIM_FRAME_UM names; nullopt
// when it names none.
std::optional<std::pair<double, double>> FrameOnThePlate() {
  const char* text = std::getenv("ORVIX_SIM_FRAME_UM");
  if (text == nullptr || text[0] == '\0') return std::make_pair(10240.0, 7680.0);
  char* end = nullptr;
  const double width = std::strtod(text, &end);
  if (end == text || *end != 'x') return std::nullopt;
  const char* second = end + 1;
  const double height = std::strtod(second, &end);
  if (end == second || *end != '\0' || !(width > 0.0 && width < 1e6) || !(height > 0.0 && height < 1e6))
    return std::nullopt;
  return std::make_pair(width, height);
}

// The heads the registry's machine type has: the world holds the cards and drives of
// those (a second card's clearances would hold a one-head machine's Y axis). Init of
// another type needs a restart.
int MachineHeads() {
  RegistryAccess registry;
  uint32_t machineType = 7;
  uint32_t automationType = 0;
  registry.ReadDword(kRegistryRootKey, "MachineType", machineType, false);
  registry.ReadDword(std::string(kRegistryRootKey) + "Automation\\", "AutomationType", automationType, false);
  const char* className =
      MachineFactory::ClassName(static_cast<int32_t>(machineType), static_cast<int32_t>(automationType));
  const std::string name = className != nullptr ? className : "";
  return name == "Machine564F9" || name == "Machine6663F9" || name == "Machine68XXF9" ? 2 : 1;
}

// Where head h's board serves: the address the head's projector connects to (so that
// runs side by side keep apart), by default 127.0.0.11 and 127.0.0.12.
std::string BoardAddress(int head) {
  std::string address = head == 0 ? "127.0.0.11" : "127.0.0.12";
  RegistryAccess().ReadString(std::string(kRegistryRootKey) + "Heads\\" + (head == 0 ? "FirstHead" : "SecondHead") +
                                  "\\Projector\\",
                              "IP-Address", address, false);
  return address;
}

}  // namespace

constexpr size_t kKeptRequests = 4096;
constexpr size_t kKeptShownLines = 1024;
constexpr size_t kKeptServoCommands = 1024;

int main(int argc, char** argv) {
  // The program's body blocks them too; here before the world's threads start.
  platform::TerminationSignals::BlockInProcess();
  ::signal(SIGPIPE, SIG_IGN);  // a GUI or host peer that hangs up mid-send

  sim::world::SimWorld::Config worldConfig;
  worldConfig.cards = sim::world::SimWorld::Cards::Tr8;
  worldConfig.heads = MachineHeads();
  worldConfig.sharedX = worldConfig.heads == 2;  // the default machine's heads ride one X carriage
  worldConfig.keepCardEdges = false;
  sim::world::SimWorld world(worldConfig);
  // The peers' records are for tests that look back over a run; this program reads only
  // each step's edges (dropped once read, above) and no request, so a long shift keeps
  // them short instead of growing with every job up to the tests' limits.
  for (int head = 0; head < world.Heads(); ++head)
    world.Card(head).LimitRecords(kKeptRequests, sim::trigger::CardEngine::kEdgeLimit);

  // Declared after the world: the boards stop first, while the world still delivers.
  std::vector<std::unique_ptr<sim::FormatterBoardSim>> boards;
  for (int head = 0; head < world.Heads(); ++head) {
    sim::FormatterSimConfig config;
    config.board.shownLimit = kKeptShownLines;  // the plates are rebuilt as the lines are shown
    config.board.hashShown = false;              // and no test here reads a window's hash
    config.address = BoardAddress(head);
    config.serial = sim::SerialSide::None;
    auto board = std::make_unique<sim::FormatterBoardSim>(config);
    std::string error;
    if (!board->Start(&error)) {
      std::fprintf(stderr, "orvix-sim: formatter board of head %d on %s does not start: %s\n", head + 1,
                   config.address.c_str(), error.c_str());
      return 1;
    }
    world.SetFormatterBoard(head, board.get());
    boards.push_back(std::move(board));
  }

  // The plate writer, on request.
  std::unique_ptr<sim::world::PlateRecorder> plates;
  const char* plateFolder = std::getenv("ORVIX_SIM_PLATES");
  if (plateFolder != nullptr && plateFolder[0] != '\0') {
    if (!platform::MakeDirectories(plateFolder)) {
      std::fprintf(stderr, "orvix-sim: plate folder \"%s\" cannot be made\n", plateFolder);
      return 1;
    }
    // The pitches, centre pixel and middle line as the heads place their frame, read once.
    std::string error;
    const std::optional<sim::world::MirrorFrame> frame = sim::world::MirrorFrame::FromSettings(&error);
    if (!frame) {
      std::fprintf(stderr, "orvix-sim: plates cannot be rebuilt: %s\n", error.c_str());
      return 1;
    }
    const std::optional<std::pair<double, double>> onThePlate = FrameOnThePlate();
    if (!onThePlate) {
      std::fprintf(stderr, "orvix-sim: ORVIX_SIM_FRAME_UM \"%s\" is not <width>x<height> in micrometres\n",
                   std::getenv("ORVIX_SIM_FRAME_UM"));
      return 1;
    }
    sim::world::PlateRecorder::Options options;
    options.folder = plateFolder;
    frame->Place(options.geometry, onThePlate->first, onThePlate->second);
    // The scrolling image moves against the head's Y: micromirror line k lies below the
    // head's position by k - middleLine lines.
    options.geometry.lineSign = -1;
    plates = std::make_unique<sim::world::PlateRecorder>(options);
    for (int head = 0; head < world.Heads(); ++head) plates->Attach(world, head, *boards[static_cast<size_t>(head)]);
    plates->StartWatch();
    std::fprintf(stderr,
                 "orvix-sim: exposed plates are written to %s (frames of %u lines of %u pixels, a pixel %g um "
                 "along X, a line %g um along Y)\n",
                 plateFolder, frame->lines, frame->pixels, options.geometry.pixelPitch, options.geometry.linePitch);
  }

  const double factor = SpeedFactor();
  platform::SerialPort::SetLateAnswerObserver(&ReportPeerLag);
  world.StartRunner(factor);
  std::fprintf(stderr, "orvix-sim: simulated machine running at %g times real time\n", factor);

  const char* cover = std::getenv("ORVIX_SIM_COVER");
  sim::world::SimulatedMachine::DriveFaults faults;
  const char* drives = std::getenv("ORVIX_SIM_DRIVES");
  std::string faultError;
  if (drives != nullptr && !sim::world::SimulatedMachine::ParseDriveFaults(drives, faults, &faultError)) {
    std::fprintf(stderr, "orvix-sim: ORVIX_SIM_DRIVES: %s\n", faultError.c_str());
    world.StopRunner();
    return 2;
  }
  std::unique_ptr<sim::world::SimulatedMachine> machine;
  try {
    machine = std::make_unique<sim::world::SimulatedMachine>(world, cover != nullptr && std::string(cover) == "open",
                                                             faults);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvix-sim: %s\n", e.what());
    world.StopRunner();
    return 1;
  }
  machine->LimitServoRecords(kKeptServoCommands);  // as the cards' records, above
  ProgramHooks hooks;
  hooks.adjust = [&machine](ProcessContext::Options& options) {
    sim::world::SimulatedMachine* simulated = machine.get();
    options.machineOptions = [simulated] { return simulated->Options(); };
  };
  const int exitCode = RunOrvixProgram(argc, argv, hooks);

  // The program's threads have ended: the world may stop under no one.
  if (plates) {
    for (int head = 0; head < world.Heads(); ++head)
      plates->Detach(world, head);
    plates->Stop();
  }
  machine.reset();
  world.StopRunner();
  for (int head = 0; head < world.Heads(); ++head) world.SetFormatterBoard(head, nullptr);
  boards.clear();
  return exitCode;
}
