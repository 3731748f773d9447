// LanguageDll: the texts of the message codes and captions by number. They live in the
// language file resources/mrlang.txt (ISO-8859-1, one "number<TAB>text" a line; lines
// that are empty or begin with "#" are ignored), which stands in for the language
// library "mrlang.dll" of the installation.
//
// The file is looked up in this order: the path given, when it names a folder
// ("/x/mrlang.txt"); the folder in ORVIX_RESOURCES; <program folder>/../resources;
// the source tree's resources folder. A library name ending in ".dll" means the ".txt"
// file of the same base name. A file already loaded in the process is used again.
// A missing file gives empty texts; a malformed line is skipped with a note on standard
// error (the error report itself uses these texts, so it cannot report through Error).
//
// Texts are immutable after construction: any thread may ask, each gets its own copy.
#pragma once
#include <limits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class LanguageDll {
 public:
  static constexpr size_t kMaxText = 299;

  // The process-wide texts of "mrlang.dll" (loaded on first use, before threads run).
  static LanguageDll& Instance();

  explicit LanguageDll(const std::string& libraryName = "mrlang.dll");
  LanguageDll(const LanguageDll&) = delete;
  LanguageDll& operator=(const LanguageDll&) = delete;

  // The text of id, cut to kMaxText characters; empty when there is none.
  std::string LoadText(int32_t id) const;
  // The same texts (there is one language).
  std::string GetString(int32_t id) const;
  // Whether a language file was found and read.
  bool IsLoaded() const { return texts_ != nullptr; }
  // The file that was read (empty when none).
  const std::string& FileName() const { return fileName_; }

  using Table = std::map<int32_t, std::string>;
  // Parses file contents; malformed lines are counted in badLines (may be null) and the
  // first reportLimit of them named on standard error.
  static Table Parse(const std::string& contents, const std::string& fileName, int* badLines,
                     int reportLimit = std::numeric_limits<int>::max());
  // The file that would be read for libraryName (empty when none exists).
  static std::string Resolve(const std::string& libraryName);

 private:
  std::shared_ptr<const Table> texts_;
  std::string fileName_;
};
