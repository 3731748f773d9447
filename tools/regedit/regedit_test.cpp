// Tests of orvix-regedit, run as a real program against a temporary registry.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/RegFile.h"
#include "platform/Registry.h"

using namespace platform;
using ::testing::HasSubstr;

namespace {

const std::string kTool = std::string(ORVIX_BINARY_DIR) + "/tools/regedit/orvix-regedit";
const std::string kGolden = std::string(ORVIX_SOURCE_DIR) + "/tools/regedit/testdata/golden.reg";
constexpr const char* kRoot = "Software\\Corvane\\Halvane";

struct Result {
  int exitCode = -1;
  std::string output;  // standard output and standard error
};

// Runs the tool with ORVIX_REGISTRY set to db; bounded by a generous deadline.
Result RunTool(const std::string& db, const std::vector<std::string>& args) {
  Result r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  std::vector<std::string> all{kTool};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ORVIX_REGISTRY", db.c_str(), 1);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execv(kTool.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool timedOut = false;
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      timedOut = true;
      break;
    }
    char b[4096];
    ssize_t n = read(fds[0], b, sizeof b);
    if (n <= 0) break;
    r.output.append(b, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = timedOut ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return r;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The whole tree of a hive as one comparable text (paths, names, types, bytes).
std::string Dump(RegistryStore& store, Hive hive = Hive::LocalMachine) {
  std::vector<RegistryStore::KeySnapshot> keys;
  if (!store.Snapshot(hive, "", keys)) return "<unreadable>";
  std::string out;
  for (const auto& k : keys) {
    out += "[" + k.path + "]\n";
    for (const auto& v : k.values)
      out += "  " + v.name + " " + std::to_string(v.type) + " " + std::to_string(v.data.size()) + ":" + v.data + "\n";
  }
  return out;
}

class RegeditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvix-regedit-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_ = dir_ + "/registry.db";
    store_ = RegistryStore::Open(db_);
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    store_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // The tree that golden.reg holds.
  void FillGoldenTree(RegistryStore& s) {
    const std::string g = std::string(kRoot) + "\\Golden";
    const auto lm = Hive::LocalMachine;
    ASSERT_TRUE(s.SetValue(lm, g, "", REG_SZ, "default text"));
    ASSERT_TRUE(s.SetValue(lm, g, "Text", REG_SZ, "C:\\Orvix\\\"quoted\"\\"));
    ASSERT_TRUE(s.SetValue(lm, g, "MachineType", REG_DWORD, DwordBytes(10)));
    std::string pattern;
    for (int i = 0; i < 48; ++i) pattern.push_back(static_cast<char>(i));
    ASSERT_TRUE(s.SetValue(lm, g, "Pattern", REG_BINARY, pattern));
    ASSERT_TRUE(s.SetValue(lm, g, "Empty", REG_SZ, ""));
    // Created in an order other than the sorted one.
    ASSERT_TRUE(s.SetValue(lm, g + "\\beta", "Path", REG_EXPAND_SZ, std::string("%ORVIX%\\bin\0", 12)));
    ASSERT_TRUE(s.SetValue(lm, g + "\\beta", "Counter", REG_QWORD, std::string("\x40\xe2\x01\0\0\0\0\0", 8)));
    ASSERT_TRUE(s.CreateKey(lm, g + "\\Alpha\\Inner"));
    ASSERT_TRUE(s.SetValue(lm, g + "\\Alpha", "Temperature[\xB0" "C]", REG_DWORD, DwordBytes(25)));
    ASSERT_TRUE(s.SetValue(lm, g + "\\Alpha", "Unit", REG_SZ, "\xB0" "C"));
  }

  std::string dir_;
  std::string db_;
  std::shared_ptr<RegistryStore> store_;
};

TEST_F(RegeditTest, ExportMatchesTheGoldenFileByteForByte) {
  FillGoldenTree(*store_);
  // Unrelated keys beside it stay out of the file.
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, std::string(kRoot) + "\\GoldenX", "x", REG_DWORD, DwordBytes(1)));
  const std::string file = dir_ + "/out.reg";
  Result r = RunTool(db_, {"/e", file, "HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\Golden"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string golden = ReadFile(kGolden);
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(ReadFile(file), golden);
  // The key name is looked up case-insensitively; the file spells it as stored.
  Result lower = RunTool(db_, {"/E", file, "hkey_local_machine\\SOFTWARE\\corvane\\halvane\\golden"});
  ASSERT_EQ(lower.exitCode, 0) << lower.output;
  EXPECT_EQ(ReadFile(file), golden);
}

TEST_F(RegeditTest, ImportingTheGoldenFileGivesTheSameTree) {
  auto expected = RegistryStore::Open(dir_ + "/expected.db");
  ASSERT_TRUE(expected);
  FillGoldenTree(*expected);
  Result r = RunTool(db_, {"/s", "/i", kGolden});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Dump(*store_), Dump(*expected));
  // Importing it again changes nothing.
  ASSERT_EQ(RunTool(db_, {"/s", kGolden}).exitCode, 0);
  EXPECT_EQ(Dump(*store_), Dump(*expected));
}

