// Tests of registry save files: the exported form, parsing of every accepted form, and
// the all-or-nothing import below an allowed root.
#include "platform/RegFile.h"

#include "platform/Clock.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace platform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Checks registry save files by driving the export, parse and import functions against a real
// store. The fixture gives a test its own temporary directory and store; values are written there,
// exported to bytes, and either compared as narrowed text lines or read back by the parser or the
// importer. Whole-store text dumps taken before and after an import show whether it restored the
// data exactly or, when refused, left it alone. The constants here name one key twice: as the
// store takes it, relative to the hive, and as the file functions take it, with the hive name in
// front.
constexpr const char* kKey = "Software\\Corvane\\Halvane\\T";
constexpr const char* kFullKey = "HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\T";

// UTF-16LE with BOM of single-byte text (every byte one code unit).
std::string Utf16(const std::string& text) {
  // The BOM bytes FF FE mark little-endian order, so the low byte of a unit comes first: 'A'
  // becomes 41 00.
  std::string r = "\xFF\xFE";
  for (char c : text) {
    r.push_back(c);
    r.push_back('\0');
  }
  return r;
}

// The file as single-byte text: strips the BOM and the high bytes (all zero here).
std::string Narrow(const std::string& file) {
  EXPECT_GE(file.size(), 2u);
  EXPECT_EQ(file.substr(0, 2), "\xFF\xFE");
  std::string r;
  // Steps over the two BOM bytes and then reads one unit at a time. The bound i + 1 < size keeps
  // the read of the high byte inside the string.
  for (size_t i = 2; i + 1 < file.size(); i += 2) {
    EXPECT_EQ(file[i + 1], '\0');
    r.push_back(file[i]);
  }
  return r;
}

// Cuts the text at CRLF and drops the separators, so a blank line becomes an empty string:
// "a\r\n\r\n" gives "a" and "". A last line without CRLF fails the test instead of being returned.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "line without CRLF";
    // The loop must stop here: npos + 2 wraps round to 1, and the scan would start again near the
    // front without end.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Renders the LocalMachine hive as text so that two states can be compared as strings. The type
// and byte count stand before the raw data, which may itself hold line breaks or zero bytes.
// ClassesRoot is not covered.
std::string Dump(RegistryStore& store) {
  std::vector<RegistryStore::KeySnapshot> keys;
  if (!store.Snapshot(Hive::LocalMachine, "", keys)) return "<unreadable>";
  std::string out;
  for (const auto& k : keys) {
    out += "[" + k.path + "]\n";
    for (const auto& v : k.values)
      out += "  " + v.name + " " + std::to_string(v.type) + " " + std::to_string(v.data.size()) + ":" + v.data + "\n";
  }
  return out;
}

// Fixture that opens a store on a database file in a fresh directory for a test and removes both
// afterwards, so no keys carry over between tests.
class RegFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters in place, so the template has to be a
    // writable array, not a pointer to a literal.
    char tmpl[] = "/tmp/orvix-regfile-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = RegistryStore::Open(dir_ + "/registry.db");
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    // The fixture's reference to the store is dropped before the directory that holds its database
    // is deleted.
    store_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // The exported lines of one value stored alone in kKey.
  std::vector<std::string> ExportOne(const std::string& name, uint32_t type, const std::string& data) {
    // The key must be gone first, or values from an earlier call would add lines to the export. A
    // false result from DeleteKey is accepted when the key does not exist, as on the first call in
    // a test.
    EXPECT_TRUE(store_->DeleteKey(Hive::LocalMachine, kKey) || !store_->KeyExists(Hive::LocalMachine, kKey));
    EXPECT_TRUE(store_->SetValue(Hive::LocalMachine, kKey, name, type, data));
    std::string file, error;
    EXPECT_TRUE(ExportRegFile(*store_, kFullKey, file, &error)) << error;
    auto lines = Lines(Narrow(file));
    EXPECT_GE(lines.size(), 4u);
    if (lines.size() < 4) return {};
    EXPECT_EQ(lines[2], std::string("[") + kFullKey + "]");
    EXPECT_EQ(lines.back(), "");
    return std::vector<std::string>(lines.begin() + 3, lines.end() - 1);
  }
  // Imports into the fixture's store, below the production root unless a test passes another; an
  // empty root switches the check off.
  bool Import(const std::string& file, std::string* error = nullptr,
              const std::string& root = kRegistryImportRoot) {
    return ImportRegFile(*store_, file, root, error);
  }

  std::string dir_;
  std::shared_ptr<RegistryStore> store_;
};

