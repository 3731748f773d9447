// Puncher564Interface: what the 564 magazine asks of the puncher module before it moves.
#pragma once

class Puncher564Interface {
 public:
  virtual ~Puncher564Interface() = default;
  // True without a foot puncher, else the level of "PuncherFixMovedIn".
  virtual bool IsSafeForMagazine() = 0;
  // Consecutive scans in the magazine-safe position (0 after any other scan).
  virtual int GetSafeScanCount() = 0;
  // The puncher works with the SPC11 control ("SPC11Controlled[bool]").
  virtual bool IsSPC11Controlled() = 0;
};
