// ProgramMain: the whole of main() of Orvix, shared by the plain program and the program
// that runs it beside the simulated machine. Blocks the termination signals (call it
// before any thread starts), chooses window or headless, builds the ProcessContext and
// runs the application object.
#pragma once
#include <functional>
#include "program/ProcessContext.h"

struct ProgramHooks {
  // Adds to the context's options before it is built (the simulated machine hands in
  // its machine options); null: the production options only.
  std::function<void(ProcessContext::Options&)> adjust;
};

// The program's exit code.
int RunOrvixProgram(int argc, char** argv, const ProgramHooks& hooks = {});
