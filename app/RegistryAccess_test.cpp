#include "app/RegistryAccess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "tests/support/TestEnvironment.h"
#include "platform/Path.h"

namespace {

const std::string kRoot = kRegistryRootKey;
const std::string kKey = kRoot + "Test\\Values\\";

class RegistryAccessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    RegistryAccess::SetEditorCommand({});
  }
  size_t Reports702() { return TestEnvironment::ListEntries(702).size(); }

  TestEnvironment env;
  RegistryAccess reg;
};

TEST_F(RegistryAccessTest, ReadDwordCreatesOnlyTheKeyWhenAsked) {
  uint32_t v = 99;
  EXPECT_FALSE(reg.ReadDword(kKey, "Missing", v, false));
  EXPECT_FALSE(reg.KeyExists(kKey));
  EXPECT_FALSE(reg.ReadDword(kKey, "Missing", v, true));
  EXPECT_TRUE(reg.KeyExists(kKey));
  EXPECT_EQ(v, 99u);
  ASSERT_TRUE(reg.WriteDword(kKey, "Value[ms]", 1234));
  EXPECT_TRUE(reg.ReadDword(kKey, "value[MS]", v, false));  // names compare case-insensitively
  EXPECT_EQ(v, 1234u);
}

TEST_F(RegistryAccessTest, ValuesOfAnotherTypeAreFailedReads) {
  ASSERT_TRUE(reg.WriteString(kKey, "Text", std::string_view("12")));
  ASSERT_TRUE(reg.WriteDword(kKey, "Dword", 12));
  ASSERT_TRUE(env.Store().SetValue(platform::Hive::LocalMachine, kKey, "Short", platform::REG_DWORD,
                                   std::string("\1\2", 2)));
  uint32_t d = 7;
  int32_t l = 7;
  float f = 7.0f;
  std::string s = "untouched";
  EXPECT_FALSE(reg.ReadDword(kKey, "Text", d, false));
  EXPECT_EQ(reg.LastType(), platform::REG_SZ);
  EXPECT_FALSE(reg.ReadDword(kKey, "Short", d, false));  // a DWORD of 2 bytes
  EXPECT_FALSE(reg.ReadLong(kKey, "Dword", l));
  EXPECT_FALSE(reg.ReadFloat(kKey, "Dword", f));
  EXPECT_FALSE(reg.ReadString(kKey, "Dword", s, false));
  EXPECT_EQ(d, 7u);
  EXPECT_EQ(l, 7);
  EXPECT_EQ(f, 7.0f);
  EXPECT_EQ(s, "untouched");
}

TEST_F(RegistryAccessTest, NumbersStoredAsText) {
  struct Case {
    const char* text;
    int32_t asLong;
    float asFloat;
  };
  const Case cases[] = {
      {"-12", -12, -12.0f}, {"  42abc", 42, 42.0f}, {"1.5", 1, 1.5f}, {"abc", 0, 0.0f},
      {"4294967297", 1, 4294967297.0f},  // the 32-bit long wraps like the Windows runtime
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(reg.WriteString(kKey, "N", std::string_view(c.text)));
    int32_t l = -1;
    float f = -1.0f;
    EXPECT_TRUE(reg.ReadLong(kKey, "N", l)) << c.text;
    EXPECT_EQ(l, c.asLong) << c.text;
    EXPECT_TRUE(reg.ReadFloat(kKey, "N", f)) << c.text;
    EXPECT_FLOAT_EQ(f, c.asFloat) << c.text;
  }
}

