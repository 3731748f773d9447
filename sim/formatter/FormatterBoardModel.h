// The simulated formatter board without its connections: memories, registers, execution of
// instruction lists on triggers, counters, status values, and the record of what the
// micromirrors showed. FormatterBoardSim feeds it decoded command frames and performs the
// data phases and replies it asks for.
//
// Thread-safe: every public method takes the model's one mutex, so command threads, the
// trigger thread and test code may call it at the same time. No method blocks on I/O.
//
// Board behaviour where the wire leaves it open (this board's choices):
// - Replies echo magic and command; words 1-3 carry the results, or echo the request's
//   words 1-3 when the command has none; word 4 is the status (FormatterWire.h values).
//   Commands of the other board type and unknown numbers get status 1 and do nothing.
// - Command 3 with level 2 or 3 restarts: no reply, every connection dropped, the run and
//   the internal triggers stopped, counters, registers and unit parameters cleared;
//   memories and status values stay. Other levels clear the same, reply and keep the
//   connections.
// - Memory commands check their words before any data moves: a size of 0, beyond the
//   command's chunk bound or beyond the memory, a misaligned address or size (8 bytes;
//   16 for SDRAM write addresses), inconsistent SDRAM line fields, or an SDRAM or overlay
//   range past the end give status 0x80000002 and no data phase. DDR addresses repeat
//   modulo the DDR size (a transfer may wrap past the end); SDRAM and overlay do not.
// - Command 16 resets the counters and the missed-trigger list and starts a run:
//   type 3 at the instruction register (command 10, w1 bit 30 set: run mode bits 28-29 --
//   mode 1 executes bank 0, modes 0 and 2 bank 1 -- strip index w2 bits 20-31 with w4 bits
//   28-31 above them, instruction address w4 bits 0-27, overlay flag w3 bit 28);
//   type 4 at the first instruction of each unit 1..usedUnits (commands 11, 23).
// - Each trigger counts as received. While a run is active it consumes one instruction
//   (processed) and the shown-lines record gains one entry per unit; otherwise it is
//   missed (missed in a row, missed-trigger list). Type 3 runs end after a record whose
//   next address is 0; type 4 runs end at an entry 0xFFFFFFFF, or wrap to the first entry
//   when the endless flag (command 23 w1 bit 31) is set. Units 2..4 step with unit 1.
// - The window of a trigger: DMD line k in [startLine, startLine + lineCount), clipped to
//   768 lines, shows the 128 bytes at image address + 128 (k - startLine): the address (a
//   type-3 record's and a type-4 list entry's alike) is that of the first line shown, not
//   of line 0, so a step-and-repeat frame of lineCount lines at the
//   address fills the window whatever its first line, and the trigger positions need no
//   shift for it (execution reads repeat modulo the memory, or the bank, size).
// - Internal triggers: type 3 (25): period (w1 + w2) microseconds, count w3, each at most
//   0xFFFF; type 4 (28): count w1, period w2 x 40 ns, each at most 0xFFFFFF. All words 0 or
//   a count of 0 stop them; a period of 0 with a count is refused (status 2).
// - Command 24 processes w1 triggers (at most maxSimulatedTriggers) before it replies.
// - Command 12 reports run state 0x40 while running (the DPU state bit 6 that command 9
//   shows in w3 bits 16-23), the last image address and, as strip index, the number of
//   runs started since the board started (low 16 bits).
// - Command 36 counts minutes: the set value plus the minutes since it was set.
// - Command 39: sensor 0 takes a limit up to 0xFFF (w3 bits 0-11 of command 37), sensor 1
//   up to 0xFFFF (bits 16-31); anything else is refused (status 2).
// - Commands 19/20/21/22 set the display state; 19 (type 3) shows the 768 lines at the
//   instruction register's address in its bank and records it as a direct entry.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/formatter/FormatterBoardConfig.h"
#include "sim/formatter/FormatterWire.h"

