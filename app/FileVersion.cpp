#include "app/FileVersion.h"

#include <cstdio>

#include "platform/Path.h"

#ifndef ORVIX_VERSION_MAJOR
#define ORVIX_VERSION_MAJOR 0
#define ORVIX_VERSION_MINOR 0
#define ORVIX_VERSION_PATCH 0
#define ORVIX_VERSION_TWEAK 0
#endif

FileVersion::FileVersion(const std::string& fileName) {
  if (!fileName.empty() && !platform::FileExists(fileName)) return;
  Format(ORVIX_VERSION_MAJOR, ORVIX_VERSION_MINOR, ORVIX_VERSION_PATCH, ORVIX_VERSION_TWEAK);
}

FileVersion::FileVersion(int major, int minor, int third, int fourth) {
  Format(major, minor, third, fourth);
}

void FileVersion::Format(int major, int minor, int third, int fourth) {
  char text[96];
  std::snprintf(text, sizeof text, "%i.%02i.%02i Build %04i", major, minor, third, fourth);
  versionText_ = text;
  std::snprintf(text, sizeof text, "%i", major);
  majorText_ = text;
  hasVersion_ = true;
}
