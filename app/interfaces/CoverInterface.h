// CoverInterface: the machine's cover as the GUI side reaches it (the cover of machine/
// implements it; the machine hands it out). Safe to call from several threads.
#pragma once

class CoverInterface {
 public:
  virtual ~CoverInterface() = default;
  virtual bool IsClosed() = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};
