// orvix-regedit: saves and restores registry keys from a shell, as Orvix does for its
// registry save files.
//
//   orvix-regedit /e FILE "HKEY_LOCAL_MACHINE\<key>"   export the key and its sub-keys
//   orvix-regedit /s /i FILE                           import silently
//   orvix-regedit /s FILE                              the same
//
// Imports are accepted only below HKEY_LOCAL_MACHINE\Software\Corvane\Halvane and are
// applied all or nothing. The store is the one at ORVIX_REGISTRY. Exit code 0 on success,
// 1 on failure, 2 on a bad command line; messages go to standard error.
//
// Arguments are positional: the file is whatever stands in its place, so a file name that
// begins with '/' or '-' is never taken for a switch.
#include <fcntl.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/FileOps.h"
#include "platform/LastError.h"
#include "platform/RegFile.h"
#include "platform/Registry.h"

namespace {

constexpr size_t kMaxFileBytes = 64u << 20;  // save files are kilobytes

int Fail(const std::string& message) {
  std::cerr << "orvix-regedit: " << message << "\n";
  return 1;
}

int Usage() {
  std::cerr << "usage: orvix-regedit /e FILE \"HKEY_LOCAL_MACHINE\\<key>\"\n"
               "       orvix-regedit /s [/i] FILE\n";
  return 2;
}

bool IsSwitch(const std::string& arg, char letter) {
  return arg.size() == 2 && arg[0] == '/' && (arg[1] == letter || arg[1] == letter - 'a' + 'A');
}

// The text of the last system error (errno texts throughout).
std::string LastErrorText() { return std::strerror(static_cast<int>(platform::GetLastError())); }

bool ReadWholeFile(const std::string& path, std::string& out, std::string& error) {
  platform::FileOps& ops = platform::GetFileOps();
  const int fd = ops.Open(path, O_RDONLY, 0);
  if (fd < 0) {
    error = "cannot open " + path + ": " + LastErrorText();
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ops.Read(fd, buf, sizeof buf);
    if (n < 0) {
      error = "cannot read " + path + ": " + LastErrorText();
      ops.Close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxFileBytes) {
      error = path + " is too large for a registry file";
      ops.Close(fd);
      return false;
    }
  }
  ops.Close(fd);
  return true;
}

// Writes through a temporary file in the same folder and renames it into place, so a
// failed export never leaves a truncated save file under the final name.
bool WriteWholeFile(const std::string& path, const std::string& data, std::string& error) {
  platform::FileOps& ops = platform::GetFileOps();
  std::string name = path + ".XXXXXX";
  const int fd = ops.CreateTemp(name);
  if (fd < 0) {
    error = "cannot create " + path + ": " + LastErrorText();
    return false;
  }
  // The mode a plain create would have given (the temporary starts at 0600).
  ops.SetMode(fd, platform::ModeUnderUmask(0666));
  bool ok = platform::WriteFully(fd, data.data(), data.size()) && ops.Fsync(fd);
  if (!ops.Close(fd)) ok = false;
  if (ok && !ops.Rename(name, path)) ok = false;
  if (!ok) {
    const std::string reason = LastErrorText();
    ops.Unlink(name);
    error = "cannot write " + path + ": " + reason;
  }
  return ok;
}

std::shared_ptr<platform::RegistryStore> OpenStore() {
  auto store = platform::RegistryStore::Default();
  if (!store) Fail("cannot open the registry: " + platform::RegistryStore::LastError());
  return store;
}

int Export(const std::string& file, const std::string& key) {
  auto store = OpenStore();
  if (!store) return 1;
  std::string bytes, error;
  if (!platform::ExportRegFile(*store, key, bytes, &error)) return Fail(error);
  if (!WriteWholeFile(file, bytes, error)) return Fail(error);
  return 0;
}

int Import(const std::string& file) {
  std::string bytes, error;
  if (!ReadWholeFile(file, bytes, error)) return Fail(error);
  auto store = OpenStore();
  if (!store) return 1;
  if (!platform::ImportRegFile(*store, bytes, platform::kRegistryImportRoot, &error))
    return Fail(file + ": " + error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && IsSwitch(args[0], 'e')) return Export(args[1], args[2]);
  if (args.size() == 3 && IsSwitch(args[0], 's') && IsSwitch(args[1], 'i')) return Import(args[2]);
  if (args.size() == 2 && IsSwitch(args[0], 's')) return Import(args[1]);
  return Usage();
}
