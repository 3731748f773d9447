/*
 * Turns a library path, or an empty one, into a reference-counted camera assistant. The
 * constructor loads the library, calls its factory and takes the first reference; GetAssistant
 * adds one for its caller. The destructor drops the loader's own reference before the PDLL base is
 * destroyed, while the assistant's code is still loaded.
 */
#include "machine/COptivaneLoader.h"

#include "app/Error.h"
#include "machine/CSimulatedOptivane.h"

COptivaneLoader::COptivaneLoader(const std::string& libraryPath) {
  if (libraryPath.empty()) {
    assistant_ = new CSimulatedOptivane();
    assistant_->AddRef();
    return;
  }
  SetName(libraryPath.c_str());
  Load();
  assistant_ = CreateAssistant();
  if (assistant_ != nullptr) assistant_->AddRef();
}

COptivaneLoader::~COptivaneLoader() {
  if (assistant_ != nullptr) assistant_->Release();
  assistant_ = nullptr;
}

IOptivaneInterface* COptivaneLoader::CreateAssistant() {
  if (!IsLoaded()) return nullptr;
  if (!factoryLooked_) {
    // Set before the lookup, so a missing export is reported just once.
    factoryLooked_ = true;
    factory_ = reinterpret_cast<CreateOptivaneInstanceFunction>(Library().Lookup(kCreateOptivaneInstanceName));
    if (factory_ == nullptr) {
      Error(Error::FATAL, 2029, -1, "Library %s not used: no entry point %s", Library().Path().c_str(),
            kCreateOptivaneInstanceName);
    }
  }
  return factory_ != nullptr ? factory_() : nullptr;
}

IOptivaneInterface* COptivaneLoader::GetAssistant() {
  if (assistant_ != nullptr) assistant_->AddRef();
  return assistant_;
}