TEST_F(RegeditTest, AFileWithOneKeyOutsideTheRootChangesNothing) {
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, std::string(kRoot) + "\\Keep", "v", REG_DWORD, DwordBytes(1)));
  const std::string before = Dump(*store_);
  const std::string file = dir_ + "/outside.reg";
  WriteFile(file,
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\New]\r\n\"a\"=dword:00000001\r\n\r\n"
            "[-HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\Keep]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\HalvaneX]\r\n\"b\"=dword:00000002\r\n\r\n");
  Result r = RunTool(db_, {"/s", "/i", file});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_THAT(r.output, HasSubstr("HalvaneX"));
  EXPECT_EQ(Dump(*store_), before);
}

TEST_F(RegeditTest, AMalformedFileChangesNothing) {
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, std::string(kRoot) + "\\Keep", "v", REG_DWORD, DwordBytes(1)));
  const std::string before = Dump(*store_);
  const std::string file = dir_ + "/bad.reg";
  WriteFile(file,
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[-HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\Keep]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\New]\r\n\"a\"=dword:zz\r\n");
  Result r = RunTool(db_, {"/s", file});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_THAT(r.output, HasSubstr("line 6"));
  EXPECT_EQ(Dump(*store_), before);
}

TEST_F(RegeditTest, DeletionsAndOtherEncodingsImport) {
  const std::string halvane = std::string(kRoot);
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, halvane + "\\Old\\Sub", "x", REG_DWORD, DwordBytes(1)));
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, halvane + "\\Keep", "gone", REG_DWORD, DwordBytes(1)));
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, halvane + "\\Keep", "stays", REG_DWORD, DwordBytes(2)));
  const std::string v4 = dir_ + "/v4.reg";
  WriteFile(v4,
            "REGEDIT4\r\n\r\n"
            "[-HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\Old]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\Keep]\r\n\"gone\"=-\r\n"
            "\"Temperature[\xB0" "C]\"=dword:00000019\r\n");
  Result r = RunTool(db_, {"/s", "/i", v4});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(store_->KeyExists(Hive::LocalMachine, halvane + "\\Old"));
  EXPECT_FALSE(store_->GetValue(Hive::LocalMachine, halvane + "\\Keep", "gone"));
  EXPECT_TRUE(store_->GetValue(Hive::LocalMachine, halvane + "\\Keep", "stays"));
  auto t = store_->GetValue(Hive::LocalMachine, halvane + "\\Keep", "temperature[\xB0" "c]");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "Temperature[\xB0" "C]");

  const std::string utf8 = dir_ + "/utf8.reg";
  WriteFile(utf8,
            "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\Utf8]\n\"Unit\"=\"\xC2\xB0" "C\"\n");
  r = RunTool(db_, {"/s", utf8});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto u = store_->GetValue(Hive::LocalMachine, halvane + "\\Utf8", "Unit");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->data, "\xB0" "C");
}

