// IOptivaneLoaderInterface: what hands out camera assistants.
#pragma once

class IOptivaneInterface;

class IOptivaneLoaderInterface {
 public:
  virtual ~IOptivaneLoaderInterface() = default;
  // A new assistant holding no reference yet, or null when none can be made.
  virtual IOptivaneInterface* CreateAssistant() = 0;
};
