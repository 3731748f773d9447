#include "app/LanguageDll.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/Numbers.h"
#include "platform/Path.h"

#ifndef ORVIX_SOURCE_RESOURCES
#define ORVIX_SOURCE_RESOURCES ""
#endif

namespace {

// Files loaded in this process, by resolved name: a second LanguageDll of the same
// library shares the first one's table.
std::mutex g_loadedMutex;
std::map<std::string, std::shared_ptr<const LanguageDll::Table>>& Loaded() {
  static std::map<std::string, std::shared_ptr<const LanguageDll::Table>> loaded;
  return loaded;
}

}  // namespace

LanguageDll& LanguageDll::Instance() {
  static LanguageDll texts("mrlang.dll");
  return texts;
}

std::string LanguageDll::Resolve(const std::string& libraryName) {
  std::string name = libraryName;
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0)
    name.replace(name.size() - 4, 4, ".txt");
  if (name.find('/') != std::string::npos)
    return platform::FileExists(name) ? name : std::string();
  std::vector<std::string> folders;
  if (const char* env = std::getenv("ORVIX_RESOURCES"); env != nullptr && *env != '\0')
    folders.push_back(env);
  if (const std::string dir = platform::ProgramDirectory(); !dir.empty()) folders.push_back(dir + "/../resources");
  if (*ORVIX_SOURCE_RESOURCES != '\0') folders.push_back(ORVIX_SOURCE_RESOURCES);
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/" + name;
    if (platform::FileExists(candidate)) return candidate;
  }
  return {};
}

LanguageDll::Table LanguageDll::Parse(const std::string& contents, const std::string& fileName,
                                      int* badLines, int reportLimit) {
  Table table;
  int bad = 0;
  int lineNumber = 0;
  std::istringstream in(contents);
  std::string line;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    size_t used = 0;
    const std::string number = line.substr(0, tab);
    const int32_t id = platform::WinStrtol(number, 10, &used);
    if (tab == std::string::npos || number.empty() || used != number.size()) {
      if (bad++ < reportLimit)
        std::fprintf(stderr, "%s:%d: language text line without \"number<TAB>text\" skipped\n",
                     fileName.c_str(), lineNumber);
      continue;
    }
    table.emplace(id, line.substr(tab + 1));  // the first text of a number counts
  }
  if (badLines != nullptr) *badLines = bad;
  return table;
}

LanguageDll::LanguageDll(const std::string& libraryName) {
  const std::string file = Resolve(libraryName);
  if (file.empty()) return;
  std::lock_guard lock(g_loadedMutex);
  auto& loaded = Loaded();
  if (auto it = loaded.find(file); it != loaded.end()) {
    texts_ = it->second;
    fileName_ = file;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::ostringstream contents;
  contents << in.rdbuf();
  texts_ = std::make_shared<const Table>(Parse(contents.str(), file, nullptr));
  fileName_ = file;
  loaded.emplace(file, texts_);
}

std::string LanguageDll::LoadText(int32_t id) const {
  if (!texts_) return {};
  const auto it = texts_->find(id);
  if (it == texts_->end()) return {};
  return it->second.substr(0, kMaxText);
}

std::string LanguageDll::GetString(int32_t id) const { return LoadText(id); }
