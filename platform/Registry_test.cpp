// Tests of the registry store. Cross-process cases run this program again as a child
// (see main below) against the same database file. ORVIX_CONCURRENCY_TEST
#include "platform/Registry.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace platform;
using ::testing::ElementsAre;

namespace {

const char* gSelf = nullptr;
constexpr const char* kRoot = "Software\\Corvane\\Halvane";

std::string Hex(const std::string& s) {
  std::string r;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    r += b;
  }
  return r;
}

// A child process running this test program in one of its helper modes, its standard
// output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int in = -1;  // write end of the child's stdin; closing it releases a waiting child

  static Child Start(const std::vector<std::string>& args) {
    Child c;
    int outPipe[2], inPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) return c;
    std::vector<std::string> all{gSelf};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(inPipe[0], 0);
      dup2(outPipe[1], 1);
      execv(gSelf, argv.data());
      _exit(127);
    }
    close(outPipe[1]);
    close(inPipe[0]);
    c.pid = pid;
    c.out = outPipe[0];
    c.in = inPipe[1];
    return c;
  }

  void Release() {
    if (in >= 0) close(in);
    in = -1;
  }

  // Reads one line of output (without '\n') within the deadline; false at end or time-out.
  bool ReadLine(std::string& line, int timeoutMs = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    line.clear();
    for (;;) {
      size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return true;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char b[4096];
      ssize_t n = read(out, b, sizeof b);
      if (n <= 0) return false;
      buffer.append(b, static_cast<size_t>(n));
    }
  }

  // Reads the rest of the output and reaps the child; the exit code, or -1 on time-out
  // (the child is then killed).
  int Finish(std::string* output = nullptr, int timeoutMs = 60000) {
    Release();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      pollfd p{out, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) {
        timedOut = true;
        break;
      }
      char b[4096];
      ssize_t n = read(out, b, sizeof b);
      if (n <= 0) break;
      buffer.append(b, static_cast<size_t>(n));
    }
    close(out);
    out = -1;
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (output) *output = buffer;
    if (timedOut) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string buffer;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvix-registry-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/registry.db";
    std::string error;
    store_ = RegistryStore::Open(path_, &error);
    ASSERT_TRUE(store_) << error;
  }
  void TearDown() override {
    store_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Key(const std::string& rest) const { return std::string(kRoot) + "\\" + rest; }
  std::vector<std::string> ValueNames(const std::string& key) {
    std::vector<std::string> names;
    for (auto& v : store_->Values(Hive::LocalMachine, key)) names.push_back(v.name);
    return names;
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<RegistryStore> store_;
};

TEST_F(RegistryTest, AnotherProcessReadsADwordWhateverTheCaseOfItsName) {
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, Key("Machine"), "MachineType", REG_DWORD, DwordBytes(564)));
  Child c = Child::Start({"--child-read", path_, "SOFTWARE\\corvane\\HALVANE\\machine\\", "machinetype"});
  std::string out;
  ASSERT_EQ(c.Finish(&out), 0) << out;
  EXPECT_EQ(out, "name=MachineType type=4 data=34020000\n");
}

TEST_F(RegistryTest, ValuesKeepTypeBytesAndSpelling) {
  struct Case {
    std::string name;
    uint32_t type;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"Temperature[\xB0" "C]", REG_DWORD, DwordBytes(25)},
      {"Text", REG_SZ, "C:\\Orvix \"x\""},  // written without terminating NUL
      {"Raw", REG_BINARY, std::string("\0\x01\xFF\0", 4)},
      {"EmptyText", REG_SZ, ""},
      {"", REG_SZ, "the default value"},
      {"Wide", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {"Odd type", 0x12345678u, "x"},
  };
  for (const auto& c : cases)
    ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, Key("Types"), c.name, c.type, c.data)) << c.name;
  for (const auto& c : cases) {
    auto v = store_->GetValue(Hive::LocalMachine, Key("Types"), c.name);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->name, c.name);
    EXPECT_EQ(v->type, c.type) << c.name;
    EXPECT_EQ(Hex(v->data), Hex(c.data)) << c.name;
  }
  // A DWORD is a DWORD, not text: the store reports the type it holds.
  EXPECT_NE(store_->GetValue(Hive::LocalMachine, Key("Types"), "Temperature[\xB0" "C]")->type, REG_SZ);
  EXPECT_EQ(BytesToDword(store_->GetValue(Hive::LocalMachine, Key("Types"), "TEMPERATURE[\xB0" "c]")->data), 25u);
}