TEST_F(RegeditTest, FileArgumentsAreNeverSwitches) {
  // File names that look like switches are taken as files where a file belongs.
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, std::string(kRoot) + "\\A", "v", REG_DWORD, DwordBytes(1)));
  const std::string dashDir = dir_ + "/-i";
  ASSERT_EQ(mkdir(dashDir.c_str(), 0755), 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  Result r = RunTool(db_, {"/e", "-s", "HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\A"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Exists(dir_ + "/-s"));
  r = RunTool(db_, {"/e", "-i/x.reg", "HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\A"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  ASSERT_TRUE(store_->DeleteKey(Hive::LocalMachine, std::string(kRoot) + "\\A"));
  r = RunTool(db_, {"/s", "/i", "-s"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(store_->KeyExists(Hive::LocalMachine, std::string(kRoot) + "\\A"));
  // An absolute path begins with '/': still the file.
  r = RunTool(db_, {"/S", dir_ + "/-i/x.reg"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  ASSERT_EQ(chdir("/"), 0);

  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"/e", dir_ + "/x.reg"},
           {"/e", dir_ + "/x.reg", "HKEY_LOCAL_MACHINE\\Software", "extra"},
           {"/s"},
           {"/i", dir_ + "/-s"},
           {"/s", "/s", dir_ + "/-s"},
           {"/s", "/i", dir_ + "/-s", "/e"},
           {"-s", dir_ + "/-s"},
           {"/x", dir_ + "/-s"},
       }) {
    Result u = RunTool(db_, args);
    EXPECT_EQ(u.exitCode, 2) << ::testing::PrintToString(args);
    EXPECT_THAT(u.output, HasSubstr("usage"));
  }
}

TEST_F(RegeditTest, FailuresExitNonZeroWithAMessage) {
  Result r = RunTool(db_, {"/e", dir_ + "/missing.reg", "HKEY_LOCAL_MACHINE\\Software\\Nothing"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.output, HasSubstr("does not exist"));
  EXPECT_FALSE(Exists(dir_ + "/missing.reg"));

  r = RunTool(db_, {"/e", dir_ + "/x.reg", "HKEY_CURRENT_USER\\Software"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.output, HasSubstr("HKEY_CURRENT_USER"));

  r = RunTool(db_, {"/s", "/i", dir_ + "/no-such-file.reg"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.output, HasSubstr("no-such-file.reg"));

  // The registry's folder cannot be made: "plain" is a file.
  WriteFile(dir_ + "/plain", "x");
  r = RunTool(dir_ + "/plain/registry.db", {"/s", kGolden});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.output, HasSubstr("registry"));
}

// An import killed in the middle of its write leaves the registry as it was, and once a
// store opens again its threads keep the values they read (the dead import is no writer
// at work any more); the same import then goes through.
TEST_F(RegeditTest, AnImportKilledMidWayChangesNothingAndTheNextStoreCachesAgain) {
  std::string text = "Windows Registry Editor Version 5.00\r\n";
  constexpr int kKeys = 400, kValues = 250;
  for (int k = 0; k < kKeys; ++k) {
    text += "\r\n[HKEY_LOCAL_MACHINE\\" + std::string(kRoot) + "\\Big\\K" + std::to_string(k) + "]\r\n";
    for (int v = 0; v < kValues; ++v) text += "\"V" + std::to_string(v) + "\"=\"a value of the big import\"\r\n";
  }
  const std::string big = dir_ + "/big.reg";
  WriteFile(big, text);
  const std::string lastKey = std::string(kRoot) + "\\Big\\K" + std::to_string(kKeys - 1);

  const pid_t pid = fork();
  if (pid == 0) {
    setenv("ORVIX_REGISTRY", db_.c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(kTool.c_str(), kTool.c_str(), "/s", "/i", big.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Killed once its write has begun (the store's threads stop keeping copies then).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (store_->CachesValues() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const bool writing = !store_->CachesValues();
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(writing) << "the import never began its write";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import ended before the kill";
  EXPECT_FALSE(store_->CachesValues());

  std::shared_ptr<RegistryStore> reopened = RegistryStore::Open(db_);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->CachesValues());
  EXPECT_TRUE(store_->CachesValues());
  // All or nothing: the kill may have come just after the commit.
  const size_t kept = reopened->Values(Hive::LocalMachine, lastKey).size();
  EXPECT_TRUE(kept == 0 || kept == static_cast<size_t>(kValues)) << kept;

  const Result again = RunTool(db_, {"/s", "/i", big});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(reopened->Values(Hive::LocalMachine, lastKey).size(), static_cast<size_t>(kValues));
  EXPECT_TRUE(reopened->CachesValues());
}

}  // namespace
