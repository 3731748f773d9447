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
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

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

bool ReadWholeFile(const std::string& path, std::string& out, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxFileBytes) {
      error = path + " is too large for a registry file";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// Writes through a temporary file in the same folder and renames it into place, so a
// failed export never leaves a truncated save file under the final name.
bool WriteWholeFile(const std::string& path, const std::string& data, std::string& error) {
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(name.data(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(name.data());
    error = "cannot write " + path + ": " + std::strerror(err);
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
