// SimWorld: the simulated machine around one or two exposure heads on one clock: each
// head's trigger logic (two PCI cards, TR8 or TR, or both halves of one FPGA card), the
// motion of its X and Y axes, each following the drive it was handed (AxisDrive; none:
// the axis stands), and, when the test gives one, its formatter board. Orvix's own code
// reaches the cards through the kernel-device table and the drives by their own paths
// (orvix-sim: servo drives on the Interbus ring), exactly as on a machine.
//
// Time. The world owns a ManualClock, kept in microseconds, and (unless told not to)
// installs it as the process clock. Advance(us) moves virtual time: within it the world
// runs event by event, so each instruction completes at the first whole microsecond at
// which its condition holds and every motion is linear between events; stepping in
// 10 us or in 1 ms gives the same edges. What Orvix's threads did between steps (card
// requests, drive commands) takes effect at the step's start. A drive's arrival, and the
// formatter triggers of the step, are reported at its end. Someone else moving the clock
// (a platform::SteppingDrivePacer) is caught up with at the next step.
//
// The wiring (head h, other head o):
// - Servos: a commanded move drives its in-position input low at once (X: card h
//   input 1; Y: card h input 2 and card o input 3) and raises it on arrival. An axis
//   moves only while every clearance wired to it is high: X card h output 1; Y card h
//   output 2 and card o output 3. The card's position register is Y x 10 + the head's
//   encoder offset (SetEncoderOffset).
// - The two cards are cross-wired: outputs 12-13 (BK0, BK1) of one are inputs 12-13 of
//   the other.
// - Each rising FORMATTER edge (output 0) is one FormatterBoardSim::InjectTriggers(1) to
//   the head's board, in order; all edges (ZF, laser, ...) stay in the card's record.
// - sharedX: both heads ride one X carriage, which the X drive that started a move last
//   moves (the first head's until the second head's starts one: a job for the second
//   head alone moves its own X drive, a job of both heads the first head's). Both cards'
//   X in-position input follows that drive, and both heads' FORMATTER edges are placed
//   at its X. The carriage is where that drive's axis is: handing over to the other
//   drive puts it where the other drive stands.
// Idle axes start in position; a single-head world has no "other Y" (input 3 low).
//
// The runner: StartRunner(factor) has a thread advance the world at factor times real
// time, with a ScaledClock of that factor as the process clock (continuing the world's
// time), so Orvix's threads, whose timed waits follow the process clock, run with the
// world. Each of its steps catches up with the scaled clock; between steps the world
// lags it by up to a step (more while the machine cannot keep up). StopRunner catches
// up and reinstalls the ManualClock.
//
// Threads: Advance, the runner and the test controls may be called from any thread;
// one world lock serialises the steps, which hold the cards' locks while they run.
// REQUIRES: one world per process at a time (the device names are process-wide); the
// world outlives every thread that uses its clock, cards or drives.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/DrivePacer.h"
#include "sim/formatter/FormatterBoardSim.h"
#include "sim/world/AxisDrive.h"
#include "sim/trigger/FpgaCardSim.h"
#include "sim/trigger/TriggerCardSim.h"

namespace sim::world {

class SimWorld {
 public:
  enum class Cards { Tr8, Tr, Fpga };
  struct Config {
    Cards cards = Cards::Tr8;
    int heads = 2;  // 1 or 2
    double cardClockHz = 34'000'000.0;
    int32_t indexPin = 15;  // PCI cards' index input
    bool installClock = true;
    // Two heads on one X carriage: the X servo that started a move last reports its
    // in-position to both cards (input 1).
    bool sharedX = false;
    // False: each step drops the cards' output edges once it has read them, for a long run
    // that keeps no record of them (tests that look back over a run keep them).
    bool keepCardEdges = true;
  };

  explicit SimWorld(const Config& config);
  // Stops the runner; restores the system clock when the world had installed its own.
  ~SimWorld();
  SimWorld(const SimWorld&) = delete;
  SimWorld& operator=(const SimWorld&) = delete;

  platform::ManualClock& Clock() { return clock_; }
  int64_t NowUs() const;
  // A pacer whose sleeps step the world and whose time is the world's: for Orvix code
  // that paces itself (device construction, SkipAndWait) in stepped tests.
  platform::DrivePacer& Pacer();

