// The post-handling roots a test writes: "JobRoots" or "TargetRoots" as the multi-string
// value the machine reads (header-only).
#pragma once
#include <string>
#include <vector>

#include "machine/PostHandlerRoots.h"
#include "platform/Registry.h"

namespace machinetest {

inline void WritePostHandlerRoots(platform::RegistryStore& store, const char* name,
                                  const std::vector<std::string>& roots) {
  std::string data;
  for (const std::string& root : roots) data += root + std::string(1, '\0');
  data.push_back('\0');
  store.SetValue(platform::Hive::LocalMachine, PostHandlerRoots::Key(), name, platform::REG_MULTI_SZ, data);
}

}  // namespace machinetest