TEST_F(RegistryTest, OnlyAsciiLettersFoldAndOtherBytesMustMatch) {
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, Key("Fold"), "Gr\xE4" "sse", REG_DWORD, DwordBytes(1)));
  EXPECT_TRUE(store_->GetValue(Hive::LocalMachine, Key("fold"), "GR\xE4" "SSE"));
  EXPECT_FALSE(store_->GetValue(Hive::LocalMachine, Key("Fold"), "Gr\xC4" "sse"));  // 0xC4 is not 0xE4
  EXPECT_FALSE(store_->GetValue(Hive::LocalMachine, Key("Fold"), "Gr\xE4" "sse "));
  EXPECT_FALSE(store_->GetValue(Hive::LocalMachine, Key("Fold"), "Gr\xE4" "ss"));
  EXPECT_FALSE(store_->GetValue(Hive::LocalMachine, Key("Fold"), std::string("Gr\xE4" "sse\0", 7)));
}

TEST_F(RegistryTest, KeyPathsNormaliseAndKeepTheirFirstSpelling) {
  ASSERT_TRUE(store_->CreateKey(Hive::LocalMachine, "\\Software\\Corvane\\\\Halvane\\Heads\\FirstHead\\"));
  EXPECT_TRUE(store_->KeyExists(Hive::LocalMachine, "software\\CORVANE\\halvane\\heads\\firsthead"));
  EXPECT_TRUE(store_->KeyExists(Hive::LocalMachine, "Software\\Corvane\\Halvane\\Heads\\"));
  EXPECT_FALSE(store_->KeyExists(Hive::ClassesRoot, "Software\\Corvane"));
  EXPECT_TRUE(store_->CreateKey(Hive::LocalMachine, "SOFTWARE\\corvane\\HALVANE\\Heads\\SecondHead"));
  EXPECT_EQ(store_->KeySpelling(Hive::LocalMachine, "software\\corvane\\halvane\\heads\\secondhead"),
            "Software\\Corvane\\Halvane\\Heads\\SecondHead");
  EXPECT_EQ(RegistryStore::NormaliseKey("\\\\a\\\\b/c\\"), "a\\b/c");
  // '/' is part of a name, not a separator.
  ASSERT_TRUE(store_->CreateKey(Hive::LocalMachine, Key("IO-Config\\In/Out")));
  EXPECT_THAT(store_->SubKeys(Hive::LocalMachine, Key("IO-Config")), ElementsAre("In/Out"));
  EXPECT_FALSE(store_->KeyExists(Hive::LocalMachine, Key("IO-Config\\In")));
  // A value rewritten under another case keeps its first spelling.
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, Key("Heads"), "IsActive[bool]", REG_DWORD, DwordBytes(1)));
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, Key("HEADS"), "ISACTIVE[BOOL]", REG_DWORD, DwordBytes(0)));
  EXPECT_THAT(ValueNames(Key("Heads")), ElementsAre("IsActive[bool]"));
  EXPECT_EQ(BytesToDword(store_->GetValue(Hive::LocalMachine, Key("Heads"), "isactive[bool]")->data), 0u);
}

TEST_F(RegistryTest, HivesAreSeparate) {
  ASSERT_TRUE(store_->SetValue(Hive::ClassesRoot, "CLSID\\{1}", "InprocServer32", REG_SZ, "/opt/x.so"));
  EXPECT_FALSE(store_->GetValue(Hive::LocalMachine, "CLSID\\{1}", "InprocServer32"));
  EXPECT_TRUE(store_->GetValue(Hive::ClassesRoot, "clsid\\{1}", "inprocserver32"));
  EXPECT_THAT(store_->SubKeys(Hive::ClassesRoot, ""), ElementsAre("CLSID"));
  EXPECT_TRUE(store_->SubKeys(Hive::LocalMachine, "").empty());
}

TEST_F(RegistryTest, SubKeysSortCaseInsensitively) {
  for (const char* name : {"beta", "_under", "Alpha", "gamma", "ALPHA2", "a", "Zed", "\xB0x", "9"})
    ASSERT_TRUE(store_->CreateKey(Hive::LocalMachine, Key("Sort\\") + name));
  // Folded to upper case: digits, then letters, then '_' (0x5F), then bytes above 0x7F.
  EXPECT_THAT(store_->SubKeys(Hive::LocalMachine, Key("Sort")),
              ElementsAre("9", "a", "Alpha", "ALPHA2", "beta", "gamma", "Zed", "_under", "\xB0x"));
  EXPECT_TRUE(store_->SubKeys(Hive::LocalMachine, Key("Missing")).empty());
  // Only direct sub-keys.
  ASSERT_TRUE(store_->CreateKey(Hive::LocalMachine, Key("Sort\\beta\\deeper")));
  EXPECT_EQ(store_->SubKeys(Hive::LocalMachine, Key("Sort")).size(), 9u);
}

