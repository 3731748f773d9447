/*
 * Switches and reads a signal tower's lamps through the tower's I/O engine. Write and Read make
 * the null check, so the handle -1 that stands for a missing tower never reaches the engine.
 */
#include "machine/TowerLamps.h"

#include "fieldio/IOEngine.h"
#include "fieldio/SignalTower.h"

int TowerLamps::Red() const { return tower_ != nullptr ? tower_->GetRed() : -1; }
int TowerLamps::Yellow() const { return tower_ != nullptr ? tower_->GetYellow() : -1; }
int TowerLamps::Green() const { return tower_ != nullptr ? tower_->GetGreen() : -1; }

void TowerLamps::Write(int handle, bool on) const {
  if (tower_ != nullptr) tower_->GetEngine()->SetDigital(handle, on);
}

bool TowerLamps::Read(int handle) const { return tower_ != nullptr && tower_->GetEngine()->GetDigital(handle); }

void TowerLamps::SetRedLamp(bool on) {
  // Stored before the output is written, so a flash cycle starting in between already finds a lamp
  // being switched on as held.
  redHeld_ = on;
  Write(Red(), on);
}

void TowerLamps::SetYellowLamp(bool on) {
  yellowHeld_ = on;
  Write(Yellow(), on);
}

void TowerLamps::SetGreenLamp(bool on) { Write(Green(), on); }

void TowerLamps::ResetRedAndYellow() {
  SetRedLamp(false);
  SetYellowLamp(false);
}

bool TowerLamps::IsRedOn() const { return Read(Red()); }
bool TowerLamps::IsYellowOn() const { return Read(Yellow()); }
bool TowerLamps::IsGreenOn() const { return Read(Green()); }

void TowerLamps::Flash(bool red, bool yellow) {
  if (tower_ == nullptr) return;
  // Writing the inverse of the level read gives one blink per two calls.
  if (!redHeld_.load()) Write(Red(), red && !Read(Red()));
  if (!yellowHeld_.load()) Write(Yellow(), yellow && !Read(Yellow()));
}
