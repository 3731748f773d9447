// SimJobRun: orvix-sim, the simulated default machine, started the way `make run` starts
// it, and driven as the operator GUI drives a machine, for end-to-end tests and the
// benchmark (header-only, tests only, no GoogleTest): the default registry imported into
// a run folder of its own (GUI ports chosen by the system, boards on addresses of the
// run's own), Init (1310) and status polls until the machine stands, the warm-up (1090)
// that lights the lamps, a TIFF job queued by 1550 in the GUI's fixed-width job text and
// started by 1500, polls every 200 ms until the exposure-finished event, and the plate
// orvix-sim wrote compared with the job.
//
// Every failure comes back as a text: the callers (a test, a benchmark) report it their way.
#pragma once
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/COrvantaApp.h"
#include "app/Geometry.h"
#include "app/StatusRecords.h"
#include "platform/RegFile.h"
#include "platform/Registry.h"
#include "sim/world/PlateImage.h"
#include "tests/support/GuiClient.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/TiffTestFiles.h"

namespace simjob {

inline std::string Dword(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// The speed-up a run of the end-to-end tests asks of orvix-sim: ORVIX_SIM_TEST_FACTOR when
// set and not empty (so the same tests can be run faster, e.g. on a loaded host under
// scripts/load-beside.sh), else byDefault. orvix-sim itself refuses a text that is no factor.
inline std::string TestFactor(const char* byDefault) {
  const char* text = std::getenv("ORVIX_SIM_TEST_FACTOR");
  return text != nullptr && text[0] != '\0' ? std::string(text) : std::string(byDefault);
}

// The default machine's registry imported into simDir/registry.db, set to machineType,
// GUI ports free, no realtime priority, the head boards on 127.0.<net>.11 and .12 (runs
// side by side keep apart) and the log filter logFilter. Empty on success, else why not.
// Without sensorNetwork the 1-Wire sensor network stays off: its adapter's detection runs
// on serial time-outs of machine time against a peer that answers in real time, which a
// high speed-up misses; the exposure does not use it.
inline std::string ImportDefaultRegistry(const std::string& simDir, uint32_t machineType, int net,
                                         uint32_t logFilter = 0xF, bool sensorNetwork = true) {
  std::filesystem::create_directories(simDir);
  std::ifstream file(ORVIX_SOURCE_DIR "/resources/default-machine.reg", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::Open(simDir + "/registry.db");
  if (!store) return "no registry store in " + simDir;
  std::string error;
  if (!platform::ImportRegFile(*store, bytes.str(), platform::kRegistryImportRoot, &error)) return error;
  const std::string root = "Software\\Corvane\\Halvane";
  bool ok = true;
  for (const char* port : {"GUIPort1", "GUIPort2"})
    ok = ok && store->SetValue(platform::Hive::LocalMachine, root, port, platform::REG_DWORD, Dword(0));
  ok = ok && store->SetValue(platform::Hive::LocalMachine, root, "MachineType", platform::REG_DWORD, Dword(machineType));
  ok = ok && store->SetValue(platform::Hive::LocalMachine, root, COrvantaApp::kRealtimeValue, platform::REG_DWORD, Dword(0));
  ok = ok && store->SetValue(platform::Hive::LocalMachine, root, "LogFilter", platform::REG_DWORD, Dword(logFilter));
  if (!sensorNetwork)
    ok = ok && store->SetValue(platform::Hive::LocalMachine, root + "\\IO-Config\\SensorNetwork", "IsActive[bool]",
                               platform::REG_DWORD, Dword(0));
  for (const auto& [head, address] : {std::pair{"FirstHead", ".11"}, std::pair{"SecondHead", ".12"}}) {
    const std::string text = "127.0." + std::to_string(net) + address;
    ok = ok && store->SetValue(platform::Hive::LocalMachine, root + "\\Heads\\" + head + "\\Projector", "IP-Address",
                               platform::REG_SZ, text);
  }
  return ok ? "" : "a value of the run's registry could not be written";
}

// scripts/run-sim.sh in folder simDir (its registry imported before), headless, at
// factor times real time; extra: further environment variables.
inline std::unique_ptr<programtest::ProgramProcess> StartRun(const std::string& simDir, const std::string& workDir,
                                                             const std::string& factor,
                                                             const std::vector<std::string>& extra = {}) {
  std::vector<std::string> environment = {"ORVIX_HEADLESS=1", "ORVIX_SIM_FACTOR=" + factor,
                                          "ORVIX_BUILD_DIR=" ORVIX_BINARY_DIR, "ORVIX_SIM_DIR=" + simDir};
  environment.insert(environment.end(), extra.begin(), extra.end());
  return programtest::ProgramProcess::Start(environment, "bash", {ORVIX_SOURCE_DIR "/scripts/run-sim.sh"}, workDir);
}

// ---- the GUI's job text ---------------------------------------------------------------

struct JobText {
  int32_t dock = 0;
  std::string file;
  int32_t id = 1;
  int32_t head = 0;  // 0 first, 1 second, 9999 either (split when both reach it)
  std::string doneFolder;    // post-handling "Move Job": here when the job ended well
  std::string failedFolder;  // and here when not
  bool postHandling = true;  // false: the file stays where it is
  std::string plateType = "SimPlate";
  // The plate type's frame of 1024 x 768 micromirrors on the plate (10 um pixels: 2540 dpi).
  int32_t frameWidthUm = 10240;
  int32_t frameHeightUm = 7680;
  int32_t lightTimeThousandths = 10000;
};

// A column of width characters, right-aligned as the GUI prints it (the parser trims
// texts on the left only), and its separator.
inline std::string Column(const std::string& text, size_t width) {
  const std::string cut = text.substr(0, width);
  return std::string(width - cut.size(), ' ') + cut + ";";
}
inline std::string Number(int64_t value, size_t width) { return Column(std::to_string(value), width); }

inline std::string Text(const JobText& j) {
  std::string t = Number(j.dock, 8) + Column(j.file, 160) + Number(j.id, 32) + Number(j.head, 8);
  t += j.postHandling ? Number(1, 8) + Number(2, 8) : Number(0, 8) + Number(0, 8);  // on: "Move Job"
  t += Column(j.doneFolder, 160) + Column(j.failedFolder, 160);
  t += Number(0, 8) + Number(0, 8);   // no SBX, no producer flag
  t += Column("", 3) + Column("", 223) + Column("", 3);  // no automation
  // The plate type part: name, then per head block the light time, frame width and
  // height, focus value (8 wide each at 33, 42, 51, 60 and 399, 408, 417, 426), no overlay.
  std::string p(766, ' ');
  p.replace(0, j.plateType.size(), j.plateType);
  for (size_t block : {size_t{33}, size_t{399}}) {
    const int64_t values[4] = {j.lightTimeThousandths, j.frameWidthUm, j.frameHeightUm, 0};
    for (size_t i = 0; i < 4; ++i) p.replace(block + 9 * i, 9, Number(values[i], 8));
  }
  p[765] = '0';  // not inverted
  t += p + ";";
  t += Column("", 32) + Column("", 160) + Number(0, 32) + Number(0, 32);  // no pre-bump
  return t;
}

// ---- the status answer ----------------------------------------------------------------

// The status element walked as the GUI reads it: elements ("%8d;" length, text, ";") and
// raw tokens ("1;"). The items the job run needs.
struct Status {
  // Per head, first then second: the electronics (0 off, 1 on, 2 on and ready) and the light.
  std::array<int32_t, 2> electronics{};
  std::array<bool, 2> lampOn{};
  bool exposing = false;
  int32_t exposedJobs = 0;
  int32_t eventBits = 0;
  int32_t automationMode = 0;  // 2 automatic
  int32_t autoStartState = 0;  // the automatic exposure start; 1 not running
  // The answer leaves the job lists out (a bare length): with the automatic start not
  // running outside the automatic mode.
  bool jobListsOmitted = false;
  int32_t currentJobs = 0;
  // The ids of the machine's current jobs (each exposing head's job, or the machine's job
  // list while the automatic start runs), in order.
  std::vector<int32_t> currentJobIds;
  // The hot folders' counters: files whose delay ran out, new ones ready, disappeared ones.
  std::array<int32_t, 3> workflow{};
};

class StatusWalker {
 public:
  explicit StatusWalker(const std::string& text) : text_(text) {}
  // The next item's text; nullopt (and failed) past the end or on a broken item.
  std::optional<std::string> Next() {
    if (pos_ + 2 <= text_.size() && text_[pos_ + 1] == ';') {
      pos_ += 2;
      return text_.substr(pos_ - 2, 1);
    }
    if (pos_ + 9 > text_.size() || text_[pos_ + 8] != ';') return Fail();
    const long length = std::strtol(text_.substr(pos_, 8).c_str(), nullptr, 10);
    if (length < 0 || pos_ + 9 + static_cast<size_t>(length) + 1 > text_.size()) return Fail();
    std::string item = text_.substr(pos_ + 9, static_cast<size_t>(length));
    pos_ += 9 + static_cast<size_t>(length);
    if (text_[pos_] != ';') return Fail();
    ++pos_;
    return item;
  }
  int32_t Int() {
    const std::optional<std::string> item = Next();
    return item ? static_cast<int32_t>(std::strtol(item->c_str(), nullptr, 10)) : 0;
  }
  void Skip(int n) {
    for (int i = 0; i < n; ++i) Next();
  }
  // The length field without its text that the answer sends in place of the job lists.
  bool TakeBareLength() {
    if (text_.compare(pos_, 9, "       0;") == 0 && pos_ + 9 < text_.size() && text_[pos_ + 9] != ';') {
      pos_ += 9;
      return true;
    }
    return false;
  }
  bool Failed() const { return failed_; }

 private:
  std::optional<std::string> Fail() {
    failed_ = true;
    pos_ = text_.size();
    return std::nullopt;
  }
  const std::string& text_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// The items of a status answer of layout 408 (the client's version); nullopt when it
// does not walk.
inline std::optional<Status> ParseStatus(const std::string& text) {
  StatusWalker w(text);
  Status s;
  w.Skip(2);  // layout, plate
  for (size_t h = 0; h < 2; ++h) {
    w.Skip(2);  // the two sensor values
    s.electronics[h] = w.Int();
    w.Skip(1);  // the activity
    s.lampOn[h] = w.Next() == "1";
    w.Skip(11);
  }
  w.Skip(10);  // machine items up to the progress
  s.exposing = w.Int() != 0;
  s.automationMode = w.Int();
  w.Skip(1);  // queued jobs
  if (w.TakeBareLength()) {
    s.jobListsOmitted = true;
    w.Skip(1);
  } else {
    s.currentJobs = w.Int();
    for (int32_t j = 0; j < s.currentJobs && !w.Failed(); ++j) {
      s.currentJobIds.push_back(w.Int());
      w.Skip(1);  // its dock
    }
    w.Skip(2 * w.Int());
  }
  s.exposedJobs = w.Int();
  for (int32_t& counter : s.workflow) counter = w.Int();
  w.Skip(1);  // the status byte
  const int32_t rows = std::clamp(w.Int(), 0, JOBPROGRESSSTRUCT::kRows);
  w.Skip(rows * (5 + JOBPROGRESSSTRUCT::kModules * 9));
  w.Skip(1);  // the event flag
  const int32_t textRows = std::clamp(w.Int(), 0, JOBPROGRESSSTRUCT::kRows);
  w.Skip(textRows * 4 + 4 + 2);  // text rows, state bytes, automatic cover, cover power
  s.eventBits = w.Int();
  s.autoStartState = w.Int();
  if (w.Failed()) return std::nullopt;
  return s;
}

// ---- plates -----------------------------------------------------------------------------

// A TIFF as libtiff reads it; nullopt when it cannot be read.
inline std::optional<TiffImage> ReadTiff(const std::string& path) {
  std::optional<TiffReadBack> r = ReadTiffFile(path);
  if (!r) return std::nullopt;
  return r->image;
}

// A plate file as orvix-sim wrote it: rows along plate X from originX, columns along
// plate Y from originY (micrometres), 10 um cells.
struct WrittenPlate {
  std::string path;
  double originX = 0.0, originY = 0.0;
};

// The plates orvix-sim reported as written in output.
inline std::vector<WrittenPlate> WrittenPlates(const std::string& output) {
  std::vector<WrittenPlate> plates;
  static const std::regex line("plate \\d+ written to (\\S+): \\d+ rows from X (-?\\d+) um, \\d+ columns from Y (-?\\d+) um");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    plates.push_back(WrittenPlate{(*it)[1], std::stod((*it)[2]), std::stod((*it)[3])});
  return plates;
}

// Empty when the plate shows exactly image clipped to pixels (rows left..right, columns
// bottom..top) at rect (its left and bottom, micrometres, 10 um cells): every lit cell
// of the plate is a set pixel of the clipped image at its place, and every set pixel of
// it is lit on the plate. Else what differs.
inline std::string PlateDifferences(const TiffImage& plate, double originX, double originY, const TiffImage& image,
                                    const RECT& rect, const RECT& pixels) {
  constexpr double kCell = 10.0;
  const int64_t rowShift = std::llround((originX - rect.left) / kCell) + pixels.left;
  const int64_t columnShift = std::llround((originY - rect.bottom) / kCell) + pixels.bottom;
  auto expected = [&](int64_t row, int64_t column) {
    return row >= pixels.left && row < pixels.right && column >= pixels.bottom && column < pixels.top && row >= 0 &&
           column >= 0 && row < image.height && column < image.width &&
           image.Pixel(static_cast<uint32_t>(row), static_cast<uint32_t>(column));
  };
  uint64_t differ = 0, litOnPlate = 0;
  std::string first;
  for (uint32_t r = 0; r < plate.height; ++r)
    for (uint32_t c = 0; c < plate.width; ++c) {
      const bool shown = plate.Pixel(r, c);
      const bool wanted = expected(rowShift + r, columnShift + c);
      litOnPlate += wanted ? 1 : 0;
      if (shown != wanted && ++differ <= 5)
        first += " (" + std::to_string(r) + "," + std::to_string(c) + ": " + std::to_string(shown) + "/" +
                 std::to_string(wanted) + ")";
    }
  uint64_t litInJob = 0;
  for (int64_t r = std::max<int64_t>(pixels.left, 0); r < std::min<int64_t>(pixels.right, image.height); ++r)
    for (int64_t c = std::max<int64_t>(pixels.bottom, 0); c < std::min<int64_t>(pixels.top, image.width); ++c)
      litInJob += image.Pixel(static_cast<uint32_t>(r), static_cast<uint32_t>(c)) ? 1 : 0;
  std::string out;
  if (differ > 0) out += std::to_string(differ) + " cells differ (plate row, column: shown/expected):" + first;
  if (litInJob != litOnPlate)
    out += (out.empty() ? "" : "; ") + std::to_string(litInJob - litOnPlate) + " set pixels of the job lie off the plate";
  return out;
}

// ---- the run ------------------------------------------------------------------------------

// A RECT from the four numbers of a "(left, right, bottom, top): l, r, b, t" trace.
// The first such trace at or after offset from of output (the jobs of a shift each trace theirs).
inline std::optional<RECT> TracedRect(const std::string& output, const std::string& name, size_t from = 0) {
  const std::regex line(name + "\\(left, right, bottom, top\\): (-?\\d+), (-?\\d+), (-?\\d+), (-?\\d+)");
  std::smatch m;
  if (from > output.size() || !std::regex_search(output.begin() + static_cast<std::ptrdiff_t>(from), output.end(), m, line))
    return std::nullopt;
  return RECT{std::stoi(m[1]), std::stoi(m[4]), std::stoi(m[2]), std::stoi(m[3])};
}

// One GUI connection to a run and the run's error-list entries it was given.
class GuiSession {
 public:
  static constexpr int64_t kPollMs = 200;

  // pause(ms) waits between polls (reading the program's output meanwhile).
  GuiSession(std::unique_ptr<guiclient::Client> client, std::function<void(int64_t)> pause)
      : client_(std::move(client)), pause_(std::move(pause)) {}

  // One request; nullopt (error says why) when it was not answered in time.
  std::optional<guiclient::Reply> Send(int32_t code, std::vector<std::string> elements = {}, int32_t head = 0) {
    guiclient::Message m;
    m.msgID = ++msgID_;
    m.code = code;
    m.head = head;
    m.elements = std::move(elements);
    const auto start = std::chrono::steady_clock::now();
    std::optional<guiclient::Reply> reply = client_->Request(m, &error_);
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    slowestMs_ = std::max(slowestMs_, ms);
    return reply;
  }

  // Runs step before every status poll (a shift's files arrive meanwhile: each poll is one
  // status pass of the hot folders, so a file that grows between polls is seen growing).
  void BeforeEachPoll(std::function<void()> step) { beforePoll_ = std::move(step); }

  // One status poll; its error-list entries are kept.
  std::optional<Status> Poll(int32_t* code = nullptr) {
    if (beforePoll_) beforePoll_();
    const auto start = std::chrono::steady_clock::now();
    std::optional<guiclient::Reply> reply = Send(5000);
    slowestPollMs_ = std::max<int64_t>(
        slowestPollMs_,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (!reply) return std::nullopt;
    if (code != nullptr) *code = reply->code;
    if (reply->elements.empty()) return std::nullopt;
    entries_.insert(entries_.end(), reply->elements.begin() + 1, reply->elements.end());
    lastRaw_ = reply->elements[0];
    return ParseStatus(reply->elements[0]);
  }

  // 1310, then polls until the machine stands (5000); empty on success.
  std::string Init(int64_t boundMs) {
    std::optional<guiclient::Reply> init = Send(1310);
    if (!init || init->code != 1310) return "Init not acknowledged: " + error_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int32_t code = 0;
      if (!Poll(&code)) return "status poll: " + error_;
      if (code == 5000) {
        Poll();  // the construction's last entries
        return "";
      }
      pause_(kPollMs);
    }
    return "no machine within " + std::to_string(boundMs) + " ms";
  }

  // Polls until done holds for a status; empty on success, else why not (what: the
  // awaited state, for the text).
  std::string PollUntil(const std::function<bool(const Status&)>& done, int64_t boundMs, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Status> s = Poll();
      if (!s) return "status poll not answered or not read: " + error_;
      last_ = *s;
      if (done(*s)) return "";
      pause_(kPollMs);
    }
    return "no " + what + " within " + std::to_string(boundMs) + " ms; last status: " + lastRaw_;
  }

  // The warm-up (machine command 1090, as the GUI's button sends it), then polls until
  // each of the first `heads` heads shows its light on and its electronics on and ready,
  // the warm-up's last step; empty on success.
  std::string Warmup(int heads, int64_t boundMs) {
    std::optional<guiclient::Reply> sent = Send(1003, {"1090"});
    if (!sent || sent->code != 1003) return "1003 not acknowledged: " + error_;
    return PollUntil(
        [heads](const Status& s) {
          bool warm = true;
          for (size_t h = 0; h < static_cast<size_t>(heads) && h < 2; ++h)
            warm = warm && s.lampOn[h] && s.electronics[h] == 2;
          return warm;
        },
        boundMs, "warm machine");
  }

  // 1550 with the job texts, then 1500; polls until the exposure-finished event and no
  // exposure running, handing each poll's status to seen; empty on success.
  std::string Expose(const std::vector<std::string>& jobs, int64_t boundMs,
                     const std::function<void(const Status&)>& seen = {}) {
    const std::string started = QueueAndStart(jobs);
    return started.empty() ? AwaitExposureEnd(boundMs, seen) : started;
  }

  // 1550 with the job texts, then 1500; empty when both were acknowledged.
  std::string QueueAndStart(const std::vector<std::string>& jobs) {
    std::optional<guiclient::Reply> queued = Send(1550, jobs);
    if (!queued || queued->code != 1550) return "1550 not acknowledged: " + error_;
    std::optional<guiclient::Reply> started = Send(1500);
    if (!started || started->code != 1500) return "1500 not acknowledged: " + error_;
    return "";
  }

  // Polls until the exposure-finished event and no exposure running, handing each poll's
  // status to seen; empty on success.
  std::string AwaitExposureEnd(int64_t boundMs, const std::function<void(const Status&)>& seen = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    bool finished = false;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Status> s = Poll();
      if (!s) return "status poll not answered or not read: " + error_;
      finished = finished || (s->eventBits & 0x2) != 0;
      last_ = *s;
      if (seen) seen(*s);
      if (finished && !s->exposing) return "";
      pause_(kPollMs);
    }
    return "no end of the exposure within " + std::to_string(boundMs) + " ms; last status: " + lastRaw_;
  }

  // ---- the hot folders, as the GUI's workflow page drives them ----

  // 2200: the hot folder path taking the file types fileTypes names ("tif", "sbx", "sdf"),
  // with the status exporter workflowType selects ("XML") or none (""); empty when acknowledged.
  std::string AddHotFolder(const std::string& path, const std::string& fileTypes, const std::string& workflowType) {
    std::optional<guiclient::Reply> reply = Send(2200, {path, fileTypes, "2", workflowType});
    return reply && reply->code == 2200 ? "" : "2200 not acknowledged: " + error_;
  }
  // The workflow's list of query code: 6220 the ready files, 6230 the new ones (each handed
  // out once), 6240 the disappeared ones (each reported once); nullopt when not answered.
  std::optional<std::vector<std::string>> WorkflowList(int32_t code) {
    std::optional<guiclient::Reply> reply = Send(code);
    if (!reply) return std::nullopt;
    return reply->elements;
  }
  // 2502 (down), 2503 (up) or 2504 (set to value) on the job counter of file; empty when acknowledged.
  std::string CountJob(int32_t code, const std::string& file, int32_t value = 0) {
    std::vector<std::string> elements = {file};
    if (code == 2504) elements.push_back(std::to_string(value));
    std::optional<guiclient::Reply> reply = Send(code, elements);
    return reply && reply->code == code ? "" : std::to_string(code) + " not acknowledged: " + error_;
  }
  // 6250: the job counter of file; nullopt when not answered or no number.
  std::optional<int32_t> JobCounter(const std::string& file) {
    std::optional<guiclient::Reply> reply = Send(6250, {file});
    if (!reply || reply->elements.size() != 1 || reply->elements[0].empty()) return std::nullopt;
    return static_cast<int32_t>(std::strtol(reply->elements[0].c_str(), nullptr, 10));
  }

  // The entries of error code code (an entry's code is its third element, "%7d").
  std::vector<std::string> EntriesOfCode(int32_t code) const {
    char key[32];
    std::snprintf(key, sizeof key, "       7;%7d;", static_cast<int>(code));
    return EntriesWith(key);
  }
  // The entries whose text holds part.
  std::vector<std::string> EntriesWith(const std::string& part) const {
    std::vector<std::string> found;
    for (const std::string& e : entries_)
      if (e.find(part) != std::string::npos) found.push_back(e);
    return found;
  }
  const std::vector<std::string>& Entries() const { return entries_; }
  void ForgetEntries() { entries_.clear(); }
  const Status& Last() const { return last_; }
  int64_t SlowestAnswerMs() const { return slowestMs_; }
  int64_t SlowestPollMs() const { return slowestPollMs_; }
  const std::string& LastError() const { return error_; }

 private:
  std::unique_ptr<guiclient::Client> client_;
  std::function<void(int64_t)> pause_;
  int32_t msgID_ = 10;
  std::string error_;
  std::vector<std::string> entries_;
  Status last_;
  std::string lastRaw_;
  int64_t slowestMs_ = 0;
  int64_t slowestPollMs_ = 0;
  std::function<void()> beforePoll_;
};

}  // namespace simjob
