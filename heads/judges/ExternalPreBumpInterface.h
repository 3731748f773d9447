// ExternalPreBumpInterface: the external pre-bump unit as the collision judge sees it
// (the pre-bump of machine/ implements it and registers itself with the judge).
//
// Threads: the judge asks under its own lock from the heads', drives' and automations'
// threads; implementations answer from their own state.
#pragma once
#include "app/Geometry.h"

class ExternalPreBumpInterface {
 public:
  virtual ~ExternalPreBumpInterface() = default;
  // The rectangle (micrometres, head coordinates of the flatbed) the unit occupies now;
  // the judge uses its left X.
  virtual RECT GetBlockedArea() = 0;
  // True when no bump unit or drive is installed, else only while the unit waits in its
  // waiting position without error.
  virtual bool IsBumpWaiting() = 0;
};
