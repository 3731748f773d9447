// TestEnvironment: what a test of registry- or log-using code needs, made and undone in
// one object: a temporary working directory (entered), a registry file of its own
// installed as the process's store and named in ORVIX_REGISTRY (so child processes such
// as orvix-regedit share it), a ManualClock as the process clock, the error masks at
// their start values and an empty ErrorList, and TZ=UTC so that time texts are fixed.
// For tests only (header-only, not part of any library). One at a time per process.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "app/LogFile.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/Registry.h"

class TestEnvironment {
 public:
  TestEnvironment() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvix-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    oldCwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    registryPath_ = dir_ + "/registry.db";
    std::string error;
    store_ = platform::RegistryStore::Open(registryPath_, &error);
    if (!store_) throw std::runtime_error("registry: " + error);
    platform::RegistryStore::SetDefault(store_);
    ::setenv("ORVIX_REGISTRY", registryPath_.c_str(), 1);
    platform::SetClock(&clock_);
    Error::SetLogMask(0xF);
    Error::SetGuiMask(0xF);
    ErrorList::Instance().Clear();
    platform::SetLastError(0);
  }

  ~TestEnvironment() {
    ErrorList::Instance().Clear();
    Error::SetLogMask(0xF);
    Error::SetGuiMask(0xF);
    platform::SetClock(nullptr);
    platform::RegistryStore::SetDefault(nullptr);
    store_.reset();
    ::unsetenv("ORVIX_REGISTRY");
    std::error_code ec;
    std::filesystem::current_path(oldCwd_, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  platform::ManualClock& Clock() { return clock_; }
  platform::RegistryStore& Store() { return *store_; }
  const std::string& Dir() const { return dir_; }
  const std::string& RegistryPath() const { return registryPath_; }

  // Today's error log below the working directory (logs/errDD.log by the manual clock).
  std::string ErrLogPath() const {
    const time_t seconds = static_cast<time_t>(clock_.WallMs() / 1000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    return LogFile::DailyPath(".\\logs\\err.log", utc.tm_mday);
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The lines of a file; a last line without "\n" is returned too.
  static std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  static void WriteFile(const std::string& path, const std::string& contents) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path().empty()
                                            ? std::filesystem::path(".")
                                            : std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
  }

  // Sets a file's last write time to a wall-clock value in milliseconds.
  static bool SetWriteTimeMs(const std::string& path, int64_t wallMs) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(wallMs / 1000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((wallMs % 1000) * 1000000);
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
  }

  // The entries of the error list with a given code.
  static std::vector<Error> ListEntries(int32_t code) {
    std::vector<Error> found;
    for (const Error& e : ErrorList::Instance().Snapshot())
      if (e.GetCode() == code) found.push_back(e);
    return found;
  }
  // The list entries of a code whose info matches pattern (a regular expression searched
  // anywhere) and whose level has every bit of level.
  static int CountEntries(int32_t code, const std::string& pattern = "", uint32_t level = 0) {
    const std::regex re(pattern);
    int n = 0;
    for (const Error& e : ListEntries(code))
      if (std::regex_search(e.GetInfo(), re) && (e.GetLevel() & level) == level) ++n;
    return n;
  }

 private:
  std::string dir_;
  std::string oldCwd_;
  std::string registryPath_;
  std::shared_ptr<platform::RegistryStore> store_;
  platform::ManualClock clock_;
};