TEST_F(RegFileTest, ValueLinesHaveTheRegistryEditorForms) {
  struct Case {
    std::string name;
    uint32_t type;
    std::string data;
    std::string line;
  };
  // Each row gives a stored value and the one line it must export to. The type number in hex(...)
  // is itself hexadecimal, so REG_QWORD, type 11, appears as hex(b). The string types are widened
  // to UTF-16 in hex form: the 4 bytes of "%A%\0" become 8. A DWORD that does not hold exactly
  // four bytes falls back to hex(4).
  const std::vector<Case> cases = {
      {"Text", REG_SZ, "C:\\dir\\\"x\"", R"("Text"="C:\\dir\\\"x\"")"},
      {"Quote\"Back\\slash", REG_SZ, "", R"("Quote\"Back\\slash"="")"},
      {"", REG_SZ, "default", R"(@="default")"},
      {"Count", REG_DWORD, DwordBytes(10), R"("Count"=dword:0000000a)"},
      {"Max", REG_DWORD, DwordBytes(0xFFFFFFFF), R"("Max"=dword:ffffffff)"},
      {"Short", REG_DWORD, "\x01\x02", R"("Short"=hex(4):01,02)"},
      {"Bin", REG_BINARY, std::string("\0\xff\x10", 3), R"("Bin"=hex:00,ff,10)"},
      {"NoBytes", REG_BINARY, "", R"("NoBytes"=hex:)"},
      {"Exp", REG_EXPAND_SZ, std::string("%A%\0", 4), R"("Exp"=hex(2):25,00,41,00,25,00,00,00)"},
      {"Multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5), R"("Multi"=hex(7):61,00,00,00,62,00,00,00,00,00)"},
      {"Q", REG_QWORD, std::string("\1\0\0\0\0\0\0\x80", 8), R"("Q"=hex(b):01,00,00,00,00,00,00,80)"},
      {"None", REG_NONE, "\x05", R"("None"=hex(0):05)"},
      {"Odd", 0x1234u, "\x07", R"("Odd"=hex(1234):07)"},
      // Text the quoted form cannot carry exactly goes as hex(1).
      {"Lines", REG_SZ, "a\r\nb", R"("Lines"=hex(1):61,00,0d,00,0a,00,62,00)"},
      {"Nul", REG_SZ, std::string("a\0", 2), R"("Nul"=hex(1):61,00,00,00)"},
  };
  for (const auto& c : cases) EXPECT_THAT(ExportOne(c.name, c.type, c.data), ElementsAre(c.line)) << c.line;

  // Names and text with bytes above 0x7F become single UTF-16 code units.
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, kKey, "Temperature[\xB0" "C]", REG_SZ, "\xE4"));
  std::string file;
  ASSERT_TRUE(ExportRegFile(*store_, kFullKey, file));
  // Nine UTF-16 units, hence the explicit length of 18: the zero bytes in the literal would
  // otherwise end the string at the first one.
  EXPECT_NE(file.find(std::string("[\0\xB0\0C\0]\0\"\0=\0\"\0\xE4\0\"\0", 18)), std::string::npos);
}

