#include "fieldio/interbus/PCPModule.h"

std::recursive_mutex& PCPModule::Lock() {
  static std::recursive_mutex lock;
  return lock;
}