TEST_F(RegistryAccessTest, TextsAreStoredWithoutNulAndMustFitTheBuffer) {
  ASSERT_TRUE(reg.WriteString(kKey, "Name", "abc", 3));
  auto stored = env.Store().GetValue(platform::Hive::LocalMachine, kKey, "Name");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, "abc");
  std::string s;
  ASSERT_TRUE(reg.WriteString(kKey, "Fits", std::string(259, 'x')));
  EXPECT_TRUE(reg.ReadString(kKey, "Fits", s, false));
  EXPECT_EQ(s.size(), 259u);
  ASSERT_TRUE(reg.WriteString(kKey, "TooLong", std::string(260, 'x')));
  EXPECT_FALSE(reg.ReadString(kKey, "TooLong", s, false));
  int32_t l = 5;
  EXPECT_FALSE(reg.ReadLong(kKey, "TooLong", l));
  // A text written with its NUL (by an imported file) ends at the NUL.
  ASSERT_TRUE(env.Store().SetValue(platform::Hive::LocalMachine, kKey, "WithNul", platform::REG_SZ,
                                   std::string("ab\0", 3)));
  EXPECT_TRUE(reg.ReadString(kKey, "WithNul", s, false));
  EXPECT_EQ(s, "ab");
}

TEST_F(RegistryAccessTest, BinaryValues) {
  const unsigned char data[5] = {1, 2, 0, 4, 5};
  EXPECT_FALSE(reg.WriteBinary(kKey, "Blob", data, 5, false));  // key missing, not created
  ASSERT_TRUE(reg.WriteBinary(kKey, "Blob", data, 5, true));
  unsigned char out[8] = {};
  EXPECT_TRUE(reg.ReadBinary(kKey, "Blob", out, sizeof out, false));
  EXPECT_EQ(reg.LastSize(), 5u);
  EXPECT_EQ(std::memcmp(out, data, 5), 0);
  EXPECT_FALSE(reg.ReadBinary(kKey, "Blob", out, 4, false));  // does not fit
}

struct BoundedCase {
  uint32_t stored, minimum, maximum, expected;
  size_t reports;
};

TEST_F(RegistryAccessTest, ReadDwordBounded) {
  const BoundedCase cases[] = {
      {70000, 0, 60000, 60000, 1},
      {5, 10, 60000, 10, 1},
      {7, 10, 5, 7, 1},           // maximum below minimum: kept, one report
      {30000, 0, 60000, 30000, 0},
      {0xFFFFFFFF, 0, 60000, 60000, 1},  // unsigned comparison
  };
  for (const BoundedCase& c : cases) {
    ErrorList::Instance().Clear();
    ASSERT_TRUE(reg.WriteDword(kKey, "AdditionalExposureTimeout[ms]", c.stored));
    uint32_t v = 1;
    EXPECT_TRUE(reg.ReadDwordBounded(kKey, "AdditionalExposureTimeout[ms]", v, c.minimum, c.maximum));
    EXPECT_EQ(v, c.expected) << c.stored;
    const auto reports = TestEnvironment::ListEntries(702);
    ASSERT_EQ(reports.size(), c.reports) << c.stored;
    for (const Error& e : reports) EXPECT_EQ(e.GetLevel(), Error::FATAL);
    uint32_t kept = 0;
    ASSERT_TRUE(reg.ReadDword(kKey, "AdditionalExposureTimeout[ms]", kept, false));
    EXPECT_EQ(kept, c.stored);  // the correction is not written back
  }
  const auto last = TestEnvironment::ListEntries(702);
  EXPECT_EQ(last.at(0).GetInfo(),
            "Invalid value \"-1\" for parameter \"" + kKey +
                "AdditionalExposureTimeout[ms]\". Maximum value is \"60000\".");
}

TEST_F(RegistryAccessTest, ReadDwordBoundedMessages) {
  ASSERT_TRUE(reg.WriteDword(kKey, "V", 7));
  uint32_t v = 0;
  reg.ReadDwordBounded(kKey, "V", v, 10, 5);
  reg.ReadDwordBounded(kKey, "V", v, 8, 9);
  const auto reports = TestEnvironment::ListEntries(702);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].GetInfo(),
            "Invalid minimum or maximum value for: \"" + kKey + "V\". Maximum is smaller than minimmum.");
  EXPECT_EQ(reports[1].GetInfo(), "Invalid value \"7\" for parameter \"" + kKey + "V\". Minimum value is \"8\".");
  EXPECT_FALSE(reg.ReadDwordBounded(kKey, "Missing", v, 0, 1));
  EXPECT_EQ(Reports702(), 2u);
}

