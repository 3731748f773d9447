// Loader564Interface: what the 564 magazine and the full-automation machines ask of the
// 564 loader module; none of the queries waits but WaitLoadRunning.
#pragma once

class Loader564Interface {
 public:
  virtual ~Loader564Interface() = default;
  // LOADING_RUNNING while the load runs, LOADING_ABORTED on an abort, LOADING_TIMEOUT
  // after the time.
  virtual int WaitLoadRunning(int timeoutMs) = 0;
  virtual bool IsStopRequested() = 0;
  // True at once while the machine simulates the automation.
  virtual bool IsPlatePickedUp() = 0;
  virtual bool IsLoadAborted() = 0;
  virtual bool IsLayoutEmpty() = 0;
  // The loader has moved clear of the magazine.
  virtual bool IsClearOfMagazine() = 0;
};
