// DigitalOut: an output signal as its owner holds it, with the last level set or read.
// Installed through IOEngine at construction; every Set and Get goes through the engine.
// On an inactive point Set only changes the remembered level, and the next Get replaces
// it with the engine's default value.
//
// Usable from any thread; the remembered level is atomic.
#pragma once
#include <atomic>
#include <string_view>

class IOEngine;

class DigitalOut {
 public:
  // Installs the signal (no observer) and takes its level. Errors of the engine reach
  // the caller unchanged.
  DigitalOut(IOEngine& engine, std::string_view name, std::string_view path);
  DigitalOut(const DigitalOut&) = delete;
  DigitalOut& operator=(const DigitalOut&) = delete;

  // Remembers level, then sets the output.
  void Set(bool level);
  // Reads the output back, remembers and returns it.
  bool Get();
  // The level last set or read, without a bus access.
  bool GetLevel() const { return level_.load(); }
  int GetHandle() const { return handle_; }

 private:
  IOEngine* engine_;
  int handle_;
  std::atomic<bool> level_;
};
