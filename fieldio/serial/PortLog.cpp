/*
 * Writes time-stamped entries to one port's log file and turns port names and data bytes into text
 * fit for it. Open builds a LogFile from the cleaned name, Write stamps and flushes each entry,
 * and Printf formats its text and hands it to Write. One mutex guards the file pointer and is held
 * for a whole entry, so entries from two threads do not mix.
 */
#include "fieldio/serial/PortLog.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "platform/Clock.h"
#include "platform/StringFormat.h"

// Defined here because the header only declares LogFile, and destroying the unique_ptr needs the
// full type.
PortLog::PortLog() = default;
PortLog::~PortLog() = default;

std::string PortLog::CleanName(std::string_view portName) {
  std::string clean(portName);
  for (char& c : clean) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return clean;
}

std::string PortLog::PathFor(std::string_view portName) {
  return ".\\logs\\Port" + CleanName(portName) + ".log";
}

std::string PortLog::DataText(const char* data, size_t size) {
  if (data == nullptr || size == 0) return {};
  return LogFile::EscapeControls(std::string_view(data, size));
}

void PortLog::Open(std::string_view portName) {
  // Made outside the lock: opening reads the registry and may report.
  auto file = std::make_unique<LogFile>(PathFor(portName), kRegistryRootKey);
  std::lock_guard<std::mutex> lock(mutex_);
  file_ = std::move(file);
}

// The file is moved out under the lock and destroyed after it is released, so other threads do not
// wait for the closing.
void PortLog::Close() {
  std::unique_ptr<LogFile> file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    file = std::move(file_);
  }
}

bool PortLog::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ != nullptr;
}

std::string PortLog::Path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ ? file_->Path() : std::string();
}

void PortLog::Write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  const platform::WallTime now = platform::GetClock().WallNow();
  char stamp[16];
  // The remainders keep each field to two digits; with the tab that makes 9 characters.
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d\t", now.hour % 100, now.minute % 100,
                now.second % 100);
  *file_ << stamp;
  file_->write(text.data(), static_cast<std::streamsize>(text.size()));
  file_->flush();
}

void PortLog::Printf(const char* format, ...) {
  // Spares the formatting when closed; Write checks again, as the log may be closed in between.
  if (!IsOpen()) return;
  va_list args;
  va_start(args, format);
  const std::string text = platform::StringVPrintf(format, args);
  va_end(args);
  Write(text);
}
