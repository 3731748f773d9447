#include "machine/PostHandlerRoots.h"

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/Directory.h"
#include "platform/Path.h"
#include "platform/Registry.h"

namespace {

std::vector<std::string> SplitMultiString(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    const size_t end = data.find('\0', start);
    const size_t stop = end == std::string::npos ? data.size() : end;
    if (stop == start) break;  // the closing empty string
    out.push_back(data.substr(start, stop - start));
    start = stop + 1;
  }
  return out;
}

std::vector<std::string> ReadMulti(const std::string& key, const char* name) {
  std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::Default();
  if (!store) return {};
  std::optional<platform::RegValue> value = store->GetValue(platform::Hive::LocalMachine, key, name);
  if (!value || value->type != platform::REG_MULTI_SZ) return {};
  return SplitMultiString(value->data);
}

// The roots of one value, canonical; the fallback when none is given.
std::vector<std::string> ReadRoots(const std::string& key, const char* name, bool fallback) {
  std::vector<std::string> given = ReadMulti(key, name);
  if (given.empty() && fallback) {
    std::string cwd;
    platform::CanonicalPath(".", cwd);
    const std::string jobs = platform::JoinPath(cwd, "jobs");
    platform::MakeDirectories(jobs);
    if (std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::Default()) {
      std::string data = jobs;
      data.append(2, '\0');
      store->SetValue(platform::Hive::LocalMachine, key, name, platform::REG_MULTI_SZ, data);
    }
    Error(702, key + name + ", create new entry", Error::WARNING);
    given.push_back(jobs);
  }
  std::vector<std::string> roots;
  for (const std::string& root : given) {
    const std::string local = platform::ToLocalPath(root);
    std::string canonical;
    if (!local.empty() && local[0] == '/' && platform::CanonicalPath(local, canonical) &&
        platform::IsRealDirectory(canonical)) {
      roots.push_back(canonical);
    } else {
      Error(702, key + name + ": no absolute folder: " + root, Error::WARNING);
    }
  }
  return roots;
}

}  // namespace

const std::string& PostHandlerRoots::Key() {
  static const std::string key = std::string(kRegistryRootKey) + "Workflow\\Posthandling\\";
  return key;
}

PostHandlerRoots::PostHandlerRoots(std::vector<std::string> jobRoots, std::vector<std::string> targetRoots)
    : jobRoots_(std::move(jobRoots)), targetRoots_(std::move(targetRoots)) {}

PostHandlerRoots PostHandlerRoots::Read() {
  std::vector<std::string> jobRoots = ReadRoots(Key(), "JobRoots", true);
  for (std::string& root : ReadRoots(std::string(kRegistryRootKey) + "Workflow\\", "HotFolderRoots", false))
    jobRoots.push_back(std::move(root));
  return PostHandlerRoots(std::move(jobRoots), ReadRoots(Key(), "TargetRoots", true));
}

platform::Confinement PostHandlerRoots::Check(const std::vector<std::string>& roots,
                                              const std::function<platform::Confinement(const std::string&)>& check) {
  // A path below a root decides there; one below none is outside.
  platform::Confinement nearest = platform::Confinement::Outside;
  for (const std::string& root : roots) {
    const platform::Confinement c = check(root);
    if (c == platform::Confinement::Inside) return c;
    if (c != platform::Confinement::Outside) nearest = c;
  }
  return nearest;
}

platform::Confinement PostHandlerRoots::CheckJobFile(const std::string& path) const {
  const std::string local = platform::ToLocalPath(path);
  return Check(jobRoots_, [&](const std::string& root) { return platform::CheckFileBeneath(root, local); });
}

platform::Confinement PostHandlerRoots::CheckTargetFolder(const std::string& folder, bool create,
                                                          bool* created) const {
  const std::string local = platform::ToLocalPath(folder);
  return Check(targetRoots_,
               [&](const std::string& root) { return platform::CheckFolderBeneath(root, local, create, created); });
}
