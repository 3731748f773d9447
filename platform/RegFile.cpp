// Registry save files.
//
// Store text is single-byte (ISO-8859-1): on export every byte becomes one UTF-16 code unit,
// on import every code unit 0..255 becomes one byte and anything above refuses the file,
// since it could not be stored without changing what the program later reads.
//
// The hex lines are wrapped the way the Windows registry editor wraps them, so a file saved
// here compares equal to one saved on an old machine: after each "xx," the column count
// grows by three, and once it reaches 77 the line ends with "\" and the next begins with
// two blanks.
#include "platform/RegFile.h"

#include <cstdio>
#include <optional>

namespace platform {

namespace {

constexpr const char* kHeader5 = "Windows Registry Editor Version 5.00";
constexpr const char* kHeader4 = "REGEDIT4";
constexpr size_t kHexWrapColumn = 77;

char FoldByte(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Fold(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = FoldByte(c);
  return r;
}

bool EqualsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldByte(a[i]) != FoldByte(b[i])) return false;
  return true;
}

const char* HiveName(Hive hive) {
  return hive == Hive::ClassesRoot ? "HKEY_CLASSES_ROOT" : "HKEY_LOCAL_MACHINE";
}

bool IsTextType(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// ---------------------------------------------------------------------------------------
// Export. The file is built as single-byte text first (every character is <= 0xFF) and
// widened to UTF-16LE at the end.

std::string Escape(std::string_view s) {
  std::string r;
  r.reserve(s.size() + 2);
  for (char c : s) {
    if (c == '\\' || c == '"') r.push_back('\\');
    r.push_back(c);
  }
  return r;
}

void AppendHexList(std::string& out, std::string_view bytes, size_t lineLen) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
    if (i + 1 == bytes.size()) break;
    out.push_back(',');
    lineLen += 3;
    if (lineLen >= kHexWrapColumn) {
      out += "\\\r\n  ";
      lineLen = 2;
    }
  }
}

std::string Widen(std::string_view bytes) {
  std::string r;
  r.reserve(bytes.size() * 2);
  for (char c : bytes) {
    r.push_back(c);
    r.push_back('\0');
  }
  return r;
}

void AppendValue(std::string& out, const RegValue& v) {
  std::string line = v.name.empty() ? "@=" : "\"" + Escape(v.name) + "\"=";
  const std::string_view d = v.data;
  // Text with NUL, CR or LF would not survive the quoted form; hex(1) keeps it exact.
  if (v.type == REG_SZ && d.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos) {
    line += "\"" + Escape(d) + "\"";
  } else if (v.type == REG_DWORD && d.size() == 4) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", *BytesToDword(d));
    line += buf;
  } else {
    if (v.type == REG_BINARY) {
      line += "hex:";
    } else {
      char buf[24];
      std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
      line += buf;
    }
    size_t lineLen = line.size();
    AppendHexList(line, IsTextType(v.type) ? Widen(d) : std::string(d), lineLen);
  }
  out += line;
  out += "\r\n";
}

// ---------------------------------------------------------------------------------------
// Parse.

using Text = std::u32string;

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Strict UTF-8 (no overlong forms, no surrogates). Nullopt when the bytes are not UTF-8.
std::optional<Text> DecodeUtf8(std::string_view b) {
  Text t;
  t.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      t.push_back(c);
      ++i;
      continue;
    }
    int n;
    char32_t cp;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + n >= b.size()) return std::nullopt;
    for (int k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(b[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    t.push_back(cp);
    i += n + 1;
  }
  return t;
}

bool Decode(const std::string& bytes, Text& text, std::string& error) {
  const auto u = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && u(0) == 0xFF && u(1) == 0xFE) {
    if (bytes.size() % 2 != 0) {
      error = "UTF-16 file with an odd number of bytes";
      return false;
    }
    text.clear();
    text.reserve(bytes.size() / 2);
    for (size_t i = 2; i < bytes.size(); i += 2) {
      char32_t unit = u(i) | (u(i + 1) << 8);
      // A surrogate pair stands for one character above 0xFFFF; whatever it is, it cannot
      // be stored as a single byte, so it is kept as one code point for the error message.
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
        char32_t low = u(i + 2) | (u(i + 3) << 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          text.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
      }
      text.push_back(unit);
    }
    return true;
  }
  if (bytes.size() >= 2 && u(0) == 0xFE && u(1) == 0xFF) {
    error = "UTF-16 big-endian files are not supported";
    return false;
  }
  if (bytes.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) {
    auto t = DecodeUtf8(std::string_view(bytes).substr(3));
    if (!t) {
      error = "file marked UTF-8 holds bytes that are not UTF-8";
      return false;
    }
    text = std::move(*t);
    return true;
  }
  // Without a mark: UTF-8 when the bytes are valid UTF-8, else single-byte text (what
  // REGEDIT4 files from the old machines hold).
  if (auto t = DecodeUtf8(bytes)) {
    text = std::move(*t);
    return true;
  }
  text.clear();
  for (size_t i = 0; i < bytes.size(); ++i) text.push_back(u(i));
  return true;
}