TEST_F(RegFileTest, HexListsWrapLikeTheRegistryEditor) {
  // A value as the Windows registry editor writes it on a service key.
  const std::string failureActions(
      "\x80\x51\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x14\x00\x00\x00\x01\x00"
      "\x00\x00\x60\xea\x00\x00\x01\x00\x00\x00\x60\xea\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
      44);
  // The prefix "FailureActions"=hex: takes 21 characters, and 19 bytes at three characters plus
  // the backslash bring the line to 79; a twentieth byte would make it 82. The remaining 25 of the
  // 44 bytes fit on one continuation line.
  EXPECT_THAT(ExportOne("FailureActions", REG_BINARY, failureActions),
              ElementsAre("\"FailureActions\"=hex:80,51,01,00,00,00,00,00,00,00,00,00,03,00,00,00,14,00,00,\\",
                          "  00,01,00,00,00,60,ea,00,00,01,00,00,00,60,ea,00,00,00,00,00,00,00,00,00,00"));

  // Every length of name and data: lines stay within 80 characters, continuation lines are
  // "  xx,...,\" with 25 bytes, and the bytes read back as written.
  for (size_t nameLen : {1u, 5u, 20u, 60u, 75u, 90u}) {
    for (size_t size : {1u, 2u, 20u, 21u, 22u, 25u, 26u, 47u, 48u, 49u, 100u, 300u}) {
      const std::string name(nameLen, 'n');
      std::string data;
      for (size_t i = 0; i < size; ++i) data.push_back(static_cast<char>(i * 7));
      auto lines = ExportOne(name, REG_BINARY, data);
      ASSERT_FALSE(lines.empty());
      for (size_t i = 0; i < lines.size(); ++i) {
        // The long names are left out because the prefix alone passes the limit: 75 letters, two
        // quotes and =hex: make 82 characters.
        if (nameLen < 70) {
          EXPECT_LE(lines[i].size(), 80u) << nameLen << "/" << size << ": " << lines[i];
        }
        if (i + 1 < lines.size()) {
          EXPECT_EQ(lines[i].substr(lines[i].size() - 2), ",\\");
        }
        if (i > 0) {
          EXPECT_EQ(lines[i].substr(0, 2), "  ");
          if (i + 1 < lines.size()) {
            // A full continuation line is two spaces, 25 bytes at three characters with their
            // commas, and the backslash: 2 + 75 + 1 = 78.
            EXPECT_EQ(lines[i].size(), 78u);
          }
        }
      }
      std::string file, error;
      ASSERT_TRUE(ExportRegFile(*store_, kFullKey, file));
      std::vector<RegistryStore::Change> changes;
      ASSERT_TRUE(ParseRegFile(file, changes, &error)) << error;
      // The section line yields a CreateKey change and the value a second one, so the value under
      // test is at index 1.
      ASSERT_EQ(changes.size(), 2u);
      EXPECT_EQ(changes[1].value.name, name);
      EXPECT_EQ(changes[1].value.data, data);
    }
  }
}

TEST_F(RegFileTest, ExportListsKeysDepthFirstInSortedOrder) {
  // Created out of order, with names chosen to tell sort rules apart. Comparison goes component by
  // component, so "A\Y" stays under "A" and precedes "A B", although a space sorts before a
  // backslash as a byte. Case is folded to upper: 'B' is 0x42 and comes before '_' at 0x5F, while
  // 'b' at 0x62 would come after it.
  for (const char* k : {"\\b", "\\A\\z", "\\A\\Y", "\\_u", "\\A B"})
    ASSERT_TRUE(store_->CreateKey(Hive::LocalMachine, std::string(kKey) + k));
  std::string file;
  ASSERT_TRUE(ExportRegFile(*store_, kFullKey, file));
  std::vector<std::string> sections;
  // Cuts the opening bracket and the full name of the exported key, which leaves "]" for the key
  // itself and "\A]" for a sub-key.
  for (auto& l : Lines(Narrow(file)))
    if (!l.empty() && l[0] == '[') sections.push_back(l.substr(std::string(kFullKey).size() + 1));
  EXPECT_THAT(sections, ElementsAre("]", "\\A]", "\\A\\Y]", "\\A\\z]", "\\A B]", "\\b]", "\\_u]"));
  // The header has 36 characters, and the two CRLF pairs after it make 40.
  EXPECT_EQ(Narrow(file).substr(0, 40), "Windows Registry Editor Version 5.00\r\n\r\n");

  std::string error;
  EXPECT_FALSE(ExportRegFile(*store_, "HKEY_LOCAL_MACHINE\\Software\\Nothing", file, &error));
  EXPECT_THAT(error, HasSubstr("does not exist"));
  EXPECT_FALSE(ExportRegFile(*store_, "HKEY_USERS\\x", file, &error));
}