TEST_F(RegistryAccessTest, KeysAndValuesAreDeleted) {
  ASSERT_TRUE(reg.WriteDword(kRoot + "Del\\A\\B\\", "x", 1));
  ASSERT_TRUE(reg.WriteDword(kRoot + "Del\\A\\", "y", 1));
  ASSERT_TRUE(reg.WriteDword(kRoot + "Del\\Other\\", "z", 1));
  EXPECT_TRUE(reg.DeleteKey(kRoot + "Del\\", "A"));
  EXPECT_FALSE(reg.KeyExists(kRoot + "Del\\A\\B\\"));
  EXPECT_FALSE(reg.KeyExists(kRoot + "Del\\A\\"));
  EXPECT_TRUE(reg.KeyExists(kRoot + "Del\\Other\\"));
  EXPECT_FALSE(reg.DeleteKey(kRoot + "Missing\\", "A"));
  EXPECT_FALSE(reg.DeleteKey(kRoot + "Del\\", ""));  // never the parent itself
  EXPECT_TRUE(reg.KeyExists(kRoot + "Del\\"));
  EXPECT_TRUE(reg.DeleteValue(kRoot + "Del\\Other\\", "z"));
  EXPECT_FALSE(reg.DeleteValue(kRoot + "Del\\Other\\", "z"));
}

TEST(HeadUnitKeyName, HeadKeys) {
  EXPECT_EQ(HeadUnitKeyName(0), "FirstHead\\");
  EXPECT_EQ(HeadUnitKeyName(1), "SecondHead\\");
  EXPECT_EQ(HeadUnitKeyName(2), " ");
  EXPECT_EQ(HeadUnitKeyName(-1), " ");
}

const std::string kIO = kRoot + "IO-Config\\";

void WritePoint(RegistryAccess& reg, const std::string& key, bool withLogging) {
  reg.WriteDword(key, "Version", 0x10000);
  reg.WriteDword(key, "Type", 2);
  reg.WriteDword(key, "Node", 12);
  reg.WriteDword(key, "ModuleByteCnt", 0x10002);
  reg.WriteDword(key, "IsActive", 5);
  reg.WriteDword(key, "Bit", 3);
  reg.WriteDword(key, "Invert", 1);
  reg.WriteString(key, "Base", std::string_view("0.5"));
  reg.WriteString(key, "Scale", std::string_view("2.25"));
  reg.WriteDword(key, "cutBottomBits", 4);
  if (withLogging) reg.WriteDword(key, "Logging", 1);
}

TEST_F(RegistryAccessTest, ReadIOPointConfig) {
  WritePoint(reg, kIO + "Loader\\PlateSensor", true);
  WritePoint(reg, kIO + "Loader\\NoLogging", false);
  IBSIGNALCONFIG point;
  ASSERT_TRUE(reg.ReadIOPointConfig(kIO + "Loader\\", "PlateSensor", point));
  EXPECT_EQ(point.name, "PlateSensor");
  EXPECT_EQ(point.type, 2);
  EXPECT_EQ(point.node, 12);
  EXPECT_EQ(point.moduleByteCount, 2);  // kept in 16 bits
  EXPECT_TRUE(point.isActive);
  EXPECT_EQ(point.bit, 3);
  EXPECT_TRUE(point.invert);
  EXPECT_FLOAT_EQ(point.base, 0.5f);
  EXPECT_FLOAT_EQ(point.scale, 2.25f);
  EXPECT_EQ(point.cutBottomBits, 4);
  EXPECT_TRUE(point.logging);

  IBSIGNALCONFIG quiet;
  quiet.logging = true;
  ASSERT_TRUE(reg.ReadIOPointConfig(kIO + "Loader\\", "NoLogging", quiet));
  EXPECT_FALSE(quiet.logging);
}

