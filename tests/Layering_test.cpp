// The source tree keeps its layers: a production file includes only platform/, its own
// subsystem and the subsystems below it; never sim/ or tests/, and nothing includes
// tools/. The simulated peers (sim/) rank above the production folders they simulate and
// below program/; sim/world/, which joins the peers with the whole program, ranks with
// program/. Test, benchmark and fuzz sources beside the code may include the simulated
// peers and tests/support/. Outside platform/ and sim/ no production file makes an
// operating-system call itself.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Rank of a folder in the dependency order; a higher rank may include a lower one. A
// nested folder stands before the folder that holds it.
const std::vector<std::pair<std::string, int>> kRanks = {
    {"platform/", 0},
    {"app/", 10},
    {"strips/", 20},
    {"fieldio/", 30},
    {"exposure_hw/", 40},
    {"trigger_focus/", 50},
    {"pellucidcom/", 55},  // the heads call its sender
    {"heads/", 60},
    {"automation/framework/", 70},
    {"machine/", 80},
    {"automation/", 90},
    {"workflow/", 100},
    {"tools/", 110},
    {"sim/world/", 200},
    {"sim/", 150},
    {"program/", 200},
};

int RankOf(const std::string& path) {
  for (const auto& [prefix, rank] : kRanks) {
    if (path.rfind(prefix, 0) == 0) return rank;
  }
  return -1;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool IsTestSource(const std::string& name) {
  static const std::regex kTest(R"(_(test|bench|fuzz)\.cpp$)");
  return std::regex_search(name, kTest);
}

// Why rel may not include target, or empty when it may.
std::string IncludeFault(const std::string& rel, const std::string& target) {
  const bool inSim = StartsWith(rel, "sim/");
  if (StartsWith(target, "tests/")) return "test support in a production file";
  if (StartsWith(target, "sim/") && !inSim) return "a simulated peer in a production file";
  if (StartsWith(target, "tools/") && !StartsWith(rel, "tools/")) return "nothing includes tools/";
  // An automation family sees the machine only through the door the machine hands it.
  if (StartsWith(rel, "automation/") && !StartsWith(rel, "automation/framework/") &&
      StartsWith(target, "machine/") && target != "machine/AutomationReplyInterface.h" &&
      target != "machine/MachineServicesInterface.h")
    return "an automation reaches the machine only through its two interfaces";
  const int own = RankOf(rel);
  const int other = RankOf(target);
  if (other > own) return "a higher layer";
  return {};
}

// The source and header files of the tree below the ranked folders, test sources left out.
std::vector<std::string> ProductionFiles(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& [top, rank] : kRanks) {
    const fs::path dir = root / top;
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = fs::relative(entry.path(), root).generic_string();
      const std::string ext = entry.path().extension().string();
      if ((ext == ".h" || ext == ".cpp") && !IsTestSource(rel)) files.insert(rel);
    }
  }
  return {files.begin(), files.end()};
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The text without comments and without the contents of string and character literals
// (newlines kept, so line numbers stay), well enough for a scan.
std::string CodeOnly(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '/' && next == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      if (i < text.size()) out += '\n';
    } else if (c == '/' && next == '*') {
      for (i += 2; i + 1 < text.size() && !(text[i] == '*' && text[i + 1] == '/'); ++i)
        if (text[i] == '\n') out += '\n';
      ++i;
    } else if (c == 'R' && next == '"') {
      const size_t open = text.find('(', i);
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const size_t end = text.find(close, open);
      for (size_t k = i; k < end && k < text.size(); ++k)
        if (text[k] == '\n') out += '\n';
      out += "\"\"";
      i = end == std::string::npos ? text.size() : end + close.size() - 1;
    } else if (c == '"' || (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      out += c;
      for (++i; i < text.size() && text[i] != c; ++i)
        if (text[i] == '\\') ++i;
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// Operating-system calls: names only the system has in any free form, and names that
// members and library classes share (read, close, connect, ...) in the global form
// (::read, not Class::read) or, for open, with an O_ flag.
const std::regex& SystemCall() {
  static const std::regex call(
      R"((^|[^\w.>:])(::)?(ioctl|socket|socketpair|setsockopt|getsockopt|recv|recvfrom|recvmsg|sendto|sendmsg|)"
      R"(mmap|munmap|mlock|munlock|tcsetattr|tcgetattr|tcflush|tcdrain|cfmakeraw|cfsetspeed|)"
      R"(pthread_\w+|epoll_\w+|eventfd|signalfd|timerfd_\w+|inotify_\w+|fcntl|statx|statvfs|fstat|lstat|)"
      R"(lseek|pread|pwrite|fsync|fdatasync|ftruncate|fchmod|fchown|mkstemp|mkostemp|mkdtemp|umask|)"
      R"(sigwait|sigtimedwait|sigaction|sigprocmask|sigemptyset|sigaddset|gethostname|getaddrinfo|)"
      R"(dlopen|dlsym|dlclose|fork|vfork|execv|execvp|execve|waitpid|posix_spawn\w*|isatty|usleep|nanosleep)\s*\(|)"
      R"((^|[^\w:])::(open|read|write|close|bind|listen|accept|connect|poll|select|send|stat|access|unlink|rename|)"
      R"(pipe|pipe2|dup|dup2|kill|raise|signal|sleep|readlink|mkdir|rmdir|chmod|getpid|_exit)\s*\(|)"
      R"((^|[^\w.>:])open\s*\([^;]*\bO_[A-Z]+)");
  return call;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}


}  // namespace

TEST(Layering, ProductionFilesIncludeOnlyTheirOwnAndLowerLayers) {
  const fs::path root = ORVIX_SOURCE_DIR;
  const std::regex include(R"(^\s*#\s*include\s+"([^"]+)\")");
  std::vector<std::string> violations;
  for (const std::string& rel : ProductionFiles(root)) {
    std::ifstream in(root / rel);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string fault = IncludeFault(rel, m[1]);
      if (!fault.empty()) violations.push_back(rel + ":" + std::to_string(number) + " includes " + std::string(m[1]) + " (" + fault + ")");
    }
  }
  EXPECT_TRUE(violations.empty()) << Lines(violations);
}

// The rank rules themselves, on paths that stand for each case.
TEST(Layering, RanksOfTheSimulatedPeersToolsPellucidComAndTheAutomations) {
  struct Case {
    const char* file;
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"sim/can/CanNodeSim.cpp", "fieldio/can/canopen/CanFrame.h", true},
      {"sim/plant/Plant.cpp", "machine/Flatbed.h", true},
      {"sim/plant/Plant.cpp", "program/ProgramMain.h", false},
      {"sim/plant/Plant.cpp", "sim/world/World.h", false},
      {"sim/world/main.cpp", "program/ProgramMain.h", true},
      {"sim/world/World.cpp", "sim/plant/Plant.h", true},
      {"sim/world/World.cpp", "tests/support/Bench.h", false},
      {"program/ProgramMain.cpp", "sim/world/World.h", false},
      {"machine/Machine.cpp", "sim/plant/Plant.h", false},
      {"tools/regedit/main.cpp", "platform/Registry.h", true},
      {"tools/regedit/main.cpp", "app/Error.h", true},
      {"tools/regedit/main.cpp", "program/ProgramMain.h", false},
      {"program/ProgramMain.cpp", "tools/regedit/Export.h", false},
      {"sim/world/World.cpp", "tools/regedit/Export.h", false},
      {"heads/ScrollingExposureHead.cpp", "pellucidcom/CPellucidSender.h", true},
      {"pellucidcom/CPellucidSender.cpp", "app/Error.h", true},
      {"pellucidcom/CPellucidSender.cpp", "heads/ExposureHead.h", false},
      {"automation/loaders/A.cpp", "automation/framework/B.h", true},
      {"automation/framework/B.cpp", "machine/Machine.h", false},
      {"automation/family564/Automation564.cpp", "machine/AutomationReplyInterface.h", true},
      {"automation/unloading/vlf/Unloader66X3.h", "machine/MachineServicesInterface.h", true},
      {"automation/loaders/Loader323.cpp", "machine/Machine.h", false},
      {"automation/loaders/Loader323.cpp", "machine/Flatbed.h", false},
      {"automation/family564/Automation564.cpp", "heads/judges/SetPosJudge.h", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IncludeFault(c.file, c.target).empty(), c.allowed) << c.file << " -> " << c.target;
}

TEST(Layering, SystemCallsStayInPlatformAndSim) {
  const fs::path root = ORVIX_SOURCE_DIR;
  std::vector<std::string> violations;
  for (const std::string& rel : ProductionFiles(root)) {
    if (StartsWith(rel, "platform/") || StartsWith(rel, "sim/")) continue;
    std::istringstream code(CodeOnly(ReadText(root / rel)));
    std::string line;
    int number = 0;
    while (std::getline(code, line)) {
      ++number;
      std::smatch m;
      if (std::regex_search(line, m, SystemCall()))
        violations.push_back(rel + ":" + std::to_string(number) + ": " + m.str());
    }
  }
  EXPECT_TRUE(violations.empty()) << Lines(violations);
}

// The scan finds calls in code and leaves members, comments and texts alone.
TEST(Layering, TheSystemCallScanTellsCallsFromLookAlikes) {
  struct Case {
    const char* code;
    bool call;
  };
  const Case cases[] = {
      {"const ssize_t n = ::write(STDOUT_FILENO, p, n);", true},
      {"int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);", true},
      {"if (::ioctl(fd, SIOCGIFINDEX, &request) != 0)", true},
      {"  pthread_setschedparam(handle, SCHED_FIFO, &sp);", true},
      {"struct statx sx{}; ::statx(AT_FDCWD, p, 0, 0, &sx);", true},
      {"const int fd = ops.Open(path, O_WRONLY | O_CREAT, 0644);", false},
      {"connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);", false},
      {"QObject::connect(a, b, c, d); void CCanBus::close() {}", false},
      {"size.left = read(\"Xmin[um]\");", false},
      {"stream_.close(); file->read(buffer, 4); listen(cobId_);", false},
      {"// a failed ::write(fd) is reported", false},
      {"Log(\"bind() failed: ::socket(\");", false},
      {"/* ::close(fd)\n */ CanError write(uint16_t index);", false},
  };
  for (const Case& c : cases) {
    const std::string code = CodeOnly(c.code);
    EXPECT_EQ(std::regex_search(code, SystemCall()), c.call) << c.code;
  }
}
