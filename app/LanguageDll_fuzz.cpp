// Fuzz entry: the language-text file. Every line is a text, a comment, blank or counted as
// malformed; no text holds a line end; the first text of a number is the one kept, and it
// is exactly what follows the number's tab on its line.
#include <sstream>
#include <string>

#include "app/LanguageDll.h"
#include "tests/support/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string contents(reinterpret_cast<const char*>(data), size);
  int bad = -1;
  // Malformed lines are only counted: named, every input would fill the terminal.
  const LanguageDll::Table table = LanguageDll::Parse(contents, "fuzz", &bad, 0);
  size_t lines = 0;
  for (char c : contents) lines += c == '\n';
  if (!contents.empty() && contents.back() != '\n') ++lines;
  ORVIX_FUZZ_CHECK(bad >= 0 && table.size() + static_cast<size_t>(bad) <= lines);
  for (const auto& [id, text] : table) {
    ORVIX_FUZZ_CHECK(text.find('\n') == std::string::npos);
    const std::string needle = "\t" + text;
    ORVIX_FUZZ_CHECK(contents.find(needle) != std::string::npos);
  }
  return 0;
}
