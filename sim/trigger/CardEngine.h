// CardEngine: the trigger logic of one simulated card (one per PCI card, one per head of
// the FPGA card): it executes the instruction ring in the card's memory against the
// card's time counter, a position that moves linearly in time and 16 input lines, and
// drives 16 output lines. The card classes route their execution registers here; the
// simulated world (sim/world) steps it in virtual time. Registers by the card's layout:
//
//   TR8 and FPGA (register number, as on the card): 0-7 an instruction written into
//   the registers, run at once when word 7 (TR8) or word 5 (FPGA) is written; 8-10 the
//   latest debug record (position, time, I/O), 11-13 the one before; 16 CONTROL; 17 the
//   command pointer; 18 the debug pointer; 19-22, 29, 30 the running instruction's words
//   0-5; 23 the position; 25 the I/O word; 27 DEBUG.
//   TR: 0-1 the pipe, 4-5 the current instruction (both run at once when their word 1 is
//   written); 2 DEBUG; 6 CONTROL; 7, 8 the pointers; 10 the Y position, 11 Z; 12 I/O.
//
// Execution, as the card's documentation gives it and where it is silent as chosen here:
// - Instructions run while CONTROL has active and Running. A slot runs only when the
//   host wrote it since it last ran (memory writes through the device; the card's own
//   debug records do not count), and writing the command pointer (the host's reset)
//   counts every slot as not written. The next slot is command pointer + 1 (wrapping);
//   fetching it makes it the command pointer. When it was not written the card waits
//   with DEBUG NoCmd (0x10) and counts one starvation per such wait.
// - An instruction's wait conditions all have to hold at once: position GE/LE
//   (position counts, the floor of the linear position, >= or <= the target), relative
//   time (ticks of the counter since the instruction was fetched), absolute time (the
//   counter has reached the value, modulo 2^32), SoftTR (CONTROL SoftTrigger, consumed
//   by the completion; it stays set otherwise), SoftEN on TR8 and FPGA (CONTROL
//   SoftEnable, not consumed), masks A and B (bit n checks line n against level bit
//   16 + n; with both, bit 0x100 combines them with AND, else OR). An instruction without
//   any completes at once. TR: command 6 (SWNote) and an invalid command (bit 19)
//   complete at once, the invalid one without driving outputs; PosZ compares the Z
//   position, which does not move.
// - On completion OUTPUT bits 0-15 (TR: out_ctrl bits 0-15) become the outputs, a debug
//   record replaces the slot (TR8/FPGA: position counts, ticks, I/O word, then five zero
//   words; TR: a PosY or PosZ word, then a Time word for position and time commands or
//   an IO word for the others, each tagged in bits 30-31 with the value in 0-29) unless
//   CONTROL NoDebug is set, and the debug pointer names the slot. The I/O word is the
//   inputs with the new outputs in bits 16-31. DEBUG shows PosLE/PosGE, MaskFire,
//   TimeFire and Triggered (a consumed SoftTR) of the latest completion.
// - An instruction from the registers (TR8 word 7, FPGA word 5, TR current pair)
//   replaces the running one at once and starts then; it has no slot: on completion only
//   the debug registers and the outputs change. Writing the TR pipe (word 1) drives its
//   outputs at once and leaves the running instruction alone: the pipe has no wait
//   stage in this model.
// - Skip (TR8/FPGA CONTROL 0x40) abandons the running instruction without outputs and is
//   cleared by the card as it is written. With IOactive (0x20; TR 0x4) a write of the I/O
//   register drives the outputs (bits 16-31), else it changes nothing. The TR card sets
//   CONTROL bit 31 when active and Running become set together (the reset has taken) and
//   clears it with active; the host cannot write it.
// - IsCal, ErrPosCode and ErrPosDiff in DEBUG are set by the test (SetDebugFlags).
// - Every output edge is recorded with its time, the position then and the slot that
//   drove it (-1: the registers or an I/O write); the oldest are dropped beyond
//   kEdgeLimit, or the limit a long-running owner sets (SetEdgeLimit).
//
// Time is the card clock's microseconds; completions fall on whole microseconds, the
// first at which the condition holds, so stepping coarsely or finely gives the same run.
//
// Not thread-safe: the card's lock guards it (the host's requests and the world's steps).
#pragma once
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "sim/trigger/SimTimeCounter.h"

namespace sim::trigger {

enum class CardLayout { Tr8, Fpga, Tr };

struct OutputEdge {
  int64_t us = 0;        // card clock microseconds
  int32_t position = 0;  // position counts at the edge
  int32_t slot = -1;     // the instruction's slot; -1 from the registers or an I/O write
  uint8_t line = 0;      // 0-15
  bool rising = false;
  bool operator==(const OutputEdge&) const = default;
};

class CardEngine {
 public:
  static constexpr int64_t kNever = INT64_MAX;
  static constexpr size_t kEdgeLimit = 4'000'000;
  // DEBUG bits the test sets.
  static constexpr uint32_t kTestDebugBits = 0x100 | 0x200 | 0x800;  // ErrPosCode, ErrPosDiff, IsCal

  // memory: the card's words (shared by both heads on the FPGA card); the ring is
  // slotCount slots from word memoryBase. counter: the card's time counter.
  CardEngine(CardLayout layout, std::vector<uint32_t>& memory, uint32_t memoryBase, uint32_t slotCount,
             const SimTimeCounter& counter);
  CardEngine(const CardEngine&) = delete;
  CardEngine& operator=(const CardEngine&) = delete;

