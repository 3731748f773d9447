// COptivaneLoader: reaches the camera assistant. Built with the absolute path of an
// assistant library it loads that library and asks its export "CreateOptivaneInstance"
// for the assistant; built with an empty path it makes the built-in simulated assistant.
// It holds one reference to the assistant until it is destroyed, then unloads the library.
//
// A library that is refused, cannot be loaded or lacks the export leaves the assistant
// null (reported once). The export is looked up once, also when it is missing.
//
// Not locked: built and destroyed on the machine's construction path; the assistant it
// hands out must be released before the loader is destroyed.
#pragma once
#include <string>
#include "machine/IOptivaneInterface.h"
#include "machine/IOptivaneLoaderInterface.h"
#include "machine/PDLL.h"

class COptivaneLoader : public PDLL, public IOptivaneLoaderInterface {
 public:
  explicit COptivaneLoader(const std::string& libraryPath);
  // Releases the held reference, then unloads the library.
  ~COptivaneLoader() override;

  // Null while the library is not loaded or lacks the export; else the export's object.
  IOptivaneInterface* CreateAssistant() override;
  // The assistant with one more reference for the caller, or null.
  IOptivaneInterface* GetAssistant();

 private:
  bool factoryLooked_ = false;
  CreateOptivaneInstanceFunction factory_ = nullptr;
  IOptivaneInterface* assistant_ = nullptr;
};