std::string Describe(char32_t c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  std::string r = buf;
  if (c >= 0x20) {
    r += " '";
    AppendUtf8(r, c);
    r += "'";
  }
  return r;
}

bool IsBlank(char32_t c) { return c == ' ' || c == '\t'; }

Text Trim(const Text& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool StartsWithNoCase(const Text& s, size_t pos, std::string_view word) {
  if (pos > s.size() || s.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char32_t c = s[pos + i];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

int HexDigit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

class Parser {
 public:
  Parser(std::vector<RegistryStore::Change>& changes, std::string& error) : changes_(changes), error_(error) {}

  bool Run(const Text& text) {
    SplitLines(text);
    size_t i = 0;
    while (i < lines_.size() && Trim(lines_[i]).empty()) ++i;
    if (i == lines_.size()) return Error(0, "empty file, no registry editor header");
    Text header = Trim(lines_[i]);
    if (header == ToText(kHeader5)) {
      unicode_ = true;
    } else if (header == ToText(kHeader4)) {
      unicode_ = false;
    } else {
      return Error(i, std::string("not a registry file: the first line is not \"") + kHeader5 + "\" or \"" +
                          kHeader4 + "\"");
    }
    for (++i; i < lines_.size(); ++i) {
      lineNo_ = i;
      Text line = Trim(lines_[i]);
      if (line.empty() || line[0] == ';') continue;
      if (line[0] == '[') {
        if (!Section(line)) return false;
      } else if (line[0] == '"' || line[0] == '@') {
        if (!Value(line, i)) return false;
      } else {
        return Error(i, "expected a [key] or a value line");
      }
    }
    return true;
  }

 private:
  static Text ToText(std::string_view s) {
    Text t;
    for (char c : s) t.push_back(static_cast<unsigned char>(c));
    return t;
  }

  void SplitLines(const Text& text) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(U'\n', start);
      if (end == Text::npos) end = text.size();
      Text line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(std::move(line));
      start = end + 1;
    }
  }

  bool Error(size_t line, const std::string& message) {
    error_ = "line " + std::to_string(line + 1) + ": " + message;
    return false;
  }

  // Code points to store bytes.
  bool ToBytes(const Text& t, const char* what, std::string& out) {
    out.clear();
    for (char32_t c : t) {
      if (c > 0xFF)
        return Error(lineNo_, "character " + Describe(c) + " in " + what +
                                  " cannot be stored as single-byte (ISO-8859-1) text");
      out.push_back(static_cast<char>(c));
    }
    return true;
  }

  bool Section(const Text& line) {
    size_t close = line.rfind(U']');
    if (close == Text::npos || close + 1 != line.size()) return Error(lineNo_, "a [key] line must end with ']'");
    Text inner = line.substr(1, close - 1);
    bool remove = !inner.empty() && inner[0] == '-';
    if (remove) inner.erase(0, 1);
    std::string full;
    if (!ToBytes(inner, "a key name", full)) return false;
    Hive hive;
    std::string key;
    if (!SplitFullKey(full, hive, key))
      return Error(lineNo_, "\"" + full + "\" is not a key of HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT");
    RegistryStore::Change c;
    c.kind = remove ? RegistryStore::Change::DeleteKey : RegistryStore::Change::CreateKey;
    c.hive = hive;
    c.key = key;
    changes_.push_back(c);
    inSection_ = !remove;
    hive_ = hive;
    key_ = key;
    return true;
  }

  // A quoted string from pos (at the opening quote); pos ends after the closing quote.
  bool Quoted(const Text& s, size_t& pos, Text& out) {
    out.clear();
    ++pos;
    while (pos < s.size()) {
      char32_t c = s[pos];
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c == '\\') {
        if (pos + 1 >= s.size()) break;
        char32_t n = s[pos + 1];
        if (n != '\\' && n != '"') return Error(lineNo_, "unknown escape \\" + Describe(n) + " in a quoted text");
        out.push_back(n);
        pos += 2;
        continue;
      }
      out.push_back(c);
      ++pos;
    }
    return Error(lineNo_, "a quoted text has no closing '\"'");
  }

  bool RestBlank(const Text& s, size_t pos) {
    for (; pos < s.size(); ++pos)
      if (!IsBlank(s[pos])) return Error(lineNo_, "unexpected text after the value");
    return true;
  }

  bool Value(Text line, size_t& index) {
    if (!inSection_) return Error(lineNo_, "a value line outside a [key] section");
    size_t pos = 0;
    Text nameText;
    if (line[0] == '@') {
      pos = 1;
    } else if (!Quoted(line, pos, nameText)) {
      return false;
    }
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != '=') return Error(lineNo_, "expected '=' after the value name");
    ++pos;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;

    RegistryStore::Change c;
    c.hive = hive_;
    c.key = key_;
    if (!ToBytes(nameText, "a value name", c.value.name)) return false;

    if (pos < line.size() && line[pos] == '-') {
      if (!RestBlank(line, pos + 1)) return false;
      c.kind = RegistryStore::Change::DeleteValue;
      changes_.push_back(std::move(c));
      return true;
    }
    c.kind = RegistryStore::Change::SetValue;
    if (pos < line.size() && line[pos] == '"') {
      Text data;
      if (!Quoted(line, pos, data) || !RestBlank(line, pos)) return false;
      c.value.type = REG_SZ;
      if (!ToBytes(data, "a text value", c.value.data)) return false;
    } else if (StartsWithNoCase(line, pos, "dword:")) {
      pos += 6;
      uint32_t v = 0;
      int digits = 0;
      for (; pos < line.size() && HexDigit(line[pos]) >= 0; ++pos, ++digits)
        v = (v << 4) | static_cast<uint32_t>(HexDigit(line[pos]));
      if (digits == 0 || digits > 8) return Error(lineNo_, "dword: needs 1 to 8 hexadecimal digits");
      if (!RestBlank(line, pos)) return false;
      c.value.type = REG_DWORD;
      c.value.data = DwordBytes(v);
    } else if (StartsWithNoCase(line, pos, "hex")) {
      pos += 3;
      uint32_t type = REG_BINARY;
      if (pos < line.size() && line[pos] == '(') {
        ++pos;
        type = 0;
        int digits = 0;
        for (; pos < line.size() && HexDigit(line[pos]) >= 0; ++pos, ++digits)
          type = (type << 4) | static_cast<uint32_t>(HexDigit(line[pos]));
        if (digits == 0 || digits > 8 || pos >= line.size() || line[pos] != ')')
          return Error(lineNo_, "hex(type) needs 1 to 8 hexadecimal digits and ')'");
        ++pos;
      }
      if (pos >= line.size() || line[pos] != ':') return Error(lineNo_, "expected ':' after hex");
      ++pos;
      // Continuation lines: a line ending in '\' goes on with the next one.
      // Each piece is appended, so a value continued over many lines is read in linear time.
      Text list;
      Text piece = Trim(line.substr(pos));
      for (;;) {
        if (piece.empty() || piece.back() != '\\') {
          list += piece;
          break;
        }
        piece.pop_back();
        list += Trim(piece);
        if (index + 1 >= lines_.size() || Trim(lines_[index + 1]).empty())
          return Error(lineNo_, "a hex list ends with '\\' but no line continues it");
        ++index;
        piece = Trim(lines_[index]);
      }
      std::string bytes;
      if (!HexList(list, bytes)) return false;
      if (unicode_ && IsTextType(type)) {
        if (bytes.size() % 2 != 0) return Error(lineNo_, "UTF-16 text data with an odd number of bytes");
        Text units;
        for (size_t k = 0; k < bytes.size(); k += 2)
          units.push_back(static_cast<unsigned char>(bytes[k]) | (static_cast<unsigned char>(bytes[k + 1]) << 8));
        if (!ToBytes(units, "a text value", bytes)) return false;
      }
      c.value.type = type;
      c.value.data = std::move(bytes);
    } else {
      return Error(lineNo_, "unknown value data (expected \"text\", dword:, hex: or -)");
    }
    changes_.push_back(std::move(c));
    return true;
  }

  bool HexList(const Text& list, std::string& out) {
    out.clear();
    size_t pos = 0;
    while (pos < list.size()) {
      while (pos < list.size() && IsBlank(list[pos])) ++pos;
      if (pos >= list.size()) break;
      int hi = HexDigit(list[pos]);
      if (hi < 0) return Error(lineNo_, "bad byte in a hex list");
      int v = hi;
      ++pos;
      if (pos < list.size() && HexDigit(list[pos]) >= 0) {
        v = v * 16 + HexDigit(list[pos]);
        ++pos;
      }
      out.push_back(static_cast<char>(v));
      while (pos < list.size() && IsBlank(list[pos])) ++pos;
      if (pos >= list.size()) break;
      if (list[pos] != ',') return Error(lineNo_, "expected ',' between bytes in a hex list");
      ++pos;
    }
    return true;
  }

  std::vector<RegistryStore::Change>& changes_;
  std::string& error_;
  std::vector<Text> lines_;
  size_t lineNo_ = 0;
  bool unicode_ = true;
  bool inSection_ = false;
  Hive hive_ = Hive::LocalMachine;
  std::string key_;
};

