// The one entry of the window module (liborvix_ui.so beside the program): makes the Qt
// toolkit for main's arguments (Qt takes out its own options). The program owns the
// toolkit and deletes it before it unloads the module.
#pragma once
#include "app/DialogToolkit.h"

extern "C" DialogToolkit* orvix_ui_create_toolkit(int* argc, char** argv);
using UiToolkitMaker = DialogToolkit* (*)(int* argc, char** argv);
inline constexpr const char* kUiModuleName = "liborvix_ui.so";
inline constexpr const char* kUiModuleEntry = "orvix_ui_create_toolkit";