TEST_F(RegistryAccessTest, ReadIOPointConfigStopsAtTheFirstMissingValue) {
  const std::string key = kIO + "Broken";
  WritePoint(reg, key, true);
  reg.DeleteValue(key, "Invert");
  IBSIGNALCONFIG point;
  EXPECT_FALSE(reg.ReadIOPointConfig(kIO, "Broken", point));
  EXPECT_EQ(point.bit, 3);           // read before the gap: kept
  EXPECT_FLOAT_EQ(point.scale, 0.0f);  // after the gap: not read
  IBSIGNALCONFIG other;
  other.version = 1;  // the stored version is 0 in its low 16 bits
  EXPECT_FALSE(reg.ReadIOPointConfig(kIO, "Broken", other));
  EXPECT_EQ(other.name, "");
}

void WriteMotor(RegistryAccess& reg, const std::string& key, uint32_t version) {
  reg.WriteDword(key, "Version", version);
  reg.WriteDword(key, "CalibrationDirection", 1);
  reg.WriteDword(key, "NodeIn", 20);
  reg.WriteDword(key, "NodeOut", 24);
  reg.WriteDword(key, "Scale", 1000);
  reg.WriteDword(key, "IsActive", 1);
  reg.WriteDword(key, "Gantry", 0);
  reg.WriteString(key, "Offset", std::string_view("-1500"));
  reg.WriteDword(key, "MotorModule", 2);
  reg.WriteDword(key, "Node", 9);
}

TEST_F(RegistryAccessTest, ReadMotorConfigInterbus) {
  WriteMotor(reg, kIO + "Motors\\X", 0x10001);
  MOTORCONFIG motor;
  motor.version = 1;
  ASSERT_TRUE(reg.ReadMotorConfig(kIO, "Motors\\X", motor));  // 0x10001 matches version 1
  EXPECT_EQ(motor.name, "Motors\\X");
  EXPECT_EQ(motor.calibrationDirection, 1);
  EXPECT_EQ(motor.nodeIn, 20);
  EXPECT_EQ(motor.nodeOut, 24);
  EXPECT_EQ(motor.scale, 1000);
  EXPECT_TRUE(motor.isActive);
  EXPECT_FALSE(motor.gantry);
  EXPECT_EQ(motor.offset, -1500);
  EXPECT_EQ(motor.motorModule, 2);

  WriteMotor(reg, kIO + "Motors\\Y", 0);
  MOTORCONFIG y;
  y.motorModule = 7;
  ASSERT_TRUE(reg.ReadMotorConfig(kIO, "Motors\\Y", y));
  EXPECT_EQ(y.motorModule, -1);

  reg.DeleteValue(kIO + "Motors\\X", "MotorModule");
  MOTORCONFIG required;
  required.version = 1;
  EXPECT_FALSE(reg.ReadMotorConfig(kIO, "Motors\\X", required));
}

TEST_F(RegistryAccessTest, ReadMotorConfigCan) {
  WriteMotor(reg, kIO + "Can\\Z", 3);
  MOTORCONFIG motor;
  motor.version = 3;
  int32_t node = -5;
  ASSERT_TRUE(reg.ReadMotorConfig(kIO, "Can\\Z", motor, node));
  EXPECT_EQ(motor.motorModule, 2);
  EXPECT_EQ(node, 9);
  EXPECT_EQ(motor.nodeIn, 0);  // not part of the CAN description

  WriteMotor(reg, kIO + "Can\\W", 2);
  MOTORCONFIG other;
  other.version = 2;
  node = -5;
  ASSERT_TRUE(reg.ReadMotorConfig(kIO, "Can\\W", other, node));
  EXPECT_EQ(other.motorModule, -1);
  EXPECT_EQ(node, -5);

  reg.DeleteValue(kIO + "Can\\Z", "Node");
  MOTORCONFIG missing;
  missing.version = 3;
  EXPECT_FALSE(reg.ReadMotorConfig(kIO, "Can\\Z", missing, node));
}