// True when key (folded, normalised) is root or lies below it, on a key boundary.
bool AtOrBelow(const std::string& key, const std::string& root) {
  if (root.empty()) return true;
  if (key.size() < root.size() || key.compare(0, root.size(), root) != 0) return false;
  return key.size() == root.size() || key[root.size()] == '\\';
}

}  // namespace

bool SplitFullKey(const std::string& fullKey, Hive& hive, std::string& key) {
  size_t slash = fullKey.find('\\');
  std::string_view head = std::string_view(fullKey).substr(0, slash);
  if (EqualsFolded(head, "HKEY_LOCAL_MACHINE") || EqualsFolded(head, "HKLM")) {
    hive = Hive::LocalMachine;
  } else if (EqualsFolded(head, "HKEY_CLASSES_ROOT") || EqualsFolded(head, "HKCR")) {
    hive = Hive::ClassesRoot;
  } else {
    return false;
  }
  key = slash == std::string::npos ? std::string() : RegistryStore::NormaliseKey(fullKey.substr(slash + 1));
  return true;
}

bool ExportRegFile(RegistryStore& store, const std::string& fullKey, std::string& fileBytes, std::string* error) {
  auto fail = [&](const std::string& m) {
    if (error) *error = m;
    return false;
  };
  Hive hive;
  std::string key;
  if (!SplitFullKey(fullKey, hive, key))
    return fail("\"" + fullKey + "\" is not a key of HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT");
  std::vector<RegistryStore::KeySnapshot> keys;
  if (!store.Snapshot(hive, key, keys)) {
    if (!store.KeyExists(hive, key)) return fail("the key \"" + fullKey + "\" does not exist");
    return fail("cannot read \"" + fullKey + "\": " + RegistryStore::LastError());
  }
  std::string text = std::string(kHeader5) + "\r\n\r\n";
  for (const auto& k : keys) {
    for (const auto& v : k.values)
      if (!RegistryStore::IsStorableName(v.name))
        return fail("the value name \"" + v.name + "\" of \"" + k.path + "\" holds CR, LF or NUL");
    if (!RegistryStore::IsStorableName(k.path)) return fail("the key name \"" + k.path + "\" holds CR, LF or NUL");
    text += "[";
    text += HiveName(hive);
    if (!k.path.empty()) text += "\\" + k.path;
    text += "]\r\n";
    for (const auto& v : k.values) AppendValue(text, v);
    text += "\r\n";
  }
  std::string bytes = "\xFF\xFE" + Widen(text);
  // A save that its own import would refuse is worse than none: it is acknowledged and
  // then restores nothing. Read it back before it counts.
  std::vector<RegistryStore::Change> changes;
  std::string unreadable;
  if (!ParseRegFile(bytes, changes, &unreadable))
    return fail("the export of \"" + fullKey + "\" could not be read back: " + unreadable);
  fileBytes = std::move(bytes);
  return true;
}