  // ---- the host's requests ---------------------------------------------------------
  // A register the engine keeps: true with its value at nowUs; false for any other.
  bool ReadRegister(uint32_t number, int64_t nowUs, uint32_t& value) const;
  // After a register write: stored holds every register of the layout as last written
  // (this one included); an executed instruction is taken from it.
  void RegisterWritten(uint32_t number, std::span<const uint32_t> stored, int64_t nowUs);
  // After the host wrote words of the card memory (word offset from the card's start).
  void MemoryWritten(uint64_t wordOffset, uint64_t words);

  // ---- the test's controls -----------------------------------------------------------
  // A position that stands (until the world moves it).
  void SetStaticPosition(int32_t counts, int64_t nowUs);
  void SetPositionZ(int32_t counts) { positionZ_ = counts; }
  void SetInputs(uint16_t inputs) { inputs_ = inputs; }
  void SetDebugFlags(uint32_t bits) { testDebug_ = bits & kTestDebugBits; }
  uint16_t Inputs() const { return inputs_; }
  uint16_t Outputs() const { return outputs_; }
  uint32_t Control() const { return control_; }
  uint32_t CommandPointer() const { return commandPointer_; }
  uint32_t DebugPointer() const { return debugPointer_; }
  int32_t PositionAt(int64_t us) const;
  uint64_t Starvations() const { return starvations_; }
  // Rising FORMATTER edges so far.
  uint64_t FormatterRises() const { return formatterRises_; }
  const std::deque<OutputEdge>& Edges() const { return edges_; }
  uint64_t DroppedEdges() const { return droppedEdges_; }
  void ClearEdges() { edges_.clear(); }
  // Keeps at most limit (at least 1) edges from now on, the newest.
  void SetEdgeLimit(size_t limit);
  uint32_t SlotMask() const { return slotCount_ - 1; }
  // What the card waits for now, for a test's failure message: the running slot, its
  // conditions and outputs, the inputs, outputs and CONTROL.
  std::string DescribeWait(int64_t nowUs) const;

  // ---- the world's steps -------------------------------------------------------------
  // The position from t0 on: counts0 + countsPerUs x (t - t0).
  void SetMotion(int64_t t0, double counts0, double countsPerUs);
  // Input lines in mask take the levels' bits.
  void SetInputLines(uint16_t mask, uint16_t levels) { inputs_ = static_cast<uint16_t>((inputs_ & ~mask) | (levels & mask)); }
  // Completes and fetches what is due at t (zero-time chains included). True when the
  // outputs changed.
  bool RunAt(int64_t t);
  // The next microsecond after now at which something completes with the inputs and the
  // motion as they are; kNever when nothing will.
  int64_t NextEventUs(int64_t now) const;

 private:
  struct Bits {
    uint32_t active, running, ioActive, skip, softTrigger, softEnable, noDebug, resetDone;
  };
  // The running instruction, decoded.
  struct Instruction {
    bool valid = false;
    int32_t slot = -1;
    int64_t startUs = 0;
    uint32_t words[8] = {};
    uint32_t output = 0;
    bool drives = true;  // false: completes without outputs (TR invalid)
    bool position = false, ge = false, positionZ = false;
    int32_t target = 0;
    bool time = false, relative = false;
    uint32_t ticks = 0;
    bool maskA = false, maskB = false, masksAnd = false;
    uint32_t maskWordA = 0, maskWordB = 0;
    bool softTR = false, softEN = false;
  };

  static Bits BitsFor(CardLayout layout);
  bool Running() const { return (control_ & bits_.active) && (control_ & bits_.running); }
  void Load(std::span<const uint32_t> words, int32_t slot, int64_t t);
  // Fetches the next slot; false (and NoCmd) when it was not written.
  bool Fetch(int64_t t);
  // The first microsecond >= now at which the running instruction completes.
  int64_t Earliest(int64_t now) const;
  // The interval [lo, hi) in which the position condition holds.
  void PositionWindow(int64_t now, int64_t& lo, int64_t& hi) const;
  double CountsAt(int64_t t) const { return counts0_ + countsPerUs_ * static_cast<double>(t - motionT0_); }
  // The first whole microsecond >= from at which above (or, !above, below) threshold
  // holds; the motion must go that way.
  int64_t FirstTime(double threshold, bool above, int64_t from) const;
  void Complete(int64_t t);
  void DriveOutputs(uint32_t outputs, int64_t t, int32_t slot);
  void WriteControl(uint32_t value);
  uint32_t IoWord() const { return inputs_ | (uint32_t{outputs_} << 16); }
  bool MaskHolds(uint32_t word) const { return (((inputs_ ^ (word >> 16)) & word) & 0xFFFF) == 0; }

  const CardLayout layout_;
  const Bits bits_;
  std::vector<uint32_t>& memory_;
  const uint32_t memoryBase_;
  const uint32_t slotCount_;
  const uint32_t slotWords_;
  const SimTimeCounter& counter_;
  std::vector<uint8_t> written_;  // per slot: written by the host since it last ran

  uint32_t control_ = 0;
  uint32_t commandPointer_ = 0;
  uint32_t debugPointer_ = 0;
  uint32_t fireBits_ = 0;
  uint32_t testDebug_ = 0;
  bool starving_ = false;
  uint64_t starvations_ = 0;
  uint32_t debugWords_[6] = {};  // latest record 0-2, the one before 3-5
  uint16_t inputs_ = 0;
  uint16_t outputs_ = 0;
  int32_t positionZ_ = 0;
  int64_t motionT0_ = 0;
  double counts0_ = 0.0;
  double countsPerUs_ = 0.0;
  Instruction current_;
  std::deque<OutputEdge> edges_;
  size_t edgeLimit_ = kEdgeLimit;
  uint64_t droppedEdges_ = 0;
  uint64_t formatterRises_ = 0;
};

}  // namespace sim::trigger