TEST_F(RegFileTest, ExportAndImportRoundTripEveryKindOfValue) {
  const auto lm = Hive::LocalMachine;
  std::string all;
  // All 256 byte values, so that quoting, escaping and widening are tried on zero, control, quote,
  // backslash and high bytes alike.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  ASSERT_TRUE(store_->SetValue(lm, kKey, "", REG_SZ, "def"));
  ASSERT_TRUE(store_->SetValue(lm, kKey, "all bytes", REG_BINARY, all));
  ASSERT_TRUE(store_->SetValue(lm, kKey, "text \xFF", REG_SZ, all.substr(32)));
  // Bytes 0x00 to 0x27 include NUL, CR and LF, which the quoted form cannot carry, so this text
  // has to survive through hex(1). The substr(32) value above starts at the space and has none of
  // them.
  ASSERT_TRUE(store_->SetValue(lm, kKey, "ctrl", REG_SZ, all.substr(0, 40)));
  ASSERT_TRUE(store_->SetValue(lm, kKey, "exp", REG_EXPAND_SZ, all));
  ASSERT_TRUE(store_->SetValue(lm, kKey, "multi", REG_MULTI_SZ, std::string("x\0y\0\0", 5)));
  ASSERT_TRUE(store_->SetValue(lm, std::string(kKey) + "\\Sub\\Deeper", "d", REG_DWORD, DwordBytes(7)));
  ASSERT_TRUE(store_->SetValue(lm, std::string(kKey) + "\\Sub", "q", REG_QWORD, std::string(8, '\x11')));
  // A key without values has nothing but its section line in the file, and import must still
  // create it.
  ASSERT_TRUE(store_->CreateKey(lm, std::string(kKey) + "\\Empty"));
  const std::string before = Dump(*store_);
  std::string file, error;
  ASSERT_TRUE(ExportRegFile(*store_, kFullKey, file, &error)) << error;
  // Deleting from the top means that whatever the final dump shows came from the file.
  ASSERT_TRUE(store_->DeleteKey(lm, "Software"));
  ASSERT_TRUE(Import(file, &error)) << error;
  EXPECT_EQ(Dump(*store_), before);
}

TEST_F(RegFileTest, ParsesEveryAcceptedForm) {
  // Packs the looser spellings into one body: a trailing backslash on a key, blanks around '=', a
  // short dword in capitals, a hex list continued with spaces or a tab, deletions, short and
  // lower-case hive names, and an upper-case HEX.
  const std::string body =
      "\r\n; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\P\\]\r\n"
      "@=\"d\"\r\n"
      "  \"Spaced\" = dword:1F  \r\n"
      "\"Hex\"=hex:01,02,\\\r\n"
      "  03,\\\r\n"
      "\t04\r\n"
      "\"Del\"=-\r\n"
      "[-HKLM\\Software\\Corvane\\Halvane\\Gone]\r\n"
      "[hkcr\\CLSID\\{X}]\r\n"
      "\"Upper\"=HEX(2):41,00,00,00\r\n";
  struct Case {
    const char* what;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"UTF-16LE", Utf16("Windows Registry Editor Version 5.00\r\n" + body)},
      {"UTF-8 with BOM", "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n" + body},
      {"UTF-8 without BOM, LF only", [&] {
         std::string s = "Windows Registry Editor Version 5.00\n" + body;
         std::string r;
         // Removing the CR bytes turns the same body into an LF-only file, which must parse to the
         // same changes.
         for (char c : s)
           if (c != '\r') r.push_back(c);
         return r;
       }()},
  };
  using C = RegistryStore::Change;
  for (const auto& c : cases) {
    std::vector<C> changes;
    std::string error;
    ASSERT_TRUE(ParseRegFile(c.file, changes, &error)) << c.what << ": " << error;
    // Three section lines and five value lines give eight changes in file order; the comment and
    // the blank line give none.
    ASSERT_EQ(changes.size(), 8u) << c.what;
    EXPECT_EQ(changes[0].kind, C::CreateKey);
    EXPECT_EQ(changes[0].key, "Software\\Corvane\\Halvane\\P");
    EXPECT_EQ(changes[1].value.name, "");
    EXPECT_EQ(changes[1].value.data, "d");
    EXPECT_EQ(changes[2].value.name, "Spaced");
    EXPECT_EQ(BytesToDword(changes[2].value.data), 0x1Fu);
    EXPECT_EQ(changes[3].value.type, REG_BINARY);
    EXPECT_EQ(changes[3].value.data, "\x01\x02\x03\x04");
    EXPECT_EQ(changes[4].kind, C::DeleteValue);
    EXPECT_EQ(changes[4].value.name, "Del");
    EXPECT_EQ(changes[5].kind, C::DeleteKey);
    EXPECT_EQ(changes[5].key, "Software\\Corvane\\Halvane\\Gone");
    EXPECT_EQ(changes[6].hive, Hive::ClassesRoot);
    EXPECT_EQ(changes[7].value.type, REG_EXPAND_SZ);
    // The four data bytes are two UTF-16 units, 0x0041 and 0x0000, which are stored as the two
    // bytes "A\0".
    EXPECT_EQ(changes[7].value.data, std::string("A\0", 2));
  }
}