bool ParseRegFile(const std::string& fileBytes, std::vector<RegistryStore::Change>& changes, std::string* error) {
  std::string err;
  Text text;
  std::vector<RegistryStore::Change> parsed;
  if (!Decode(fileBytes, text, err) || !Parser(parsed, err).Run(text)) {
    if (error) *error = err;
    return false;
  }
  changes = std::move(parsed);
  return true;
}

bool ImportRegFile(RegistryStore& store, const std::string& fileBytes, const std::string& allowedRoot,
                   std::string* error) {
  auto fail = [&](const std::string& m) {
    if (error) *error = m;
    return false;
  };
  std::vector<RegistryStore::Change> changes;
  std::string err;
  if (!ParseRegFile(fileBytes, changes, &err)) return fail(err);
  if (!allowedRoot.empty()) {
    Hive rootHive;
    std::string rootKey;
    if (!SplitFullKey(allowedRoot, rootHive, rootKey)) return fail("bad import root \"" + allowedRoot + "\"");
    const std::string root = Fold(rootKey);
    for (const auto& c : changes) {
      if (c.hive != rootHive || !AtOrBelow(Fold(c.key), root)) {
        std::string name = std::string(HiveName(c.hive)) + (c.key.empty() ? "" : "\\" + c.key);
        return fail("the key \"" + name + "\" is not below \"" + allowedRoot + "\"; nothing was imported");
      }
    }
  }
  if (!store.Apply(changes, &err)) return fail("import failed, nothing was changed: " + err);
  return true;
}

}  // namespace platform