TEST_F(RegistryTest, ValuesListInInsertionOrderAndARewriteKeepsItsPlace) {
  const std::string k = Key("Order");
  for (const char* name : {"zeta", "Alpha", "mid", "Beta"})
    ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, k, name, REG_DWORD, DwordBytes(1)));
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, k, "ALPHA", REG_SZ, "now text"));
  EXPECT_THAT(ValueNames(k), ElementsAre("zeta", "Alpha", "mid", "Beta"));
  EXPECT_EQ(store_->Values(Hive::LocalMachine, k)[1].type, REG_SZ);
  EXPECT_EQ(store_->Values(Hive::LocalMachine, k)[1].data, "now text");
  ASSERT_TRUE(store_->DeleteValue(Hive::LocalMachine, k, "zeta"));
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, k, "zeta", REG_DWORD, DwordBytes(2)));
  EXPECT_THAT(ValueNames(k), ElementsAre("Alpha", "mid", "Beta", "zeta"));
  EXPECT_FALSE(store_->DeleteValue(Hive::LocalMachine, k, "never"));
  EXPECT_FALSE(store_->DeleteValue(Hive::LocalMachine, Key("NoSuchKey"), "zeta"));
}

TEST_F(RegistryTest, DeleteKeyRemovesTheWholeSubTreeAndNothingBeside) {
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, Key("Heads"), "Count", REG_DWORD, DwordBytes(2)));
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, Key("Heads\\FirstHead"), "A", REG_DWORD, DwordBytes(1)));
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, Key("Heads\\FirstHead\\DebugOptions"), "B", REG_SZ, "x"));
  ASSERT_TRUE(store_->CreateKey(Hive::LocalMachine, Key("Heads\\SecondHead\\Deep\\Deeper")));
  // Neighbours whose names start with the deleted key's name must survive.
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, Key("HeadsX"), "C", REG_DWORD, DwordBytes(3)));
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, Key("Heads X"), "D", REG_DWORD, DwordBytes(4)));
  ASSERT_TRUE(store_->SetValue(Hive::ClassesRoot, Key("Heads\\FirstHead"), "E", REG_DWORD, DwordBytes(5)));

  ASSERT_TRUE(store_->DeleteKey(Hive::LocalMachine, Key("HEADS")));
  EXPECT_FALSE(store_->KeyExists(Hive::LocalMachine, Key("Heads")));
  EXPECT_FALSE(store_->KeyExists(Hive::LocalMachine, Key("Heads\\SecondHead\\Deep\\Deeper")));
  EXPECT_FALSE(store_->GetValue(Hive::LocalMachine, Key("Heads\\FirstHead\\DebugOptions"), "B"));
  EXPECT_TRUE(store_->GetValue(Hive::LocalMachine, Key("HeadsX"), "C"));
  EXPECT_TRUE(store_->GetValue(Hive::LocalMachine, Key("Heads X"), "D"));
  EXPECT_TRUE(store_->GetValue(Hive::ClassesRoot, Key("Heads\\FirstHead"), "E"));
  EXPECT_THAT(store_->SubKeys(Hive::LocalMachine, kRoot), ElementsAre("Heads X", "HeadsX"));
  // A re-created key starts empty.
  ASSERT_TRUE(store_->CreateKey(Hive::LocalMachine, Key("Heads")));
  EXPECT_TRUE(store_->Values(Hive::LocalMachine, Key("Heads")).empty());
  EXPECT_TRUE(store_->SubKeys(Hive::LocalMachine, Key("Heads")).empty());

  EXPECT_FALSE(store_->DeleteKey(Hive::LocalMachine, Key("Missing")));
  EXPECT_FALSE(store_->DeleteKey(Hive::LocalMachine, ""));
  EXPECT_TRUE(store_->KeyExists(Hive::LocalMachine, Key("HeadsX")));
}

TEST_F(RegistryTest, SetValueWithoutCreateNeedsTheKey) {
  EXPECT_FALSE(store_->SetValue(Hive::LocalMachine, Key("Absent"), "x", REG_DWORD, DwordBytes(1), false));
  EXPECT_FALSE(store_->KeyExists(Hive::LocalMachine, Key("Absent")));
  EXPECT_FALSE(RegistryStore::LastError().empty());
  ASSERT_TRUE(store_->CreateKey(Hive::LocalMachine, Key("Absent")));
  EXPECT_TRUE(store_->SetValue(Hive::LocalMachine, Key("Absent"), "x", REG_DWORD, DwordBytes(1), false));
}