TEST_F(RegFileTest, Regedit4FilesHoldSingleByteText) {
  std::vector<RegistryStore::Change> changes;
  std::string error;
  // Under this header a byte is a character, both in quoted text and in hex(2) data. Three data
  // bytes are therefore valid here, while the newer header refuses an odd count for the same type.
  ASSERT_TRUE(ParseRegFile("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\\xC4]\r\n"
                           "\"Temperature[\xB0" "C]\"=\"25 \xB0" "C\"\r\n\"Exp\"=hex(2):41,42,00\r\n",
                           changes, &error))
      << error;
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].key, "Software\\Corvane\\Halvane\\\xC4");
  // The literal is split after \xB0 because C is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(changes[1].value.name, "Temperature[\xB0" "C]");
  EXPECT_EQ(changes[1].value.data, "25 \xB0" "C");
  EXPECT_EQ(changes[2].value.data, std::string("AB\0", 3));  // not UTF-16 in this form
}

TEST_F(RegFileTest, CharactersAboveSingleByteRefuseTheFile) {
  std::string error;
  std::vector<RegistryStore::Change> changes;
  // U+20AC in a UTF-16 file.
  std::string file = Utf16("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\E]\r\n\"Price\"=\"5 ");
  // The unit 0x20AC in little-endian order. The store keeps text as single bytes, so a character
  // above 0xFF has no form there and the file is refused instead of being altered.
  file += std::string("\xAC\x20", 2);
  // substr(2) removes the BOM that the helper puts in front, since this piece continues a file
  // already begun.
  file += Utf16("\"\r\n").substr(2);
  EXPECT_FALSE(ParseRegFile(file, changes, &error));
  EXPECT_THAT(error, HasSubstr("U+20AC"));
  EXPECT_THAT(error, HasSubstr("line 4"));
  // The same in UTF-8, and as UTF-16 units inside hex(2) data.
  EXPECT_FALSE(ParseRegFile("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\S]\n\"\xE2\x82\xAC\"=\"\"\n",
                            changes, &error));
  EXPECT_THAT(error, HasSubstr("U+20AC"));
  EXPECT_FALSE(ParseRegFile("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\S]\n\"x\"=hex(2):ac,20,00,00\n",
                            changes, &error));
  EXPECT_THAT(error, HasSubstr("U+20AC"));
  EXPECT_FALSE(Import(file));
  EXPECT_FALSE(store_->KeyExists(Hive::LocalMachine, "Software\\Corvane\\Halvane\\E"));
}