// Save and restore through the real editor program, sharing this test's registry file.
TEST_F(RegistryAccessTest, SaveAndRestoreRoundTripThroughTheEditor) {
  RegistryAccess::SetEditorCommand({ORVIX_BINARY_DIR "/tools/regedit/orvix-regedit"});
  const std::string key = kRoot + "Heads\\FirstHead\\";
  ASSERT_TRUE(reg.WriteDword(key, "ExposureTime[ms]", 1500));
  ASSERT_TRUE(reg.WriteString(key + "Focus\\", "Offset", std::string_view("-12.5")));
  const std::string file = env.Dir() + "/save/heads.reg";
  std::filesystem::create_directories(env.Dir() + "/save");

  ASSERT_TRUE(reg.SaveKey(key, file, "before service"));
  ASSERT_TRUE(platform::FileExists(file));
  const auto traces = TestEnvironment::ListEntries(2029);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].GetInfo(), "RegistryAccess::SaveKey Comment:before service");
  EXPECT_EQ(traces[0].GetLevel(), Error::DEBUG);

  ASSERT_TRUE(reg.DeleteKey(kRoot + "Heads\\", "FirstHead"));
  ASSERT_FALSE(reg.KeyExists(key));
  ASSERT_TRUE(reg.RestoreKey(key, file));
  uint32_t time = 0;
  EXPECT_TRUE(reg.ReadDword(key, "ExposureTime[ms]", time, false));
  EXPECT_EQ(time, 1500u);
  float offset = 0;
  EXPECT_TRUE(reg.ReadFloat(key + "Focus\\", "Offset", offset));
  EXPECT_FLOAT_EQ(offset, -12.5f);
  EXPECT_EQ(TestEnvironment::ListEntries(2029).at(1).GetInfo(), "RegistryAccess::RestoreKey Savefile:" + file);
}

TEST_F(RegistryAccessTest, RestoreOfAFileOutsideTheRootFails) {
  RegistryAccess::SetEditorCommand({ORVIX_BINARY_DIR "/tools/regedit/orvix-regedit"});
  const std::string file = env.Dir() + "/foreign.reg";
  TestEnvironment::WriteFile(file,
                             "Windows Registry Editor Version 5.00\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"x\"=dword:00000001\r\n");
  EXPECT_FALSE(reg.RestoreKey("", file));
  EXPECT_FALSE(reg.KeyExists("Software\\Other\\"));
}