TEST_F(RegistryTest, ApplyIsAllOrNothing) {
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, Key("Keep"), "v", REG_DWORD, DwordBytes(7)));
  using C = RegistryStore::Change;
  std::vector<C> changes = {
      {C::SetValue, Hive::LocalMachine, Key("New"), {"a", REG_DWORD, DwordBytes(1)}},
      {C::DeleteKey, Hive::LocalMachine, Key("Keep"), {}},
      {C::DeleteKey, Hive::LocalMachine, "", {}},  // refused: the hive root
  };
  std::string error;
  EXPECT_FALSE(store_->Apply(changes, &error));
  EXPECT_THAT(error, ::testing::HasSubstr("change 3"));
  EXPECT_FALSE(store_->KeyExists(Hive::LocalMachine, Key("New")));
  EXPECT_TRUE(store_->GetValue(Hive::LocalMachine, Key("Keep"), "v"));

  changes.pop_back();
  changes.push_back({C::DeleteValue, Hive::LocalMachine, Key("New"), {"missing is fine", 0, ""}});
  changes.push_back({C::DeleteKey, Hive::LocalMachine, Key("Never\\Was"), {}});
  changes.push_back({C::CreateKey, Hive::LocalMachine, Key("Empty\\Child"), {}});
  ASSERT_TRUE(store_->Apply(changes, &error)) << error;
  EXPECT_TRUE(store_->GetValue(Hive::LocalMachine, Key("New"), "a"));
  EXPECT_FALSE(store_->KeyExists(Hive::LocalMachine, Key("Keep")));
  EXPECT_TRUE(store_->KeyExists(Hive::LocalMachine, Key("Empty\\Child")));
}

TEST_F(RegistryTest, SnapshotIsDepthFirstInSubKeyOrder) {
  for (const char* k : {"T\\B", "T\\A B", "T\\A\\Z", "T\\A\\y", "T\\A"})
    ASSERT_TRUE(store_->CreateKey(Hive::LocalMachine, Key(k)));
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, Key("T\\A"), "v", REG_DWORD, DwordBytes(1)));
  std::vector<RegistryStore::KeySnapshot> snap;
  ASSERT_TRUE(store_->Snapshot(Hive::LocalMachine, Key("t"), snap));
  std::vector<std::string> paths;
  for (auto& k : snap) paths.push_back(k.path.substr(std::string(kRoot).size() + 1));
  // "A" and its sub-keys come before "A B" although "A B" < "A\..." bytewise.
  EXPECT_THAT(paths, ElementsAre("T", "T\\A", "T\\A\\y", "T\\A\\Z", "T\\A B", "T\\B"));
  EXPECT_EQ(snap[1].values.size(), 1u);
  EXPECT_FALSE(store_->Snapshot(Hive::LocalMachine, Key("None"), snap));
}

TEST_F(RegistryTest, DataSurvivesReopening) {
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, Key("Persist"), "v", REG_BINARY, std::string("\0\1", 2)));
  store_.reset();
  store_ = RegistryStore::Open(path_);
  ASSERT_TRUE(store_);
  auto v = store_->GetValue(Hive::LocalMachine, Key("Persist"), "V");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->data, std::string("\0\1", 2));
}