TEST_F(RegFileTest, MalformedFilesChangeNothing) {
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, "Software\\Corvane\\Halvane\\Keep", "v", REG_DWORD, DwordBytes(1)));
  const std::string before = Dump(*store_);
  // A valid start that deletes one key and creates another. Put before a bad line, it would leave
  // a visible trace in the store if changes were applied while parsing.
  const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n[-HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\Keep]\r\n"
                           "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\New]\r\n\"ok\"=dword:00000001\r\n";
  struct Case {
    const char* what;
    std::string file;
  };
  // Rows built on head fail after valid changes; the others fail at the header, the encoding or
  // the lack of a current key. A deleted section does not count as a current key. In "unclosed
  // name" the quote before text closes the name as a=, so no '=' follows it.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"no header", "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\New]\r\n"},
      {"wrong header", "Windows Registry Editor Version 4.00\r\n"},
      {"value before any key", "REGEDIT4\r\n\"a\"=dword:00000001\r\n"},
      {"value after a deleted key", "REGEDIT4\r\n[-HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\Keep]\r\n\"a\"=\"b\"\r\n"},
      {"no '='", head + "\"a\" dword:00000001\r\n"},
      {"bad dword", head + "\"a\"=dword:xyz\r\n"},
      {"dword too long", head + "\"a\"=dword:123456789\r\n"},
      {"bad hex byte", head + "\"a\"=hex:01,0g\r\n"},
      {"hex without ','", head + "\"a\"=hex:01 02\r\n"},
      {"hex type unclosed", head + "\"a\"=hex(2:00\r\n"},
      {"odd UTF-16 text", head + "\"a\"=hex(2):41,00,00\r\n"},
      {"unclosed quote", head + "\"a\"=\"text\r\n"},
      {"unclosed name", head + "\"a=\"text\"\r\n"},
      {"unknown escape", head + "\"a\"=\"x\\ty\"\r\n"},
      {"text after value", head + "\"a\"=\"x\" y\r\n"},
      {"unknown data", head + "\"a\"=str:x\r\n"},
      {"continued to the end", head + "\"a\"=hex:01,\\\r\n"},
      {"key without ']'", head + "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\X\r\n"},
      {"other hive", head + "[HKEY_CURRENT_USER\\Software\\Corvane\\Halvane\\X]\r\n"},
      {"stray text", head + "garbage\r\n"},
      {"UTF-16 odd length", Utf16("Windows Registry Editor Version 5.00\r\n") + "x"},
      {"UTF-16 big endian", "\xFE\xFF"},
      {"bad UTF-8 after BOM", "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\\xFF]\r\n"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(Import(c.file, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_EQ(Dump(*store_), before) << c.what;
  }
  // The well-formed head alone imports.
  ASSERT_TRUE(Import(head));
  EXPECT_FALSE(store_->KeyExists(Hive::LocalMachine, "Software\\Corvane\\Halvane\\Keep"));
}

TEST_F(RegFileTest, ImportAcceptsOnlyKeysBelowTheRoot) {
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, "Software\\Corvane\\Halvane\\Keep", "v", REG_DWORD, DwordBytes(1)));
  const std::string before = Dump(*store_);
  // Both changes are allowed and come before the section under test, so a refusal must also undo
  // or hold back the creation of New and the deletion of Keep.
  const std::string good = "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\New]\r\n\"a\"=dword:00000001\r\n"
                           "[-HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\Keep]\r\n";
  struct Case {
    std::string section;
    bool accepted;
  };
  // The root matches without regard to case and by whole components: the root itself and keys
  // below it pass, but HalvaneX and "Halvane X" are siblings that merely share its first letters.
  // Doubled and trailing backslashes are tolerated. The same path under the other hive is refused,
  // and deletions obey the same rule as creations.
  const std::vector<Case> cases = {
      {"[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane]", true},
      {"[hkey_local_machine\\SOFTWARE\\corvane\\HALVANE\\x\\y]", true},
      {"[HKLM\\Software\\Corvane\\Halvane\\\\Heads\\]", true},
      {"[HKEY_LOCAL_MACHINE\\Software\\Corvane\\HalvaneX]", false},
      {"[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane X]", false},
      {"[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halv]", false},
      {"[HKEY_LOCAL_MACHINE\\Software\\Corvane]", false},
      {"[HKEY_LOCAL_MACHINE]", false},
      {"[-HKEY_LOCAL_MACHINE\\Software\\Corvane\\HalvaneX]", false},
      {"[-HKEY_LOCAL_MACHINE\\Software]", false},
      {"[HKEY_CLASSES_ROOT\\Software\\Corvane\\Halvane\\x]", false},
  };
  for (const auto& c : cases) {
    const std::string file = "Windows Registry Editor Version 5.00\r\n\r\n" + good + c.section + "\r\n";
    std::string error;
    bool ok = Import(file, &error);
    EXPECT_EQ(ok, c.accepted) << c.section << ": " << error;
    if (!c.accepted) {
      EXPECT_THAT(error, HasSubstr("not below"));
      EXPECT_EQ(Dump(*store_), before) << c.section;
    } else {
      EXPECT_TRUE(store_->KeyExists(Hive::LocalMachine, "Software\\Corvane\\Halvane\\New"));
      // An accepted import has created New and removed Keep. Rebuilding the starting state lets
      // the later refused rows compare against the dump taken at the top.
      ASSERT_TRUE(store_->DeleteKey(Hive::LocalMachine, "Software"));
      ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, "Software\\Corvane\\Halvane\\Keep", "v", REG_DWORD, DwordBytes(1)));
    }
  }
  // Without a root every key of both hives may be imported.
  ASSERT_TRUE(Import("REGEDIT4\r\n[HKEY_CLASSES_ROOT\\CLSID\\{1}]\r\n@=\"x\"\r\n", nullptr, ""));
  EXPECT_TRUE(store_->GetValue(Hive::ClassesRoot, "CLSID\\{1}", ""));
}