std::string WriteScript(const std::string& path, const std::string& body) {
  TestEnvironment::WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST_F(RegistryAccessTest, EditorThatRunsTooLongOrFailsGivesFalse) {
  RegistryAccess::Options shortBound;
  shortBound.editorTimeoutMs = 200;  // stands for the 5000 ms bound
  RegistryAccess quick(shortBound);
  RegistryAccess::SetEditorCommand({WriteScript(env.Dir() + "/slow-editor", "exec sleep 30")});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(quick.SaveKey(kRoot, env.Dir() + "/x.reg", "slow"));
  EXPECT_FALSE(quick.RestoreKey(kRoot, env.Dir() + "/x.reg"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The GUI only gets an acknowledgement: the error list must say that nothing was restored.
  auto failures = [] {
    std::vector<std::string> texts;
    for (const Error& e : TestEnvironment::ListEntries(2029))
      if (e.GetLevel() == Error::WARNING) texts.push_back(e.GetInfo());
    return texts;
  };
  ASSERT_EQ(failures().size(), 2u);
  EXPECT_THAT(failures()[1], ::testing::HasSubstr("restore"));
  EXPECT_THAT(failures()[1], ::testing::HasSubstr("did not finish within 200 ms"));

  RegistryAccess::SetEditorCommand({WriteScript(env.Dir() + "/failing-editor", "exit 3")});
  EXPECT_FALSE(reg.SaveKey(kRoot, env.Dir() + "/x.reg", "fails"));
  RegistryAccess::SetEditorCommand({env.Dir() + "/no-such-editor"});
  EXPECT_FALSE(reg.SaveKey(kRoot, env.Dir() + "/x.reg", "missing"));
  ASSERT_EQ(failures().size(), 4u);
  EXPECT_THAT(failures()[2], ::testing::HasSubstr("exit code 3"));
  EXPECT_THAT(failures()[3], ::testing::HasSubstr("cannot be started"));
}

TEST_F(RegistryAccessTest, EditorGetsTheFileAsOneArgument) {
  const std::string args = env.Dir() + "/args.txt";
  RegistryAccess::SetEditorCommand(
      {WriteScript(env.Dir() + "/echo-editor", "for a in \"$@\"; do echo \"[$a]\"; done > '" + args + "'")});
  const std::string file = env.Dir() + "/name with \"quotes\" /s.reg";
  EXPECT_TRUE(reg.RestoreKey("", file));
  EXPECT_EQ(TestEnvironment::ReadFile(args), "[/s]\n[/i]\n[" + file + "]\n");
  EXPECT_TRUE(reg.SaveKey(kRoot + "Heads\\", env.Dir() + "/h.reg", ""));
  EXPECT_EQ(TestEnvironment::ReadFile(args),
            "[/e]\n[" + env.Dir() + "/h.reg]\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\Heads]\n");
}

// Where the program in a folder finds the editor, over the layouts it runs in: an install,
// make run's and the tests' build tree (program/ and sim/world/), a separate bin folder.
TEST_F(RegistryAccessTest, TheEditorIsFoundFromTheProgramsOwnFolder) {
  struct Case {
    const char* name;
    const char* programDir;              // below the case's root
    std::vector<const char*> editors;    // executables placed below the root
    std::vector<const char*> otherFiles;  // plain files placed below the root
    const char* found;                   // below the root; "" for none
  };
  const Case cases[] = {
      {"beside the program", "opt/orvix", {"opt/orvix/ed"}, {}, "opt/orvix/ed"},
      {"build tree, program folder", "build/program", {"build/tools/regedit/ed"}, {"build/CMakeCache.txt"},
       "build/program/../tools/regedit/ed"},
      {"build tree, simulated world", "build/sim/world", {"build/tools/regedit/ed"}, {"build/CMakeCache.txt"},
       "build/sim/world/../../tools/regedit/ed"},
      {"beside wins over the build tree", "build/sim/world", {"build/sim/world/ed", "build/tools/regedit/ed"},
       {"build/CMakeCache.txt"}, "build/sim/world/ed"},
      {"no cache, no build tree", "build/sim/world", {"build/tools/regedit/ed"}, {}, ""},
      {"the nearest cache is the tree", "outer/build/sim/world", {"outer/tools/regedit/ed"},
       {"outer/CMakeCache.txt", "outer/build/CMakeCache.txt"}, ""},
      {"installed bin folder", "usr/lib/orvix", {"usr/lib/bin/ed"}, {}, "usr/lib/orvix/../bin/ed"},
      {"a plain file is no editor", "opt/orvix", {}, {"opt/orvix/ed"}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = env.Dir() + "/layout" + std::to_string(n++) + "/";
    ASSERT_TRUE(platform::MakeDirectories(root + c.programDir));
    for (const char* editor : c.editors) {
      const std::string path = root + editor;
      ASSERT_TRUE(platform::MakeDirectories(path.substr(0, path.rfind('/'))));
      WriteScript(path, "exit 0");
    }
    for (const char* file : c.otherFiles) {
      const std::string path = root + file;
      ASSERT_TRUE(platform::MakeDirectories(path.substr(0, path.rfind('/'))));
      TestEnvironment::WriteFile(path, "");
    }
    const std::string found = RegistryAccess::FindEditor(root + c.programDir, "ed");
    EXPECT_EQ(found, *c.found ? root + c.found : "");
  }
  // A name with a folder in it is not looked up.
  EXPECT_EQ(RegistryAccess::FindEditor(env.Dir() + "/layout0/opt", "orvix/ed"), "");
}

}  // namespace