TEST_F(RegistryTest, OpenReportsBadPaths) {
  std::string error;
  ASSERT_EQ(close(open((dir_ + "/plain").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  EXPECT_FALSE(RegistryStore::Open(dir_ + "/plain/registry.db", &error));
  EXPECT_THAT(error, ::testing::HasSubstr("plain"));

  FILE* f = std::fopen((dir_ + "/garbage.db").c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("this is not a database, just some text that is long enough to be a header....", f);
  std::fclose(f);
  error.clear();
  EXPECT_FALSE(RegistryStore::Open(dir_ + "/garbage.db", &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(RegistryTest, DefaultStoreComesFromTheEnvironmentAndCreatesItsFolder) {
  const std::string path = dir_ + "/var/lib/orvix/registry.db";
  const char* old = std::getenv("ORVIX_REGISTRY");
  std::string saved = old ? old : "";
  setenv("ORVIX_REGISTRY", path.c_str(), 1);
  RegistryStore::SetDefault(nullptr);
  auto store = RegistryStore::Default();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Path(), path);
  EXPECT_EQ(RegistryStore::Default(), store);
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  RegistryStore::SetDefault(store_);
  EXPECT_EQ(RegistryStore::Default(), store_);
  RegistryStore::SetDefault(nullptr);
  if (old) setenv("ORVIX_REGISTRY", saved.c_str(), 1);
  else unsetenv("ORVIX_REGISTRY");
}

// Each thread keeps the values it read; a change another process makes is seen on the
// very next read, whichever way it was made, and a neighbour's write disturbs nothing.
TEST_F(RegistryTest, AChangeOfAnotherProcessIsSeenOnTheNextRead) {
  struct Case {
    const char* op;
    std::optional<uint32_t> after;  // the value read afterwards, nullopt: gone
  };
  const Case cases[] = {{"set", 2}, {"delete", std::nullopt}, {"delete-key", std::nullopt}, {"import", 3}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string key = Key("Cached\\K" + std::to_string(++round));
    ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, key, "Level", REG_DWORD, DwordBytes(1)));
    ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, key, "Other", REG_DWORD, DwordBytes(7)));
    // Read twice, so the second read is the thread's own copy.
    for (int i = 0; i < 2; ++i) {
      const auto v = store_->GetValue(Hive::LocalMachine, key, "level");
      ASSERT_TRUE(v);
      EXPECT_EQ(BytesToDword(v->data), 1u);
    }
    ASSERT_FALSE(store_->GetValue(Hive::LocalMachine, key, "Missing"));
    Child child = Child::Start({"--child-change", path_, c.op, key, "LEVEL", std::to_string(c.after.value_or(0))});
    ASSERT_EQ(child.Finish(), 0);
    const auto v = store_->GetValue(Hive::LocalMachine, key, "level");
    ASSERT_EQ(v.has_value(), c.after.has_value());
    if (v) {
      EXPECT_EQ(v->name, "Level");  // the first spelling stays
      EXPECT_EQ(BytesToDword(v->data), *c.after);
    } else {
      EXPECT_EQ(RegistryStore::LastError(), "value does not exist");
    }
    // A value missing before and written by the other process now is seen too.
    Child writer = Child::Start({"--child-change", path_, "set", key, "Missing", "5"});
    ASSERT_EQ(writer.Finish(), 0);
    const auto missing = store_->GetValue(Hive::LocalMachine, key, "Missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(BytesToDword(missing->data), 5u);
  }
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kCount = 1000;
  Child a = Child::Start({"--child-write", path_, "a", std::to_string(kCount)});
  Child b = Child::Start({"--child-write", path_, "b", std::to_string(kCount)});
  std::string line;
  // Both are ready (store open) before either starts writing.
  ASSERT_TRUE(a.ReadLine(line));
  EXPECT_EQ(line, "ready");
  ASSERT_TRUE(b.ReadLine(line));
  EXPECT_EQ(line, "ready");
  // Eight readers of this process watch the writes: what they see only grows, and each
  // value they see is whole.
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&] {
      size_t seen = 0;
      while (writing.load()) {
        const auto now = store_->Values(Hive::LocalMachine, Key("Concurrent"));
        if (now.size() < seen) ++torn;
        seen = now.size();
        for (const auto& v : now)
          if (BytesToDword(v.data) != std::stoul(v.name.substr(1))) ++torn;
      }
    });
  }
  a.Release();
  b.Release();
  std::string outA, outB;
  const int rcA = a.Finish(&outA);
  const int rcB = b.Finish(&outB);
  writing = false;
  for (auto& th : readers) th.join();
  ASSERT_EQ(rcA, 0) << outA;
  ASSERT_EQ(rcB, 0) << outB;
  EXPECT_EQ(torn.load(), 0);

  auto values = store_->Values(Hive::LocalMachine, Key("Concurrent"));
  ASSERT_EQ(values.size(), 2u * kCount);
  std::set<std::string> names;
  for (const auto& v : values) {
    names.insert(v.name);
    EXPECT_EQ(v.type, REG_DWORD);
    EXPECT_EQ(BytesToDword(v.data), std::stoul(v.name.substr(1)));
  }
  EXPECT_EQ(names.size(), 2u * kCount);
}

TEST_F(RegistryTest, AKilledWriterNeverLeavesHalfAValue) {
  const std::string key = Key("Crash");
  Child c = Child::Start({"--child-write-big", path_});
  std::string line;
  // Let it write a few values, then kill it in the middle of further writes.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.ReadLine(line));
  kill(c.pid, SIGKILL);
  EXPECT_EQ(c.Finish(), 128 + SIGKILL);

  store_.reset();
  store_ = RegistryStore::Open(path_);
  ASSERT_TRUE(store_);
  auto values = store_->Values(Hive::LocalMachine, key);
  ASSERT_GE(values.size(), 5u);
  for (const auto& v : values) {
    ASSERT_EQ(v.data.size(), 65536u) << v.name;
    EXPECT_EQ(v.data.find_first_not_of(v.data[0]), std::string::npos) << v.name;
    EXPECT_EQ(static_cast<unsigned char>(v.data[0]), std::stoul(v.name) % 256);
  }
  // The store still takes writes.
  EXPECT_TRUE(store_->SetValue(Hive::LocalMachine, key, "after", REG_DWORD, DwordBytes(1)));
}