namespace sim {

enum class MemorySpace { Ddr, Sdram0, Sdram1, Overlay };
const char* MemorySpaceName(MemorySpace space);  // "ddr", "sdram0", "sdram1", "overlay"
bool ParseMemorySpace(const std::string& name, MemorySpace* space);

struct TriggerCounters {
  uint32_t processed = 0;        // triggers that consumed an instruction
  uint32_t received = 0;         // all triggers since the run started
  uint32_t mostMissedInRow = 0;  // longest run of missed triggers
  uint32_t missedInRow = 0;      // the current run of missed triggers
};

// One entry of the shown-lines record: the window one trigger (or command 19) put on the
// micromirrors. hash is FNV-1a 64 (FormatterWire.h) of the lit lines' bytes, in DMD line
// order, taken when they were shown; so a test can check frames after the memory moved on.
struct ShownLines {
  uint64_t run = 0;            // number of the run (1 = first since the board started)
  uint32_t stripIndex = 0;     // type 3: the register's strip index; type 4: as command 12
  uint32_t trigger = 0;        // the trigger's "received" number in its run (0: direct)
  int unit = 1;
  MemorySpace space = MemorySpace::Ddr;  // executing memory (SDRAM bank for type 3)
  uint32_t instruction = 0;    // address of the record or list entry
  uint32_t image = 0;          // image address as stored (type 4 without the modulo)
  uint32_t secondAddress = 0;  // type 3 record field
  uint32_t startLine = 0;      // clipped to the DMD
  uint32_t lineCount = 0;
  uint64_t hash = 0;
  bool direct = false;         // shown by command 19
};

// What a shown window shows of the memory, for the board's observer: where the window lies
// and the memory lines (128 bytes at a multiple of 128) among those it shows that the
// observer was not given since they were last written. With what it was given before, the
// observer has each window's bytes as they were shown (ShownMemoryCopy keeps them), while
// a window that scrolls by a line costs a line, not a copy of the window.
struct ShownMemory {
  struct Lines {
    uint64_t address = 0;  // below spaceSize, a multiple of 128
    size_t bytes = 0;      // a multiple of 128, not past spaceSize
    const uint8_t* data = nullptr;  // valid during the call only
  };
  MemorySpace space = MemorySpace::Ddr;
  uint64_t spaceSize = 0;  // 0: the board lacks the space (the window shows zeros)
  uint64_t at = 0;         // the window's first byte in the space: the image address modulo spaceSize
  bool lit = false;        // a byte of the window is not zero
  std::span<const Lines> fresh;
};

struct UnitParams {
  uint32_t startLine = 0;
  uint32_t lineCount = 0;
  uint32_t firstInstruction = 0;
  uint32_t overlayAddress = 0;
  uint32_t overlayLine = 0;
  uint32_t cursor = 0;  // the entry due at the next trigger
  bool active = false;
};

enum class DisplayState { Blank, Float, Image };

struct BoardState {
  bool running = false;
  uint64_t runs = 0;
  DisplayState display = DisplayState::Blank;
  uint32_t lastImage = 0;
  uint32_t lastInstruction = 0;
  // type 3 registers and run
  uint32_t instructionRegister = 0;
  uint32_t runMode = 0;
  uint32_t stripIndex = 0;
  bool overlayFlag = false;
  int executingBank = 0;
  uint32_t cursor = 0;  // next record while running
  // type 4
  uint32_t usedUnits = 1;
  bool endless = false;
  uint32_t overlayMode = 0;
  uint32_t overlayWrap = 0;
  std::array<UnitParams, 5> units{};  // index 1..4
};

struct InternalTriggerRequest {
  uint32_t count = 0;      // 0: stop
  uint64_t periodNs = 0;
};

struct DataPhase {
  enum class Direction { None, ToBoard, FromBoard };
  Direction direction = Direction::None;
  MemorySpace space = MemorySpace::Ddr;
  uint64_t address = 0;
  uint32_t size = 0;
};

struct CommandResult {
  bool reply = true;        // false after a restart command
  fmt::Frame frame;         // the reply frame
  std::string extra;        // bytes sent right after the frame (texts, missed list)
  DataPhase data;           // data phase after the reply
  bool refusedTransfer = false;
  bool restart = false;     // drop every connection
  std::optional<InternalTriggerRequest> triggers;  // new internal trigger setting
};

class FormatterBoardModel {
 public:
  // REQUIRES: config.Validate() succeeded.
  explicit FormatterBoardModel(const FormatterBoardConfig& config);
  ~FormatterBoardModel();
  FormatterBoardModel(const FormatterBoardModel&) = delete;
  FormatterBoardModel& operator=(const FormatterBoardModel&) = delete;

  const FormatterBoardConfig& Config() const { return config_; }

  // Carries out one command frame (magic already checked) and says what to send.
  CommandResult HandleCommand(const fmt::Frame& request);