  int Heads() const { return static_cast<int>(heads_.size()); }
  // The card of a head and the index of the head's engine on it (FPGA: the head).
  sim::trigger::SimCard& Card(int head);
  int EngineOf(int head) const;
  // REQUIRES: PCI cards / the FPGA card.
  sim::trigger::TriggerCardSim& PciCard(int head);
  sim::trigger::FpgaCardSim& FpgaCard();
  // Hands an axis to a drive (not owned; null: none, the axis stands where it is). The
  // axis stands where the new drive says it is. REQUIRES: the drive outlives its use;
  // hand the axis to null before it goes.
  enum class AxisName { X, Y };
  void SetAxisDrive(int head, AxisName axis, AxisDrive* drive);
  // Position counts at Y = 0.
  void SetEncoderOffset(int head, int32_t counts);
  // The head's board (not owned, started by the test; null: none). Only rising edges
  // after this call are delivered.
  void SetFormatterBoard(int head, sim::FormatterBoardSim* board);
  uint64_t TriggersDelivered(int head) const;
  // Called on the stepping thread, under the world's lock, just before each trigger is
  // delivered to the head's board: the head's X and Y (micrometres) at its FORMATTER
  // edge (Y from the card's position counts less the encoder offset). Must not call the
  // world. Empty: none.
  using EdgeObserver = std::function<void(double xUm, double yUm)>;
  void SetFormatterEdgeObserver(int head, EdgeObserver observer);
  // The head's Y position in micrometres.
  double PositionY(int head) const;
  // Each head's axes and what its card waits for, a line each, for a test's failure
  // message.
  std::string Describe();
  // Each head's drive positions (micrometres, the drives' own coordinates) at one instant;
  // X is that of the carriage that carries the head (sharedX: the one carriage).
  struct DrivePositions {
    int64_t us = 0;
    int heads = 0;
    std::array<double, 2> x{};
    std::array<double, 2> y{};
  };
  // Called on the stepping thread, under the world's lock, at every instant of a step at
  // which a drive may start, stop or change its speed, and at the step's end. Between two
  // calls in a row every axis moves in a straight line at a constant speed; a position
  // set from outside (the drive says it stands elsewhere) shows as a second call at the same
  // instant. Must not call the world. Empty: none.
  using MotionObserver = std::function<void(const DrivePositions&)>;
  void SetMotionObserver(MotionObserver observer);

  // Moves virtual time on by us (> 0) in one step, or in steps of at most stepUs.
  void Advance(int64_t us);
  void AdvanceInSteps(int64_t us, int64_t stepUs);

  // stepUs: the virtual time between the runner's steps. REQUIRES: factor > 0,
  // stepUs > 0, no runner active.
  void StartRunner(double factor, int64_t stepUs = 1000);
  void StopRunner();

 private:
  struct Axis {
    AxisDrive* drive = nullptr;  // the one the axis follows; null: none
    uint64_t serial = 0;  // the move being run
    bool moving = false;
    double target = 0.0;
    double speedUmPerUs = 0.0;
    bool enabled = true;  // every clearance high
    // The segment: y0 + v x (t - t0).
    double y0 = 0.0;
    int64_t t0 = 0;
    double v = 0.0;
    int64_t arrivalUs = 0;  // while moving and enabled
    double reported = 0.0;  // what the drive was told last
    double At(int64_t t) const { return y0 + v * static_cast<double>(t - t0); }
  };
  struct Head {
    Axis x;
    Axis y;
    sim::trigger::CardEngine* engine = nullptr;  // set while a step runs
    int32_t encoderOffset = 0;
    sim::FormatterBoardSim* board = nullptr;
    uint64_t delivered = 0;
    uint64_t risesSeen = 0;
    EdgeObserver edgeObserver;
  };
  class WorldPacer;

  // REQUIRES: mutex_ held. Runs from nowUs_ to end.
  void Step(int64_t end);
  std::vector<std::unique_lock<std::mutex>> LockCards();
  void SampleDrives(int64_t t);
  // Runs what is due at t, and its consequences through the wiring, until nothing moves.
  void Settle(int64_t t);
  // Clearances, cross-wiring and in-position inputs from the cards' outputs and the
  // axes; true when an input changed.
  bool ApplyWiring(int64_t t);
  void Rebase(int head, Axis& axis, int64_t t);
  void SetCardMotion(int head);
  void Arrive(int head, Axis& axis, int64_t t);
  void SetInPosition(int head, bool yAxis, bool high);
  // The X axis that carries head h: with sharedX the carrier's for both.
  const Axis& CarriageX(size_t h) const;
  int64_t NextEvent(int64_t now) const;
  void NotifyMotion(int64_t t);
  void RunnerLoop(const platform::ScaledClock& scaled, double factor, int64_t stepUs);

  const Config config_;
  platform::ManualClock clock_;
  std::unique_ptr<WorldPacer> pacer_;
  std::vector<std::unique_ptr<sim::trigger::TriggerCardSim>> pciCards_;
  std::unique_ptr<sim::trigger::FpgaCardSim> fpgaCard_;
  std::vector<std::unique_ptr<Head>> heads_;
  size_t carrier_ = 0;  // sharedX: the head whose X drive moves the carriage
  MotionObserver motionObserver_;

  mutable std::mutex mutex_;  // the steps and the test controls
  int64_t nowUs_;

  std::vector<std::unique_ptr<platform::ScaledClock>> scaledClocks_;  // kept: readers may hold one
  std::thread runner_;
  std::atomic<bool> runnerStop_{false};
};

}  // namespace sim::world