// An import counts itself a writer of all values while it runs; no thread keeps copies
// meanwhile. One that was killed there is no writer any more once a store opens (the
// threads keep copies again), while one still alive stays counted until it ends.
TEST_F(RegistryTest, AnImportThatDiedStopsCountingAsAWriterWhenAStoreOpens) {
  struct Case {
    const char* name;
    bool killed;
  };
  const Case cases[] = {{"killed", true}, {"alive", false}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = Key("Recover\\K" + std::to_string(++round));
    ASSERT_TRUE(store_->CachesValues());
    // The database's write lock, held here, keeps the child's import waiting inside its write.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Child child = Child::Start({"--child-change", path_, "import", key, "Level", "4"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (store_->CachesValues() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_FALSE(store_->CachesValues()) << "the import never began";
    if (c.killed) {
      kill(child.pid, SIGKILL);
      EXPECT_EQ(child.Finish(), 128 + SIGKILL);
    }
    std::shared_ptr<RegistryStore> reopened = RegistryStore::Open(path_);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->CachesValues(), c.killed);
    EXPECT_EQ(store_->CachesValues(), c.killed);  // the file is one for every store
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (!c.killed) {
      EXPECT_EQ(child.Finish(), 0);
    }
    EXPECT_TRUE(reopened->CachesValues());
    // The dead import wrote nothing; the live one all; either way a read sees the database.
    for (int i = 0; i < 2; ++i) {
      const auto v = reopened->GetValue(Hive::LocalMachine, key, "Level");
      ASSERT_EQ(v.has_value(), !c.killed);
      if (v) {
        EXPECT_EQ(BytesToDword(v->data), 4u);
      }
    }
    // Writes after the recovery count as before: a copy taken now follows the next write.
    ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, key, "Level", REG_DWORD, DwordBytes(9)));
    const auto after = reopened->GetValue(Hive::LocalMachine, key, "Level");
    ASSERT_TRUE(after);
    EXPECT_EQ(BytesToDword(after->data), 9u);
    EXPECT_TRUE(reopened->CachesValues());
  }
}

