// The entry of the window module: the program loads it only when it shows a window, so a
// headless machine runs without Qt. Everything else the windows use comes from the
// program, which exports its symbols.
#include "app/ui/QtToolkit.h"
#include "app/ui/UiModuleEntry.h"

extern "C" DialogToolkit* orvix_ui_create_toolkit(int* argc, char** argv) {
  return new QtToolkit(*argc, argv);
}
