// TowerLamps: the machine's switching of its signal tower's lamps. The health watch
// flashes red and yellow for warnings unless another part holds a lamp: a part that
// switches red or yellow itself (exposure thread, automatic start, automations, GUI
// commands) stores the level it writes as the lamp's held flag, and the watch leaves a
// held lamp alone.
//
// Without a tower every switch does nothing. Safe from any thread: the flags are
// atomic and each switch is one output write; a write racing the watch's flash is put
// right by the next cycle.
#pragma once
#include <atomic>

class SignalTower;

class TowerLamps {
 public:
  explicit TowerLamps(SignalTower* tower = nullptr) : tower_(tower) {}
  TowerLamps(const TowerLamps&) = delete;
  TowerLamps& operator=(const TowerLamps&) = delete;

  void Attach(SignalTower* tower) { tower_ = tower; }
  bool HasTower() const { return tower_ != nullptr; }

  // Stores on as the held flag and switches the lamp to on.
  void SetRedLamp(bool on);
  void SetYellowLamp(bool on);
  void SetGreenLamp(bool on);
  // Red and yellow off with both held flags cleared.
  void ResetRedAndYellow();
  bool IsRedHeld() const { return redHeld_.load(); }
  bool IsYellowHeld() const { return yellowHeld_.load(); }
  bool IsRedOn() const;
  bool IsYellowOn() const;
  bool IsGreenOn() const;

  // The watch's cycle: each lamp that is not held toggles when flashing is wanted, else
  // goes off.
  void Flash(bool red, bool yellow);

 private:
  void Write(int handle, bool on) const;
  bool Read(int handle) const;
  int Red() const;
  int Yellow() const;
  int Green() const;

  SignalTower* tower_;
  std::atomic<bool> redHeld_{false};
  std::atomic<bool> yellowHeld_{false};
};