TEST_F(RegistryTest, ThreadsShareOneStore) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = Key("Threads\\T" + std::to_string(t));
      for (int i = 0; i < kPerThread; ++i) {
        if (!store_->SetValue(Hive::LocalMachine, key, "v" + std::to_string(i), REG_DWORD, DwordBytes(i)))
          ++failures;
        auto v = store_->GetValue(Hive::LocalMachine, key, "V" + std::to_string(i));
        if (!v || BytesToDword(v->data) != static_cast<uint32_t>(i)) ++failures;
        if (i % 50 == 0) store_->SubKeys(Hive::LocalMachine, Key("Threads"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store_->SubKeys(Hive::LocalMachine, Key("Threads")).size(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(store_->Values(Hive::LocalMachine, Key("Threads\\T" + std::to_string(t))).size(),
              static_cast<size_t>(kPerThread));
}

// Readers in eight threads, each keeping its own copies, follow one writer thread: what
// each reads never goes back, and once the writer is done every reader's next read shows
// its last write, and a deleted key's value is gone at once.
TEST_F(RegistryTest, ReadersInThreadsFollowAWriterThread) {
  constexpr uint32_t kWrites = 300;
  const std::string key = Key("Follow");
  ASSERT_TRUE(store_->SetValue(Hive::LocalMachine, key, "Counter", REG_DWORD, DwordBytes(0)));
  std::atomic<bool> writing{true};
  std::atomic<int> backwards{0};
  std::atomic<int> finalWrong{0};
  std::atomic<int> notGone{0};
  std::atomic<int> waiting{8};
  std::atomic<bool> deleted{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&] {
      uint32_t last = 0;
      auto read = [&]() -> std::optional<uint32_t> {
        const auto v = store_->GetValue(Hive::LocalMachine, key, "counter");
        return v ? BytesToDword(v->data) : std::nullopt;
      };
      while (writing.load()) {
        const auto now = read();
        if (!now || *now < last) ++backwards;
        if (now) last = *now;
      }
      if (read() != kWrites) ++finalWrong;
      --waiting;
      while (!deleted.load()) std::this_thread::yield();
      if (read().has_value()) ++notGone;
    });
  }
  std::thread writer([&] {
    for (uint32_t i = 1; i <= kWrites; ++i)
      store_->SetValue(Hive::LocalMachine, key, "Counter", REG_DWORD, DwordBytes(i));
  });
  writer.join();
  writing = false;
  while (waiting.load() > 0) std::this_thread::yield();
  ASSERT_TRUE(store_->DeleteKey(Hive::LocalMachine, key));
  deleted = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(finalWrong.load(), 0);
  EXPECT_EQ(notGone.load(), 0);
}

int OpenDescriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Each thread reads through a connection of its own, which closes when the thread ends,
// and a store that goes closes the connections of threads that still run.
TEST_F(RegistryTest, EndedThreadsConnectionsWaitInTheStorePoolAndCloseWithTheStore) {
  // A file of its own: SQLite keeps a closed connection's descriptors while other
  // connections of the process hold locks on the same file.
  const std::string path = path_ + ".threads";
  const int before = OpenDescriptors();
  auto store = RegistryStore::Open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetValue(Hive::LocalMachine, Key("Conn"), "v", REG_DWORD, DwordBytes(7)));
  const int opened = OpenDescriptors();
  auto readValue = [&store, this] {
    std::optional<uint32_t> data;
    std::thread([&] {
      if (auto v = store->GetValue(Hive::LocalMachine, Key("Conn"), "v")) data = BytesToDword(v->data);
    }).join();
    return data;
  };
  EXPECT_EQ(readValue(), 7u);
  const int pooledOne = OpenDescriptors();
  const int perConnection = pooledOne - opened;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(readValue(), 7u);
  EXPECT_EQ(OpenDescriptors(), pooledOne) << "each new thread took the ended one's connection";

  // A pooled connection brings its thread's cached values; each is checked again on reading,
  // so writes made while it waited (by this process's other connection, or another store
  // as another process would) are seen.
  ASSERT_TRUE(store->SetValue(Hive::LocalMachine, Key("Conn"), "v", REG_DWORD, DwordBytes(8)));
  EXPECT_EQ(readValue(), 8u);
  {
    auto other = RegistryStore::Open(path);
    ASSERT_TRUE(other && other->SetValue(Hive::LocalMachine, Key("Conn"), "v", REG_DWORD, DwordBytes(9)));
  }
  EXPECT_EQ(readValue(), 9u);

  // Threads alive at once each have a connection of their own; once they end, the pool keeps
  // no more than its bound. SQLite keeps the database descriptor of each connection closed
  // beyond it for its next open of the file (other connections hold locks there), so a
  // second burst opens nothing more.
  constexpr int kPooled = static_cast<int>(RegistryStore::kPooledConnections);
  constexpr int kLive = 2 * kPooled;
  auto burst = [&] {
    std::latch allRead(kLive + 1), release(1);
    std::vector<std::thread> live;
    for (int t = 0; t < kLive; ++t) {
      live.emplace_back([&, t] {
        const std::string name = "own" + std::to_string(t);
        for (uint32_t i = 0; i < 20; ++i) {
          EXPECT_TRUE(store->SetValue(Hive::LocalMachine, Key("Conn"), name, REG_DWORD, DwordBytes(i)));
          auto v = store->GetValue(Hive::LocalMachine, Key("Conn"), name);
          EXPECT_TRUE(v && BytesToDword(v->data) == i) << name;
        }
        allRead.count_down();
        release.wait();
      });
    }
    allRead.arrive_and_wait();
    EXPECT_GE(OpenDescriptors(), opened + kLive * perConnection) << "no two live threads share a connection";
    release.count_down();
    for (auto& t : live) t.join();
  };
  burst();
  const int afterBurst = OpenDescriptors();
  EXPECT_LE(afterBurst, opened + kPooled * perConnection + (kLive - kPooled));
  burst();
  EXPECT_LE(OpenDescriptors(), afterBurst) << "connections beyond the pool's bound were closed";

  std::latch read(1), storeGone(1);
  std::thread holder([&] {
    EXPECT_TRUE(store->GetValue(Hive::LocalMachine, Key("Conn"), "v").has_value());
    read.count_down();
    storeGone.wait();
    // The store it used is gone; a new one on the same thread opens afresh.
    auto again = RegistryStore::Open(path);
    EXPECT_TRUE(again && again->GetValue(Hive::LocalMachine, Key("Conn"), "v").has_value());
  });
  read.wait();
  store.reset();
  EXPECT_EQ(OpenDescriptors(), before) << "the store's end closed its pooled connections and the running thread's";
  storeGone.count_down();
  holder.join();
  EXPECT_EQ(OpenDescriptors(), before) << "a thread that ends after its store hands nothing back";
}

