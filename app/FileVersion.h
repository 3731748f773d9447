// FileVersion: the version of a program file, formatted for the log and the registry.
// Our programs carry the version of the build (the project version), so the version
// of any file that exists is the build's; a file that does not exist has none (empty
// texts). Thread-safe after construction (immutable).
#pragma once
#include <string>

class FileVersion {
 public:
  // The version of fileName (empty for a file that does not exist); an empty name
  // means the running program.
  explicit FileVersion(const std::string& fileName = {});
  // An explicit four-part version (major.minor.third.fourth).
  FileVersion(int major, int minor, int third, int fourth);

  // "%i.%02i.%02i Build %04i": 1.2.3.4 gives "1.02.03 Build 0004".
  const std::string& GetVersionText() const { return versionText_; }
  // The product's major version, "%i".
  const std::string& GetMajorVersionText() const { return majorText_; }
  bool HasVersion() const { return hasVersion_; }
  // Frees the version data; the texts stay.
  void Release() {}

 private:
  void Format(int major, int minor, int third, int fourth);

  bool hasVersion_ = false;
  std::string versionText_;
  std::string majorText_;
};