  // Memory access of data phases and tests. Addresses repeat modulo the space's size, so
  // these never fail; bounds are the commands' (and the control protocol's) business.
  void CopyIn(MemorySpace space, uint64_t address, const uint8_t* data, size_t size);
  void CopyOut(MemorySpace space, uint64_t address, uint8_t* out, size_t size) const;
  // Bytes of the space (DDR, one SDRAM bank, overlay); 0 for a space the board lacks.
  uint64_t SpaceSize(MemorySpace space) const;

  // One trigger from any source.
  void Trigger();
  // The next count triggers find the board busy: they are missed even during a run and
  // leave the due instruction for the next trigger.
  void MissNext(uint32_t count);

  TriggerCounters Counters() const;
  void ResetCounters();
  BoardState State() const;
  // The record, all entries or those of one run; dropped counts entries lost to the bound.
  std::vector<ShownLines> Shown(std::optional<uint64_t> run = std::nullopt) const;
  uint64_t ShownDropped() const;
  void ClearShown();
  // Called for every shown window, under the model's lock, with what of the memory it shows
  // that the observer has not got yet (ShownMemory); must not call the model. Empty: none.
  // Setting one starts it from nothing: its first window gives every line it shows.
  using ShownObserver = std::function<void(const ShownLines& entry, const ShownMemory& memory)>;
  void SetShownObserver(ShownObserver observer);
  // From the next window on, every line counts as not given, as for a new observer;
  // atTheCut runs under the model's lock, so that no window falls between it and the cut
  // (an observer that drops what it kept cuts there). It must not call the model.
  void RestartGiving(const std::function<void()>& atTheCut = {});
  // Copies of the shown window as a 98304-byte frame (unlit lines zero), from memory now.
  std::string RenderFrame(const ShownLines& entry) const;

  // Status values. Temperatures are signed bytes; max/min follow the actual values.
  void SetTemperature(int sensor, int8_t actual);
  void SetTemperatureRecord(int sensor, int8_t actual, int8_t maximum, int8_t minimum);
  void SetLight(uint32_t lightTime, uint32_t lightLevel);
  void SetLightLimitWord(uint32_t word);  // reply word 3 of command 37
  void SetOnTime(uint32_t minutes);

  // What a restart leaves behind (also done by command 3 with level 2 or 3).
  void Restart();

 private:
  struct Memory;

  uint8_t* Base(MemorySpace space) const;
  void ReadWrappedLocked(MemorySpace space, uint64_t address, uint8_t* out, size_t size) const;
  uint32_t ReadU32Locked(MemorySpace space, uint64_t address) const;
  uint64_t HashWindowLocked(MemorySpace space, uint64_t image, uint32_t count) const;
  void MarkWrittenLocked(MemorySpace space, uint64_t at, size_t size);
  ShownMemory GiveLocked(const ShownLines& entry);
  void ShowLocked(ShownLines entry);
  void TriggerLocked();
  void MissLocked(uint32_t due);
  void StopRunLocked();
  void StartRunLocked();
  void ClearExecutionLocked();
  void MemoryCommandLocked(const fmt::Frame& req, CommandResult& r);
  uint32_t OnTimeLocked() const;

  FormatterBoardConfig config_;
  std::unique_ptr<Memory> memory_;

  mutable std::mutex mu_;
  BoardState state_;
  TriggerCounters counters_;
  uint32_t missNext_ = 0;
  std::vector<std::array<uint32_t, 2>> missed_;
  std::deque<ShownLines> shown_;
  ShownObserver shownObserver_;
  // Per memory line of each space windows show (DDR, SDRAM banks): given to the observer
  // since it was last written; holds a byte that is not zero. One bit a line.
  struct LineMarks {
    std::vector<uint64_t> given;
    std::vector<uint64_t> nonzero;
  };
  std::array<LineMarks, 4> marks_;  // by MemorySpace
  std::vector<ShownMemory::Lines> fresh_;
  uint64_t shownDropped_ = 0;
  std::array<int8_t, 4> tempActual_{35, 35, 35, 35};
  std::array<int8_t, 4> tempMax_{35, 35, 35, 35};
  std::array<int8_t, 4> tempMin_{35, 35, 35, 35};
  uint32_t lightTime_ = 0;
  uint32_t lightLevel_ = 0x400;
  uint32_t lightLimits_ = 0;
  uint32_t onTimeMinutes_ = 0;
  int64_t onTimeSetMs_ = 0;
};

}  // namespace sim