// Child modes.

// One change made by another process: "set" writes DWORD data, "delete" the value,
// "delete-key" the value's key, "import" sets DWORD data through Apply.
int ChildChange(const std::string& path, const std::string& op, const std::string& key, const std::string& name,
                uint32_t data) {
  auto store = RegistryStore::Open(path);
  if (!store) return 1;
  bool ok = false;
  if (op == "set") ok = store->SetValue(Hive::LocalMachine, key, name, REG_DWORD, DwordBytes(data));
  if (op == "delete") ok = store->DeleteValue(Hive::LocalMachine, key, name);
  if (op == "delete-key") ok = store->DeleteKey(Hive::LocalMachine, key);
  if (op == "import") {
    RegistryStore::Change change{RegistryStore::Change::SetValue, Hive::LocalMachine, key,
                                 RegValue{name, REG_DWORD, DwordBytes(data)}};
    ok = store->Apply({change});
  }
  return ok ? 0 : 2;
}

int ChildRead(const std::string& path, const std::string& key, const std::string& name) {
  std::string error;
  auto store = RegistryStore::Open(path, &error);
  if (!store) {
    std::printf("open failed: %s\n", error.c_str());
    return 1;
  }
  auto v = store->GetValue(Hive::LocalMachine, key, name);
  if (!v) {
    std::printf("missing: %s\n", RegistryStore::LastError().c_str());
    return 1;
  }
  std::printf("name=%s type=%u data=%s\n", v->name.c_str(), v->type, Hex(v->data).c_str());
  return 0;
}

int ChildWrite(const std::string& path, const std::string& prefix, int count) {
  std::string error;
  auto store = RegistryStore::Open(path, &error);
  if (!store) {
    std::printf("open failed: %s\n", error.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  const std::string key = std::string(kRoot) + "\\Concurrent";
  for (int i = 0; i < count; ++i) {
    if (!store->SetValue(Hive::LocalMachine, key, prefix + std::to_string(i), REG_DWORD, DwordBytes(i))) {
      std::printf("write %d failed: %s\n", i, RegistryStore::LastError().c_str());
      return 1;
    }
  }
  return 0;
}

int ChildWriteBig(const std::string& path) {
  auto store = RegistryStore::Open(path);
  if (!store) return 1;
  const std::string key = std::string(kRoot) + "\\Crash";
  for (int i = 0;; ++i) {
    if (!store->SetValue(Hive::LocalMachine, key, std::to_string(i), REG_BINARY,
                         std::string(65536, static_cast<char>(i % 256))))
      return 1;
    std::printf("%d\n", i);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gSelf = "/proc/self/exe";
  static std::string self;
  {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
      self.assign(buf, static_cast<size_t>(n));
      gSelf = self.c_str();
    }
  }
  if (argc == 5 && std::strcmp(argv[1], "--child-read") == 0) return ChildRead(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "--child-write") == 0) return ChildWrite(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 3 && std::strcmp(argv[1], "--child-write-big") == 0) return ChildWriteBig(argv[2]);
  if (argc == 7 && std::strcmp(argv[1], "--child-change") == 0)
    return ChildChange(argv[2], argv[3], argv[4], argv[5], static_cast<uint32_t>(std::stoul(argv[6])));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// No save file can hold a name with a line break or a NUL, so the store takes none.
TEST(RegistryStoreNames, NamesASaveFileCannotHoldAreRefused) {
  char tmpl[] = "/tmp/orvix-registry-names-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    auto store = platform::RegistryStore::Open(dir + "/registry.db");
    ASSERT_TRUE(store);
    const auto lm = platform::Hive::LocalMachine;
    for (const std::string& bad : {std::string("a\r\nb"), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
      EXPECT_FALSE(store->SetValue(lm, "Software\\K", bad, platform::REG_DWORD, std::string(4, '\0')));
      EXPECT_FALSE(store->SetValue(lm, "Software\\" + bad, "v", platform::REG_DWORD, std::string(4, '\0')));
      EXPECT_FALSE(store->CreateKey(lm, "Software\\" + bad));
      EXPECT_THAT(platform::RegistryStore::LastError(), ::testing::HasSubstr("CR, LF or NUL"));
    }
    EXPECT_TRUE(store->SetValue(lm, "Software\\K", "a\tb \xB0", platform::REG_DWORD, std::string(4, '\0')));
    EXPECT_EQ(store->SubKeys(lm, "Software"), std::vector<std::string>{"K"});
  }
  std::filesystem::remove_all(dir);
}
