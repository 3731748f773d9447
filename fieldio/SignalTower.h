// SignalTower: the three lamp outputs of the machine's signal tower. The machine builds
// it with the names "Red", "Yellow" and "Green" under "Automation\SignalTower\" and
// switches the lamps through IOEngine::SetDigital on the stored handles.
#pragma once
#include <string>

class IOEngine;

// One lamp's point: its name and path under the I/O configuration key.
struct SignalLamp {
  std::string name;
  std::string path;
};

struct SignalTowerParams {
  IOEngine* engine = nullptr;
  SignalLamp red;
  SignalLamp yellow;
  SignalLamp green;
};

class SignalTower {
 public:
  // Installs the three outputs in the order red, yellow, green (no observers). Errors of
  // the engine reach the caller unchanged; a null engine throws Error 208.
  explicit SignalTower(SignalTowerParams params);
  virtual ~SignalTower() = default;
  SignalTower(const SignalTower&) = delete;
  SignalTower& operator=(const SignalTower&) = delete;

  int GetRed() const { return red_; }
  int GetYellow() const { return yellow_; }
  int GetGreen() const { return green_; }
  IOEngine* GetEngine() const { return engine_; }

 private:
  IOEngine* engine_;
  int red_;
  int yellow_;
  int green_;
};
