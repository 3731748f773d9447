#include "exposure_hw/ProjectorHw.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/Socket.h"
#include "platform/StringFormat.h"
#include "platform/Waitable.h"

namespace {

constexpr uint32_t kMinRamsize = 0x1000000;
constexpr uint32_t kMaxRamsize = 0x8000000;
constexpr uint32_t kMinTimeoutMs = 100;
constexpr uint32_t kMaxTimeoutMs = 600000;
constexpr int64_t kReceiverEndMs = 1000;
constexpr int64_t kPausedLoaderLeaveMs = 1000;

uint32_t RoundUp(uint32_t value, uint32_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// System error of a client code: errno values travel in the report's system error field so
// the log line shows their text; the client's own codes have their table text.
uint32_t SystemPart(int code) { return code > 0 && code < 20000 ? static_cast<uint32_t>(code) : 0; }

std::string TrimLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

// What outlives a ProjectorHw for the threads that may still hold it: the receiver thread
// (ended with a bound; detached on time-out) and a LoadData waiting in a pause.
struct ProjectorHw::Shared {
  explicit Shared(FormatterLanSettings s) : client(s) {}
  FormatterLanClient client;
  std::atomic<bool> connected{false};
  platform::Event connectedEvent{platform::Event::Reset::Manual};
  std::atomic<bool> paused{false};
  platform::Event continueUpdate{platform::Event::Reset::Auto};
  platform::Event timeToDie{platform::Event::Reset::Manual};
  std::string headText;
  bool logBoardMessages = true;
  std::mutex waitersMutex;
  std::condition_variable waitersCv;
  int waiters = 0;  // LoadData calls waiting in a pause
};

// Counts a LoadData in its pause wait; the destructor waits until none is left.
class ProjectorHw::WaiterCount {
 public:
  explicit WaiterCount(std::shared_ptr<Shared> s) : s_(std::move(s)) {
    std::lock_guard<std::mutex> lock(s_->waitersMutex);
    ++s_->waiters;
  }
  ~WaiterCount() {
    std::lock_guard<std::mutex> lock(s_->waitersMutex);
    --s_->waiters;
    s_->waitersCv.notify_all();
  }
  WaiterCount(const WaiterCount&) = delete;
  WaiterCount& operator=(const WaiterCount&) = delete;

 private:
  std::shared_ptr<Shared> s_;
};

// ---- construction ----

ProjectorHw::ProjectorHw(int head) : head_(head), headText_(HeadUnitKeyName(head)) {
  key_ = std::string(kRegistryRootKey) + "Heads\\" + headText_ + "Projector\\";
  uniqueName_ = MakeUniqueName(head);
  accessMutexName_ = "ProjectorHw/accessMutex/" + uniqueName_;
  writeMutexName_ = "ProjectorHw/writeMutex/" + uniqueName_;
  try {
    ReadSettings();
    shared_ = std::make_shared<Shared>(lanSettings_);
    shared_->headText = headText_;
    shared_->logBoardMessages = logBoardMessages_;
    RegistryAccess reg;
    uint32_t active = 0;
    if (!reg.ReadDword(key_, "IsActive[bool]", active, true)) {
      throw Error(1109, key_ + "IsActive[bool]", Error::FATAL);
    }
    if (active == 0) {
      Error(1109, headText_ + " projector turned off by registry", Error::WARNING);
      return;
    }
    simulated_ = false;
    if (!reg.ReadString(key_, "IP-Address", ipAddress_, true)) {
      throw Error(1109, key_ + "IP-Address", Error::FATAL);
    }
    // The address goes to the socket layer as is; anything but a dotted address is refused
    // here, where the setting can be named.
    if (!platform::IsIPv4Address(ipAddress_)) {
      throw Error(1109, key_ + "IP-Address is not a dotted IPv4 address: \"" + ipAddress_ + "\"", Error::FATAL);
    }
    std::shared_ptr<Shared> shared = shared_;
    receiver_ = std::make_unique<platform::Thread>("ProjectorHw/ErrorRcvThread/" + uniqueName_,
                                                   [shared] { return ReceiverThread(shared); });
    if (!receiver_->Started()) throw Error(3801, "ErrorRcvThread", Error::FATAL, platform::GetLastError());
  } catch (...) {
    platform::RethrowIfThreadExit();
    throw Error(3801, GetJobIDs(),
                platform::StringPrintf("ProjectorHw() %s: Formatter not initialized", headText_.c_str()), Error::FATAL,
                platform::GetLastError());
  }
}

ProjectorHw::~ProjectorHw() {
  try {
    if (shared_) {
      // A LoadData held in a pause returns 0; wait for it to leave before the object goes.
      shared_->timeToDie.Set();
      std::unique_lock<std::mutex> lock(shared_->waitersMutex);
      if (!shared_->waitersCv.wait_for(lock, std::chrono::milliseconds(kPausedLoaderLeaveMs),
                                       [&] { return shared_->waiters == 0; })) {
        Error(3821, GetJobIDs(), headText_ + " ~ProjectorHw() paused upload did not return", Error::WARNING);
      }
    }
    if (receiver_) receiver_->RequestExit();
    Disconnect();
    EndThread(receiver_, kReceiverEndMs, 3821, Error::WARNING);
  } catch (const platform::ThreadExit&) {
    // A destructor cannot pass the exit on; the owner's thread ends at its next wait.
  } catch (...) {
    try {
      Error(3821, GetJobIDs(), headText_ + " ~ProjectorHw()", Error::WARNING);
    } catch (...) {
    }
  }
}

uint32_t ProjectorHw::ReadSetting(const char* name, uint32_t defaultValue, uint32_t minimum, uint32_t maximum,
                                  bool bounded) {
  RegistryAccess reg;
  uint32_t value = defaultValue;
  const bool ok = bounded ? reg.ReadDwordBounded(key_, name, value, minimum, maximum)
                          : reg.ReadDword(key_, name, value, true);
  if (!ok) {
    Error(402, GetJobIDs(), key_ + name, Error::WARNING);
    reg.WriteDword(key_, name, defaultValue);
    value = defaultValue;
  }
  return value;
}

void ProjectorHw::ReadSettings() {
  bankSize_ = ReadSetting("FormatterRamsize", kDefaultRamsize, kMinRamsize, kMaxRamsize, true);
  logActivity_ = ReadSetting("LogActivity[bool]", 0, 0, 0, false) != 0;
  const bool logMessages = ReadSetting("LookForAsyncErrorMessages[bool]", 1, 0, 0, false) != 0;
  verifyInstructions_ = ReadSetting("VerifyInstructionUpload[bool]", 0, 0, 0, false) != 0;
  verifyBlockSize_ = ReadSetting("VerifyBlockSize", kDefaultVerifyBlockSize, 1024, 0x100000, true);
  uploadBlockSize_ = ReadSetting("UploadBlockSize", kDefaultUploadBlockSize, 0, 0, false);
  lanSettings_.commandPort = static_cast<uint16_t>(ReadSetting("CommandPort", 9000, 1, 65535, true));
  lanSettings_.dataPort = static_cast<uint16_t>(ReadSetting("DataPort", 9001, 1, 65535, true));
  lanSettings_.messagePort = static_cast<uint16_t>(ReadSetting("MessagePort", 9004, 1, 65535, true));
  lanSettings_.commandTimeoutMs = ReadSetting("CommandTimeout[ms]", 5000, kMinTimeoutMs, kMaxTimeoutMs, true);
  lanSettings_.dataTimeoutMs = ReadSetting("DataTimeout[ms]", 10000, kMinTimeoutMs, kMaxTimeoutMs, true);
  lanSettings_.messageTimeoutMs = ReadSetting("MessageTimeout[ms]", 5000, kMinTimeoutMs, kMaxTimeoutMs, true);
  lanSettings_.connectTimeoutMs = lanSettings_.commandTimeoutMs;
  logBoardMessages_ = logMessages;
}

FormatterLanClient& ProjectorHw::Client() { return shared_->client; }

bool ProjectorHw::IsConnected() const { return shared_ && shared_->connected.load(); }

// ---- receiver thread ----

int ProjectorHw::ReceiverThread(std::shared_ptr<Shared> s) {
  try {
    for (;;) {
      while (!s->connected.load()) platform::WaitOne(s->connectedEvent, 1000, true);
      std::string text;
      try {
        const int rc = s->client.GetErrorSocketMessageString(text);
        if (rc != 0) {
          // The connection is gone or closed; the command path reconnects. Waiting here
          // keeps a dead socket from turning the loop into a spin.
          platform::SleepMs(1000, true);
          continue;
        }
      } catch (const Error&) {
        text = "System error while reading formatter message";
      } catch (...) {
        platform::RethrowIfThreadExit();
        platform::SleepMs(1000, true);
        continue;
      }
      text = TrimLineEnds(text);
      if (!text.empty() && s->logBoardMessages) {
        Error(Error::DEBUG, 2029, -1, "%s Formatter Message %s", s->headText.c_str(), text.c_str());
        platform::SleepMs(10, true);
      }
    }
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(3814, "Exception in \"ProjectorHw::ErrorRcvThread\"", Error::FATAL);
    return 1;
  }
}

// ---- connection ----

void ProjectorHw::ReportCatch(const char* function) {
  if (CaughtErrorCode()) {
    Error(3821, GetJobIDs(), headText_ + " Error in function \"" + function + "\"", Error::WARNING);
  } else {
    Error(3821, GetJobIDs(), headText_ + " Systemerror in function \"" + function + "\"", Error::WARNING,
          platform::GetLastError());
  }
}

void ProjectorHw::MarkDisconnected() {
  shared_->connected.store(false);
  shared_->connectedEvent.Reset();
}

int ProjectorHw::Checked(int rc) {
  if (rc != 0 && shared_->connected.load() && !Client().IsOpen()) {
    // The client closed a broken stream; the next upload or start connects again.
    MarkDisconnected();
    ++connectionLosses_;
    Error(
        3821, GetJobIDs(),
        platform::StringPrintf("%s ProjectorHw: connection to the formatter lost (%d %s), reconnecting at the next use",
                               headText_.c_str(), rc, FormatterLanClient::ErrorText(rc).c_str()),
        Error::WARNING, SystemPart(rc));
  }
  return rc;
}

bool ProjectorHw::EnsureConnected() {
  if (simulated_) return true;
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  if (shared_->connected.load()) return true;
  if (!wantConnected_) return false;
  const int known = formatterType_.load();
  if (known != 3 && known != 4) {
    Connect();
    return shared_->connected.load();
  }
  // The board was checked before: open again without the size probe, which would write
  // over bank 0 while strips wait there.
  FormatterLanClient& client = Client();
  const int rc = client.Open(ipAddress_);
  if (rc != 0 || client.FormatterType() != known) {
    client.Close(false);
    Error(3801, GetJobIDs(),
          platform::StringPrintf("%sProjectorHw::Connect() Open connection failed! (%d %s)", headText_.c_str(), rc,
                                 FormatterLanClient::ErrorText(rc).c_str()),
          Error::FATAL, SystemPart(rc));
    return false;
  }
  shared_->connected.store(true);
  shared_->connectedEvent.Set();
  Error(Error::INFO, 2029, GetJobID(), "%s ProjectorHw: connection to the formatter restored", headText_.c_str());
  return true;
}

void ProjectorHw::RequireBoard(const char* function) {
  if (EnsureConnected()) return;
  const int code = FormatterLanClient::kNotOpen;
  throw Error(3859, GetJobIDs(),
              platform::StringPrintf("%s %s Err:%d %s", function, headText_.c_str(), code,
                                     FormatterLanClient::ErrorText(code).c_str()),
              Error::FATAL);
}

void ProjectorHw::Connect() {
  if (simulated_) {
    shared_->connected.store(true);
    newFormatter_ = false;
    return;
  }
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  wantConnected_ = true;
  if (shared_->connected.load()) return;
  try {
    ConnectBoard();
  } catch (...) {
    ReportCatch("ProjectorHw::Connect()");
  }
  if (!shared_->connected.load()) return;
  try {
    RunConnectTests();
  } catch (...) {
    ReportCatch("ProjectorHw::Connect()");
  }
}

void ProjectorHw::ConnectBoard() {
  FormatterLanClient& client = Client();
  int rc = client.Open(ipAddress_);
  if (rc != 0) {
    throw Error(3801, GetJobIDs(), headText_ + "ProjectorHw::Connect() Open connection failed!", Error::FATAL,
                SystemPart(rc));
  }
  int32_t type = 0;
  if (client.GetFormatterType(type) != 0) {
    throw Error(3821, GetJobIDs(), headText_ + "ProjectorHw::Connect() No Formatter could not be initialized!",
                Error::FATAL);
  }
  formatterType_ = type;
  shared_->connected.store(true);
  shared_->connectedEvent.Set();

  uint32_t size = 0;
  rc = client.GetRAMSize(size);
  if (rc != 0 || formatterType_ == 0 || size == 0) {
    Disconnect();
    throw Error(3821, GetJobIDs(),
                headText_ + "ProjectorHw::Connect() error while getting Formatter Information. Disconnecting!",
                Error::FATAL, SystemPart(rc));
  }
  if (formatterType_ == 4) bankSize_ = size / 2;

  uint32_t nios = 0, stratix = 0, minutes = 0;
  std::string revision, serial;
  client.GetVersion(nios, stratix);
  client.GetRevision(revision);
  client.GetSerialNumber(serial);
  client.GetOnTime(minutes);
  // Texts from the board go into the log and the registry: no control characters.
  revision = LogFile::EscapeControls(revision);
  serial = LogFile::EscapeControls(serial);
  const std::string version = platform::StringPrintf("NIOS Version %u.%02u (%s) Stratixversion %02u", nios >> 8,
                                                     nios & 0x7F, revision.c_str(), stratix & 0xFF);
  const double hours = minutes / 60.0;
  Error(Error::INFO, 3861, -1, "%s %s (Serial number: %s  Operation time: %.3f hours)", headText_.c_str(),
        version.c_str(), serial.c_str(), hours);
  const std::string stamp = platform::StringPrintf("%s (Serial number: %s  Operation time: %.3f hours)",
                                                   version.c_str(), serial.c_str(), hours);
  RegistryAccess reg;
  reg.WriteString(kRegistryRootKey,
                  head_ == 1 ? "Version FormatterLoad SecondHead" : "Version FormatterLoad FirstHead", stamp);
  newFormatter_ = (nios & 0xFFFFFF00) > 0x400 || (nios & 0x7F) >= 22;

  const bool reset = ReadSetting("ResetDuringConnect[bool]", 0, 0, 0, false) != 0;
  uint32_t state = 0;
  Checked(client.GetRunState(state));
  if (state != 0 || reset) {
    if (Checked(client.ExposureStop()) != 0) {
      throw Error(3821, GetJobIDs(), headText_ + "ProjectorHw::Connect() No Formatter could not be stopped!",
                  Error::FATAL);
    }
    Checked(client.StopTriggers());
    state = 0;
    Checked(client.GetRunState(state));
    if (state != 0) {
      // The logic clear ends all three connections: the head counts as not connected, so
      // the next upload connects to the cleared board.
      client.FormatterRestart(3);
      MarkDisconnected();
    }
  }
}

void ProjectorHw::RunConnectTests() {
  if (ReadSetting("MemoryTest[bool]", 0, 0, 0, false) != 0) {
    Error(Error::INFO, 2029, -1, "%s starting Memory Test", headText_.c_str());
    if (!TestMemory(0xAA)) Error(Error::WARNING, 3814, -1, "%s Memory Test failed!", headText_.c_str());
  }
  if (ReadSetting("PerformanceTest[bool]", 0, 0, 0, false) != 0) {
    Error(Error::INFO, 2029, -1, "%s starting Performance Test", headText_.c_str());
    if (!PerformanceTest()) {
      Error(Error::WARNING, 3814, -1, "%s Performance Test could not be started!", headText_.c_str());
    }
  }
}

void ProjectorHw::Disconnect() {
  if (simulated_) {
    shared_->connected.store(false);
    return;
  }
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  wantConnected_ = false;
  try {
    FormatterLanClient& client = Client();
    if (shared_->connected.load()) {
      MarkDisconnected();
      const int rc = client.ExposureStop();
      if (rc != 0) {
        Error(Error::FATAL, 3859, -1, "~Kalvex() Kalvex_ExposureStop %s, SysErr %d: %s", headText_.c_str(), rc,
              FormatterLanClient::ErrorText(rc).c_str());
      } else {
        client.Close(true);
      }
    }
    // Whatever happened, nothing stays open.
    client.Close(false);
  } catch (...) {
    ReportCatch("ProjectorHw::Disconnect()");
  }
}

void ProjectorHw::RestartFormatter() {
  if (simulated_) return;
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  if (!shared_->connected.load()) return;
  Client().FormatterRestart(3);
  MarkDisconnected();
}

// ---- uploads ----

int ProjectorHw::WriteToMemory(int bank, uint32_t offset, uint32_t size, const uint8_t* data) {
  if (simulated_) return 0;
  if (bank < 0 || bank >= 2) return 1;
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  FormatterLanClient& client = Client();
  if (formatterType_ == 3) return Checked(client.WriteToSDR(static_cast<uint32_t>(bank), offset, size, data));
  if (formatterType_ == 4) {
    const uint32_t address = offset + static_cast<uint32_t>(bank) * bankSize_;
    const int rc = Checked(client.WriteToDDR(address, size, data));
    if (rc != 0) {
      Error(3859, GetJobIDs(),
            platform::StringPrintf("%s ProjectorHw::WriteToMemory Err:%d %s", headText_.c_str(), rc,
                                   FormatterLanClient::ErrorText(rc).c_str()),
            Error::FATAL, SystemPart(rc));
    }
    return rc;
  }
  return 1;
}

void ProjectorHw::WriteActivityLog(const uint8_t* data, uint32_t size) {
  ++activityLogCounter_;
  const std::string path =
      platform::StringPrintf(".\\logs\\Projector_%s_%03i.txt", head_ == 0 ? "1st" : "2nd", activityLogCounter_);
  LogFile log(path, kRegistryRootKey);
  static const char kHex[] = "0123456789ABCDEF";
  std::string line;
  for (uint32_t at = 0; at < size; at += 16) {
    line.assign(1, '"');
    const uint32_t end = std::min(size, at + 16);
    for (uint32_t i = at; i < end; ++i) {
      line += kHex[data[i] >> 4];
      line += kHex[data[i] & 0xF];
    }
    line += "\"\n";
    log << line;
  }
}

uint32_t ProjectorHw::LoadData(int bank, const uint8_t* data, uint32_t size, bool force, bool log) {
  if (data == nullptr) throw Error(3814, GetJobIDs(), headText_ + " ProjectorHw::LoadData", Error::FATAL);
  if (size % 8 != 0) {
    throw Error(3810, GetJobIDs(), headText_ + " ProjectorHw::LoadData: bytesize must be multiple of 8", Error::FATAL);
  }
  if (bank < 0 || bank > 1) {
    throw Error(3810, GetJobIDs(), platform::StringPrintf("%s ProjectorHw::LoadData: bank %d", headText_.c_str(), bank),
                Error::FATAL);
  }
  try {
    std::unique_lock<std::recursive_mutex> write(writeMutex_);
    if (shared_->paused.load()) {
      std::shared_ptr<Shared> s = shared_;
      platform::Event* const cancel = pauseCancelEvent_;
      WaiterCount waiting(s);  // counted before the lock goes, so the destructor sees it
      write.unlock();
      const platform::WaitResult r =
          cancel != nullptr
              ? platform::WaitAny({&s->continueUpdate, &s->timeToDie, cancel}, platform::kInfinite, true)
              : platform::WaitAny({&s->continueUpdate, &s->timeToDie}, platform::kInfinite, true);
      if (r.status == platform::WaitStatus::Object && r.index == 1) {
        Error(2029, GetJobIDs(), "if (pauseUpdate) => WAIT_OBJECT_0+1", Error::DEBUG);
        return 0;
      }
      if (r.status == platform::WaitStatus::Object && r.index == 2) {
        // The wait took the cancel request; it is set again for the caller's own check.
        cancel->Set();
        Error(2029, GetJobIDs(), "if (pauseUpdate) => cancel request", Error::DEBUG);
        return 0;
      }
      if (r.status == platform::WaitStatus::Alerted) {
        Error(2029, GetJobIDs(), "if (pauseUpdate) => WAIT_IO_COMPLETION", Error::DEBUG);
        return 0;
      }
      if (r.status != platform::WaitStatus::Object) {
        throw Error(Error::FATAL, 3812, GetJobID(), "LoadData() %s DEFAULT Wait for continueUpdate failed, result %d ",
                    headText_.c_str(), static_cast<int>(r.status));
      }
      write.lock();
      shared_->paused.store(false);
    }
    if (bank != writeBank_ && !force) return 0;
    if (uploadBlockSize_ != 0 && size >= uploadBlockSize_) size = uploadBlockSize_;
    if (logActivity_ && log) WriteActivityLog(data, size);
    if (!simulated_) {
      std::lock_guard<std::recursive_mutex> access(accessMutex_);
      RequireBoard("ProjectorHw::LoadData");
      const int rc = WriteToMemory(bank, writeAddress_[bank], size, data);
      if (rc != 0) {
        throw Error(3859, GetJobIDs(),
                    platform::StringPrintf("ProjectorHw::LoadData %s Err:%d %s", headText_.c_str(), rc,
                                           FormatterLanClient::ErrorText(rc).c_str()),
                    Error::FATAL, SystemPart(rc));
      }
    }
    writeAddress_[bank] += RoundUp(size, 128);
    if (shared_->connected.load() && writeAddress_[bank] >= bankSize_) {
      Error(Error::DEBUG, 2029, GetJobID(), "%s (ProjectorHw::LoadData) actWriteAddr[bank] 0x%08x >= formatterRamsize 0x%08x",
            headText_.c_str(), writeAddress_[bank], bankSize_.load());
    }
    return size;
  } catch (const Error&) {
    throw;
  } catch (...) {
    platform::RethrowIfThreadExit();
    throw Error(2029, GetJobIDs(), "SYSTEMERROR in \"ProjectorHw::LoadData\"", Error::FATAL, platform::GetLastError());
  }
}

uint32_t ProjectorHw::LoadInstructions(int bank, const KZ_INSTRUCTION* list, uint32_t count, bool force) {
  if (verifyInstructions_ && list != nullptr) {
    uint32_t startLineError = 0, lineCountError = 0, lineLowError = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (list[i].startLine != 0) ++startLineError;
      if (list[i].lineCount == 0) ++lineCountError;
      if (list[i].lineCount <= 20) ++lineLowError;
    }
    if (startLineError != 0 || lineCountError != 0 || lineLowError != 0) {
      Error(Error::DEBUG, 2041, GetJobID(),
            "Error in Instructionlist: startLineError: %u lineCountError: %u lineLowError: %u", startLineError,
            lineCountError, lineLowError);
    }
  }
  if (simulated_) return count;
  if (list == nullptr) throw Error(3814, GetJobIDs(), "ProjectorHw::LoadInstruction " + headText_, Error::FATAL);
  if (bank < 0 || bank > 1) return 0;
  const char* const function = "ProjectorHw::LoadInstructions";
  uint32_t bufferSize = RoundUp(count * 16, 2048);
  try {
    RequireBoard(function);
    {
      std::lock_guard<std::recursive_mutex> write(writeMutex_);
      if (bank != writeBank_ && !force) return 0;
    }
    std::vector<uint8_t> buffer;
    if (formatterType_ == 4) {
      bool reported = false;
      for (uint32_t i = 0; i + 2 < count && !reported; ++i) {
        if (list[i + 1].nextInstruction - list[i].nextInstruction != 16) {
          Error(2029, GetJobIDs(),
                "Nextinstr could not be prepared for Formatter 4 \"ProjectorHw::LoadInstructions\" (1)",
                Error::WARNING, platform::GetLastError());
          reported = true;
        }
      }
      bufferSize = RoundUp((count + 1) * 4, 2048);
      buffer.assign(bufferSize, 0);
      for (uint32_t i = 0; i <= count; ++i) {
        const uint32_t entry =
            i < count ? static_cast<uint32_t>(bank) * bankSize_ + list[i].imageAddress : 0xFFFFFFFFu;
        std::memcpy(&buffer[4 * size_t{i}], &entry, 4);
      }
      const uint32_t taken = LoadData(bank, buffer.data(), bufferSize, force, true);
      Error(Error::SO_PERI, 2041, GetJobID(), "LoadInstructions to Formatter 4: Head: %s Bank: %d, Address: 0x%x, Nr.Instr: %u",
            headText_.c_str(), bank, count > 0 ? list[0].nextInstruction - 16 : 0, count + 1);
      return taken == bufferSize ? count + 1 : taken / 4;
    }
    if (formatterType_ == 3) {
      buffer.assign(bufferSize, 0);
      if (count > 0) std::memcpy(buffer.data(), list, size_t{count} * sizeof(KZ_INSTRUCTION));
      const uint32_t taken = LoadData(bank, buffer.data(), bufferSize, force, true);
      Error(Error::SO_PERI, 2041, GetJobID(), "LoadInstructions to Formatter 3: Head: %s Bank: %d, Address: 0x%x, Nr.Instr: %u",
            headText_.c_str(), bank, count > 0 ? list[0].nextInstruction - 16 : 0, count);
      return taken == bufferSize ? count : taken / 16;
    }
    return 0;
  } catch (const Error&) {
    throw;
  } catch (...) {
    platform::RethrowIfThreadExit();
    throw Error(Error::FATAL, 2029, GetJobID(),
                "SYSTEMERROR in \"ProjectorHw::LoadInstructions\" (GetLastError: %u) (BufferSize: %u)",
                platform::GetLastError(), bufferSize);
  }
}

void ProjectorHw::LoadOverlay(const uint8_t* data, uint32_t address, uint32_t size) {
  if (simulated_ || data == nullptr || newFormatter_) return;
  try {
    std::lock_guard<std::recursive_mutex> access(accessMutex_);
    RequireBoard("ProjectorHw::LoadOverlay()");
    const int rc = Checked(Client().WriteOverlay(address, size, data));
    if (rc != 0) {
      throw Error(3859, GetJobIDs(),
                  platform::StringPrintf("ProjectorHw::LoadOverlay(): Could not send Overlay to %s  %d:%s",
                                         headText_.c_str(), rc, FormatterLanClient::ErrorText(rc).c_str()),
                  Error::FATAL, SystemPart(rc));
    }
  } catch (...) {
    ReportCatch("ProjectorHw::LoadOverlay()");
  }
}

// ---- exposure ----

bool ProjectorHw::StartAt(const FORMATTERSTARTDATA& start, bool endless) {
  std::unique_lock<std::recursive_mutex> write(writeMutex_);
  std::unique_lock<std::recursive_mutex> access(accessMutex_);
  try {
    if (bankChangeEvent_ != nullptr && bankChangeEvent_->Fd() >= 0) {
      switch (start.runMode) {
        case 0:
          writeBank_ = 0;
          bankSwitchFlag_ = 0;
          break;
        case 1:
          if (writeBank_ != 1) {
            bankChangeEvent_->Set();
            writeBank_ = 1;
            bankSwitchFlag_ = 0;
            writeAddress_[1] = 0;
            Error(2041, GetJobIDs(), headText_ + "StartAt: Write bank changed to Bank1", Error::SO_PERI);
          }
          break;
        case 2:
          if (writeBank_ != 0) {
            bankChangeEvent_->Set();
            writeBank_ = 0;
            bankSwitchFlag_ = 1;
            writeAddress_[0] = 0;
            Error(2041, GetJobIDs(), headText_ + "StartAt: Write bank changed to Bank0", Error::SO_PERI);
          }
          break;
        default:
          Error(Error::FATAL, 3810, GetJobID(), "%s StartAt() runMode %i", headText_.c_str(),
                static_cast<int>(start.runMode));
          break;
      }
    }
    startAddress_ = start.instructionAddress;
    if (simulated_) return true;
    if (!EnsureConnected()) {
      Error(3859, GetJobIDs(),
            platform::StringPrintf("ProjectorHw::StartAt(): %s %s",
                                   FormatterLanClient::ErrorText(FormatterLanClient::kNotOpen).c_str(),
                                   headText_.c_str()),
            Error::FATAL);
      return false;
    }
    FormatterLanClient& client = Client();
    const uint32_t runMode = start.runMode % 3;
    const uint32_t bank = runMode != 1 ? 1 : 0;
    auto fail = [&](int code, const char* what, int rc) {
      return Error(code, GetJobIDs(),
                   std::string(what) + FormatterLanClient::ErrorText(rc) + " " + headText_, Error::FATAL,
                   SystemPart(rc));
    };
    if (formatterType_ == 3) {
      Error(Error::SO_PERI, 2041, GetJobID(),
            "Formatter 3 StartAt: Head: %s Bank: %u, Address: 0x%x, Strip Index: %u, Runmode: %u", headText_.c_str(),
            bank, start.instructionAddress, static_cast<unsigned>(start.stripIndex), runMode);
      int rc = Checked(client.SetCurrentInstruction(start.stripIndex, start.instructionAddress, runMode, start.flag));
      if (rc != 0) throw fail(3859, "ProjectorHw::StartAt():SetCurrentInstruction ", rc);
      rc = Checked(client.ExposureRun());
      if (rc != 0) throw fail(3811, "ProjectorHw::StartAt():ExposureRun ", rc);
    } else if (formatterType_ == 4) {
      const uint32_t first = bank * bankSize_ + start.instructionAddress;
      int rc = 0;
      if (start.unit == 1) {
        rc = Checked(client.SetRunMode(start.usedUnits, start.flag, start.modeWord, endless));
        if (rc != 0) throw fail(3859, "ProjectorHw::StartAt():SetRunMode ", rc);
      }
      rc = Checked(client.SetStripParam(start.unit, start.startLine, start.lineCount, first));
      if (rc != 0) throw fail(3859, "ProjectorHw::StartAt():SetCurrentInstruction ", rc);
      if (IsNewFormatter() && start.flag != 0) {
        rc = Checked(client.SetOverlayParams(start.unit, first - 2048, start.overlayOffset));
        if (rc != 0) throw fail(3859, "ProjectorHw::StartAt():SetOverlayParams ", rc);
      }
      if (start.lastRecord == 0) return true;
      rc = Checked(client.ExposureRun());
      if (rc != 0) throw fail(3811, "ProjectorHw::StartAt():ExposureRun ", rc);
    }
    if (start.lastRecord != 0) {
      bool exposing = false;
      for (int i = 0; i < 10 && !(exposing = IsExposing()); ++i) platform::SleepMs(10, true);
      if (!exposing) Error(3811, GetJobIDs(), headText_ + " StartAt()", Error::FATAL);
    }
    return true;
  } catch (...) {
    ReportCatch("ProjectorHw::StartAt()");
    return false;
  }
}

bool ProjectorHw::IsExposing() {
  if (simulated_ || !shared_->connected.load()) return false;
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  uint32_t state = 0;
  int rc = Checked(Client().GetRunState(state));
  if (rc != 0) {
    Error(3859, GetJobIDs(),
          "ProjectorHw::IsExposing() Function failed. Starting retry. " + FormatterLanClient::ErrorText(rc) + " " +
              headText_,
          Error::FATAL, SystemPart(rc));
    state = 0;
    rc = Checked(Client().GetRunState(state));
    if (rc != 0) {
      Error(3859, GetJobIDs(),
            "ProjectorHw::IsExposing() Function failed. Assuming exposure finished." +
                FormatterLanClient::ErrorText(rc) + " " + headText_,
            Error::FATAL, SystemPart(rc));
      state = 0;
    }
  }
  return state != 0;
}

bool ProjectorHw::IsIdle() {
  if (simulated_ || !shared_->connected.load()) return true;
  return !IsExposing();
}

void ProjectorHw::Stop(bool wait) {
  if (simulated_ || !shared_->connected.load()) return;
  try {
    std::lock_guard<std::recursive_mutex> access(accessMutex_);
    Checked(Client().ExposureStop());
    if (wait) {
      bool exposing = true;
      for (int i = 0; i < 10 && (exposing = IsExposing()); ++i) platform::SleepMs(20, true);
      if (exposing) Error(3859, GetJobIDs(), headText_ + " Stop()", Error::FATAL);
    }
  } catch (...) {
    ReportCatch("ProjectorHw::Stop()");
  }
}

void ProjectorHw::StartTriggers(uint32_t high, uint32_t low, uint32_t count) {
  if (simulated_ || !shared_->connected.load()) return;
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  if (formatterType_ == 4) {
    high = static_cast<uint32_t>(high * 2.5);
    low = static_cast<uint32_t>(low * 2.5);
  }
  const int rc = Checked(Client().StartTriggers(high, low, count & 0xFFFF));
  if (rc != 0) {
    throw Error(3859, GetJobIDs(), "ProjectorHw::StartTriggers() " + FormatterLanClient::ErrorText(rc) + " " + headText_,
                Error::FATAL, SystemPart(rc));
  }
}

void ProjectorHw::StopTriggers() {
  if (simulated_ || !shared_->connected.load()) return;
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  const int rc = Checked(Client().StopTriggers());
  if (rc != 0) {
    throw Error(3859, GetJobIDs(), "ProjectorHw::StopTriggers() " + FormatterLanClient::ErrorText(rc) + " " + headText_,
                Error::FATAL, SystemPart(rc));
  }
}

bool ProjectorHw::GetExecutedTriggers(uint32_t& processed, uint32_t& received, uint32_t& mostMissedInRow) {
  if (simulated_ || !shared_->connected.load()) return false;
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  const int rc = Checked(Client().GetExecutedTriggers(processed, received, mostMissedInRow));
  if (rc != 0) {
    throw Error(Error::FATAL, 3859, GetJobID(), "ProjectorHw::GetExecutedTriggers() %d %s %s", rc,
                FormatterLanClient::ErrorText(rc).c_str(), headText_.c_str());
  }
  return true;
}

void ProjectorHw::ReadTriggerCounts(uint32_t& processed, uint32_t& received) {
  uint32_t missed = 0;
  GetExecutedTriggers(processed, received, missed);
}

void ProjectorHw::DirectClear() {
  if (simulated_ || !shared_->connected.load()) return;
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  if (Checked(Client().DirectClear()) != 0) {
    Error(3859, GetJobIDs(), "ProjectorHw::DirectClear() Error in 'Kalvex_DirectClear'", Error::WARNING);
  }
}

void ProjectorHw::ShowStillImage(const uint8_t* image) {
  if (simulated_) return;
  if (!shared_->connected.load()) {
    Error(3868, GetJobIDs(), "ProjectorHW::ShowStillImage", Error::FATAL);
    return;
  }
  if (image == nullptr) throw Error(3814, GetJobIDs(), headText_ + " ProjectorHw::ShowStillImage", Error::FATAL);
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  FormatterLanClient& client = Client();
  if (formatterType_ == 3) {
    int rc = Checked(client.DirectLoadImage(image, false));
    if (rc != 0) {
      Error(3817, GetJobIDs(), "ProjectorHW::ShowStillImage() DirectLoadImage " + FormatterLanClient::ErrorText(rc),
            Error::INFO);
      return;
    }
    rc = Checked(client.DirectDMDReset());
    if (rc != 0) {
      Error(3817, GetJobIDs(), "ProjectorHW::ShowStillImage() DirectDMDReset " + FormatterLanClient::ErrorText(rc),
            Error::INFO);
      return;
    }
    LogTemperature();
  } else if (formatterType_ == 4) {
    int rc = Checked(client.ShowSingleImage(image));
    if (rc != 0) {
      Error(3817, GetJobIDs(), "ProjectorHW::ShowStillImage() ShowSingleImage " + FormatterLanClient::ErrorText(rc),
            Error::INFO);
      return;
    }
    platform::SleepMs(300, true);
    if (Checked(client.ShowSingleImage(image)) == 0) LogTemperature();
  } else {
    LogTemperature();
  }
}

// ---- bank state ----

uint32_t ProjectorHw::GetFreeWriteSpace(int bank, bool force) {
  if (simulated_ || !shared_->connected.load()) return kUnlimitedSpace;
  try {
    std::lock_guard<std::recursive_mutex> write(writeMutex_);
    if (bank < 0 || bank > 1) return 0;
    if (bank != writeBank_ && !force) return 0;
    if (writeAddress_[bank] < bankSize_) return bankSize_ - writeAddress_[bank];
    Error(Error::DEBUG, 2029, GetJobID(),
          "%s (ProjectorHw::GetFreeWriteSpace) actWriteAddr[bank] 0x%08x >= formatterRamsize 0x%08x", headText_.c_str(),
          writeAddress_[bank], bankSize_.load());
    return 0;
  } catch (...) {
    ReportCatch("ProjectorHw::GetFreeWriteSpace()");
    return 0;
  }
}

int ProjectorHw::GetWriteBank() {
  try {
    std::lock_guard<std::recursive_mutex> write(writeMutex_);
    if (bankChangeEvent_ != nullptr && bankChangeEvent_->Fd() >= 0) bankChangeEvent_->Reset();
    return writeBank_;
  } catch (...) {
    ReportCatch("ProjectorHw::GetWriteBank()");
    return kNoValidBank;
  }
}

void ProjectorHw::SetWriteAdress(int bank, uint32_t offset) {
  try {
    std::lock_guard<std::recursive_mutex> write(writeMutex_);
    std::lock_guard<std::recursive_mutex> access(accessMutex_);
    if (bank >= 0 && bank <= 1) writeAddress_[bank] = offset;
  } catch (...) {
    ReportCatch("ProjectorHw::SetWriteAdress()");
  }
}

void ProjectorHw::PauseUpdate() {
  std::lock_guard<std::recursive_mutex> write(writeMutex_);
  shared_->continueUpdate.Reset();
  shared_->paused.store(true);
}

void ProjectorHw::ContinueUpdate() {
  shared_->paused.store(false);
  shared_->continueUpdate.Set();
}

bool ProjectorHw::IsPaused() const { return shared_->paused.load(); }

int ProjectorHw::PausedUploads() const {
  std::lock_guard<std::mutex> lock(shared_->waitersMutex);
  return shared_->waiters;
}

void ProjectorHw::SetBankChangeEvent(platform::Event* event) {
  std::lock_guard<std::recursive_mutex> write(writeMutex_);
  bankChangeEvent_ = event;
}

void ProjectorHw::SetPauseCancelEvent(platform::Event* event) {
  std::lock_guard<std::recursive_mutex> write(writeMutex_);
  pauseCancelEvent_ = event;
}

int ProjectorHw::FormatterType() { return formatterType_; }

uint32_t ProjectorHw::GetBankSize() { return bankSize_; }

uint32_t ProjectorHw::GetWriteAddress(int bank) {
  std::lock_guard<std::recursive_mutex> write(writeMutex_);
  return bank >= 0 && bank <= 1 ? writeAddress_[bank] : 0;
}

uint32_t ProjectorHw::GetStartAddress() {
  std::lock_guard<std::recursive_mutex> write(writeMutex_);
  return startAddress_;
}

int ProjectorHw::GetBankSwitchFlag() {
  std::lock_guard<std::recursive_mutex> write(writeMutex_);
  return bankSwitchFlag_;
}

// ---- board values and service ----

bool ProjectorHw::IsNewFormatter() {
  return (formatterType_ == 4 || simulated_) ? newFormatter_.load() : false;
}

double ProjectorHw::GetTemperature(int sensor) {
  if (simulated_ || !shared_->connected.load()) return -99;
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  if (formatterType_ != 4 || sensor < 0) return -99;
  uint32_t value = 0;
  if (Checked(Client().GetActualTemp(static_cast<uint32_t>(sensor), value)) != 0) return -99;
  return static_cast<int8_t>(value & 0xFF);
}

void ProjectorHw::LogTemperature() {
  const int t = static_cast<int>(GetTemperature(0));
  // The degree sign is one byte 0xB0, as the log's code page writes it.
  Error(2029, GetJobIDs(), headText_ + platform::StringPrintf(" Formatter Temperature %d\xB0" "C", t), Error::DEBUG);
}

bool ProjectorHw::TestMemory(uint8_t pattern) {
  if (simulated_) return true;
  if (!shared_->connected.load()) return false;
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  const uint32_t bankSize = GetBankSize();
  const uint32_t block = std::min<uint32_t>(bankSize, 0x1000000);
  const uint32_t blocks = bankSize > 0x1000000 ? bankSize >> 24 : 1;
  std::vector<uint8_t> out, in;
  try {
    out.assign(block, pattern);
    in.assign(block, 0);
  } catch (const std::bad_alloc&) {
    Error(2029, GetJobIDs(), "Unable to allocate memory for ProjectorHw RAM-Test", Error::FATAL);
    return false;
  }
  const char* virt = formatterType_ == 4 ? "virtual " : "";
  platform::Clock& clock = platform::GetClock();
  bool result = true;
  for (int bank = 0; bank < 2; ++bank) {
    int64_t readMs = 0, writeMs = 0;
    for (uint32_t k = 0; k < blocks; ++k) {
      std::memset(out.data(), pattern, out.size());
      int64_t t0 = clock.NowMs();
      WriteToMemory(bank, k * block, block, out.data());
      writeMs += clock.NowMs() - t0;
      std::memset(in.data(), 0, in.size());
      t0 = clock.NowMs();
      if (formatterType_ == 3) {
        Checked(Client().ReadFromSDR(static_cast<uint32_t>(bank), k * block, block, in.data()));
      } else {
        Checked(Client().ReadFromDDR(k * block + static_cast<uint32_t>(bank) * bankSize, block, in.data()));
      }
      readMs += clock.NowMs() - t0;
      if (std::memcmp(in.data(), out.data(), in.size()) != 0) {
        Error(Error::WARNING, 3814, GetJobID(),
              "%s Memory Test failed [%sBank: %d] Block: '%u' expected: '0x%x' found: '0x%x'", headText_.c_str(), virt,
              bank, k, pattern, in[0]);
        result = false;
      }
    }
    // A measured time of 0 ms counts as 1 ms, so the rate stays a number.
    const uint64_t bytes = uint64_t{block} * blocks;
    const int readRate = static_cast<int>((bytes / static_cast<uint64_t>(std::max<int64_t>(readMs, 1))) * 8 >> 10);
    const int writeRate = static_cast<int>((bytes / static_cast<uint64_t>(std::max<int64_t>(writeMs, 1))) * 8 >> 10);
    Error(Error::INFO, 4631, GetJobID(),
          "%s MemoryTest [%sBank %d]: Memory tested %u MByte, readAll %i ms (%.1i MBit/s), writeAll %i ms (%.1i MBit/s)",
          headText_.c_str(), virt, bank, bankSize >> 20, static_cast<int>(readMs), readRate, static_cast<int>(writeMs),
          writeRate);
  }
  return result;
}

bool ProjectorHw::PerformanceTest() {
  if (simulated_) return true;
  if (!shared_->connected.load()) return false;
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  const uint32_t bankSize = GetBankSize();
  const uint32_t block = std::min<uint32_t>(bankSize, 0x1000000);
  const uint32_t blocks = bankSize > 0x1000000 ? bankSize >> 24 : 1;
  std::vector<uint8_t> buffer;
  try {
    buffer.assign(block, 0xAA);
  } catch (const std::bad_alloc&) {
    Error(2029, GetJobIDs(), "Unable to allocate memory for ProjectorHw Performance-Test", Error::FATAL);
    return false;
  }
  const char* virt = formatterType_ == 4 ? "virtual " : "";
  platform::Clock& clock = platform::GetClock();
  for (int bank = 0; bank < 2; ++bank) {
    const int64_t t0 = clock.NowMs();
    for (uint32_t k = 0; k < blocks; ++k) WriteToMemory(bank, k * block, block, buffer.data());
    const int64_t ms = clock.NowMs() - t0;
    const uint64_t bytes = uint64_t{block} * blocks;
    const int rate = static_cast<int>((bytes / static_cast<uint64_t>(std::max<int64_t>(ms, 1))) * 8 >> 10);
    Error(Error::INFO, 4631, GetJobID(), "PerformanceTest Write [%sBank %d]: Memory tested %u MByte, %i ms, %i MBit/s",
          virt, bank, static_cast<uint32_t>(bytes >> 20), static_cast<int>(ms), rate);
  }
  return true;
}

void ProjectorHw::ExecuteCommand(int code) {
  if (code != 1014 || simulated_ || !shared_->connected.load()) return;
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  if (formatterType_ != 4) return;
  uint32_t lightTime = 0, level = 0;
  const int rc = Checked(Client().GetLight(lightTime, level));
  if (rc != 0) {
    Error(Error::FATAL, 3859, GetJobID(), "%s ProjectorHw::ExecuteCommand: Error while executing function 'GetLight':%d %s",
          headText_.c_str(), rc, FormatterLanClient::ErrorText(rc).c_str());
    return;
  }
  const platform::WallTime now = platform::ToLocal(platform::GetClock().WallMs());
  const std::string timeText = platform::StringPrintf("\n%02d.%02d.%04d  %02d:%02d:%02d ", now.day, now.month, now.year,
                                                      now.hour, now.minute, now.second);
  const int shownLevel = (level & 0x800) != 0 ? -1 : static_cast<int>(level);
  LogFile lamp("Lamp.log", 'a');
  lamp << platform::StringPrintf("%s Heads\\%s Complete light time: 0x%x. Current light level: %i.", timeText.c_str(),
                                 headText_.c_str(), lightTime, shownLevel);
}

int ProjectorHw::GetLastFormatterError() {
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  int32_t code = 0;
  Client().GetError(code, nullptr);
  return code;
}

std::string ProjectorHw::GetFormatterErrorText(int code) {
  std::lock_guard<std::recursive_mutex> access(accessMutex_);
  std::string text = "no error string found!";
  text = FormatterLanClient::ErrorText(code);
  return text;
}