TEST(SplitFullKey, KnowsBothHivesAndTheirShortNames) {
  struct Case {
    std::string full;
    bool ok;
    Hive hive;
    std::string key;
  };
  // Surplus backslashes after the hive name or at the end are dropped, but one in front of it is
  // an error, and the hive name must match as a whole component. In rows with ok false the hive
  // and key are placeholders that are not compared.
  const std::vector<Case> cases = {
      {"HKEY_LOCAL_MACHINE\\Software\\x\\", true, Hive::LocalMachine, "Software\\x"},
      {"hklm\\a", true, Hive::LocalMachine, "a"},
      {"HKEY_CLASSES_ROOT", true, Hive::ClassesRoot, ""},
      {"HKCR\\\\CLSID", true, Hive::ClassesRoot, "CLSID"},
      {"HKEY_LOCAL_MACHINEX\\a", false, Hive::LocalMachine, ""},
      {"HKEY_CURRENT_USER\\a", false, Hive::LocalMachine, ""},
      {"\\HKEY_LOCAL_MACHINE\\a", false, Hive::LocalMachine, ""},
      {"", false, Hive::LocalMachine, ""},
  };
  for (const auto& c : cases) {
    Hive h = Hive::LocalMachine;
    std::string key;
    EXPECT_EQ(SplitFullKey(c.full, h, key), c.ok) << c.full;
    if (c.ok) {
      EXPECT_EQ(h, c.hive) << c.full;
      EXPECT_EQ(key, c.key) << c.full;
    }
  }
}

}  // namespace

// A large binary value is continued over thousands of lines, which import joins piece by
// piece; a quadratic join took seconds here and a restore hit its 5000 ms bound.
TEST_F(RegFileTest, LargeValuesRestoreWellUnderTheEditorBound) {
  const auto lm = Hive::LocalMachine;
  std::string binary(1 << 20, '\0');
  // The product alone repeats every 256 bytes; the shifted term adds one per 512 bytes, so byte 0
  // is 0 and byte 512 is 1. Blocks joined in the wrong order then show up in the dump.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131 + (i >> 9));
  std::string text(100 * 1024, 'x');
  // A single line break forces the whole text into hex(1), where 102400 characters become 204800
  // listed bytes and exercise the joining of continued lines for text as well.
  text[50 * 1024] = '\n';
  ASSERT_TRUE(store_->SetValue(lm, kKey, "big", REG_BINARY, binary));
  ASSERT_TRUE(store_->SetValue(lm, kKey, "long text", REG_SZ, text));
  const std::string before = Dump(*store_);
  std::string file, error;
  ASSERT_TRUE(ExportRegFile(*store_, kFullKey, file, &error)) << error;
  ASSERT_TRUE(store_->DeleteKey(lm, "Software"));
  SystemClock clock;
  // The clock starts after the export and the deletion, so the 2000 ms limit covers just parsing
  // and applying the file.
  const int64_t start = clock.NowMs();
  ASSERT_TRUE(Import(file, &error)) << error;
  EXPECT_LT(clock.NowMs() - start, 2000);
  EXPECT_EQ(Dump(*store_), before);
}
