#include "sim/formatter/FormatterBoardModel.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "sim/formatter/SimIo.h"

namespace sim {

using fmt::Frame;

const char* MemorySpaceName(MemorySpace space) {
  switch (space) {
    case MemorySpace::Ddr: return "ddr";
    case MemorySpace::Sdram0: return "sdram0";
    case MemorySpace::Sdram1: return "sdram1";
    case MemorySpace::Overlay: return "overlay";
  }
  return "?";
}

bool ParseMemorySpace(const std::string& name, MemorySpace* space) {
  for (MemorySpace s : {MemorySpace::Ddr, MemorySpace::Sdram0, MemorySpace::Sdram1, MemorySpace::Overlay}) {
    if (name == MemorySpaceName(s)) {
      *space = s;
      return true;
    }
  }
  return false;
}

namespace {

// Zero-filled anonymous mapping: pages cost nothing until written, so a board of 64 MiB
// that a test touches in a few places stays small.
class Mapping {
 public:
  explicit Mapping(size_t size) : size_(size) {
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
  }
  ~Mapping() {
    if (data_) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  size_t size_;
  uint8_t* data_ = nullptr;
};

constexpr uint32_t kRunningDpuState = 0x40;
constexpr uint64_t kLine = fmt::kDmdLineBytes;

bool AnyNonZero(const uint8_t* p, size_t size) {
  return std::any_of(p, p + size, [](uint8_t b) { return b != 0; });
}

bool Bit(const std::vector<uint64_t>& bits, uint64_t i) { return ((bits[i / 64] >> (i % 64)) & 1) != 0; }
void SetBit(std::vector<uint64_t>& bits, uint64_t i, bool on) {
  const uint64_t mask = uint64_t{1} << (i % 64);
  bits[i / 64] = on ? bits[i / 64] | mask : bits[i / 64] & ~mask;
}

}  // namespace

struct FormatterBoardModel::Memory {
  explicit Memory(const FormatterBoardConfig& c)
      : ddr(c.boardType == 4 ? c.memorySize : 0),
        bank0(c.boardType == 3 ? c.memorySize : 0),
        bank1(c.boardType == 3 ? c.memorySize : 0),
        overlay(c.overlaySize) {}
  Mapping ddr, bank0, bank1, overlay;
};

FormatterBoardModel::FormatterBoardModel(const FormatterBoardConfig& config)
    : config_(config), memory_(std::make_unique<Memory>(config)) {
  onTimeSetMs_ = NowMs();
  for (MemorySpace space : {MemorySpace::Ddr, MemorySpace::Sdram0, MemorySpace::Sdram1}) {
    const size_t words = static_cast<size_t>((SpaceSize(space) / kLine + 63) / 64);
    marks_[static_cast<size_t>(space)].given.assign(words, 0);
    marks_[static_cast<size_t>(space)].nonzero.assign(words, 0);
  }
}

FormatterBoardModel::~FormatterBoardModel() = default;

uint64_t FormatterBoardModel::SpaceSize(MemorySpace space) const {
  switch (space) {
    case MemorySpace::Ddr: return memory_->ddr.Size();
    case MemorySpace::Sdram0: return memory_->bank0.Size();
    case MemorySpace::Sdram1: return memory_->bank1.Size();
    case MemorySpace::Overlay: return memory_->overlay.Size();
  }
  return 0;
}

uint8_t* FormatterBoardModel::Base(MemorySpace space) const {
  switch (space) {
    case MemorySpace::Ddr: return memory_->ddr.Data();
    case MemorySpace::Sdram0: return memory_->bank0.Data();
    case MemorySpace::Sdram1: return memory_->bank1.Data();
    case MemorySpace::Overlay: return memory_->overlay.Data();
  }
  return nullptr;
}

void FormatterBoardModel::ReadWrappedLocked(MemorySpace space, uint64_t address, uint8_t* out,
                                            size_t size) const {
  const uint64_t n = SpaceSize(space);
  if (n == 0) {
    std::memset(out, 0, size);
    return;
  }
  const uint8_t* base = Base(space);
  uint64_t at = address % n;
  while (size > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(size, n - at));
    std::memcpy(out, base + at, piece);
    out += piece;
    size -= piece;
    at = 0;
  }
}

void FormatterBoardModel::CopyIn(MemorySpace space, uint64_t address, const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t n = SpaceSize(space);
  if (n == 0) return;
  uint8_t* base = Base(space);
  const uint64_t start = address % n;
  const size_t written = size;
  uint64_t at = start;
  while (size > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(size, n - at));
    std::memcpy(base + at, data, piece);
    data += piece;
    size -= piece;
    at = 0;
  }
  MarkWrittenLocked(space, start, written);
}

// The lines the bytes at..at+size fell in are given again at their next window.
void FormatterBoardModel::MarkWrittenLocked(MemorySpace space, uint64_t at, size_t size) {
  LineMarks& m = marks_[static_cast<size_t>(space)];
  if (m.given.empty() || size == 0) return;
  const uint8_t* base = Base(space);
  const uint64_t lines = SpaceSize(space) / kLine;
  const uint64_t first = at / kLine;
  const uint64_t count = std::min(lines, (at % kLine + size + kLine - 1) / kLine);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t line = (first + i) % lines;
    SetBit(m.given, line, false);
    SetBit(m.nonzero, line, AnyNonZero(base + line * kLine, kLine));
  }
}

void FormatterBoardModel::CopyOut(MemorySpace space, uint64_t address, uint8_t* out, size_t size) const {
  std::lock_guard<std::mutex> lock(mu_);
  ReadWrappedLocked(space, address, out, size);
}

uint32_t FormatterBoardModel::ReadU32Locked(MemorySpace space, uint64_t address) const {
  uint8_t b[4];
  ReadWrappedLocked(space, address, b, 4);
  return fmt::GetU32(b);
}

uint64_t FormatterBoardModel::HashWindowLocked(MemorySpace space, uint64_t image, uint32_t count) const {
  const uint64_t n = SpaceSize(space);
  uint64_t h = fmt::kFnvOffset;
  if (n == 0) return h;
  const uint8_t* base = Base(space);
  uint64_t at = image % n;
  uint64_t left = uint64_t{count} * fmt::kDmdLineBytes;
  while (left > 0) {
    uint64_t piece = std::min(left, n - at);
    h = fmt::Fnv1a(base + at, static_cast<size_t>(piece), h);
    left -= piece;
    at = 0;
  }
  return h;
}

std::string FormatterBoardModel::RenderFrame(const ShownLines& e) const {
  std::string frame(fmt::kFrameBytes, '\0');
  std::lock_guard<std::mutex> lock(mu_);
  uint8_t* out = reinterpret_cast<uint8_t*>(frame.data());
  const uint32_t end = std::min(e.startLine + e.lineCount, fmt::kDmdLines);
  for (uint32_t k = e.startLine; k < end; ++k) {
    ReadWrappedLocked(e.space, uint64_t{e.image} + uint64_t{k - e.startLine} * fmt::kDmdLineBytes,
                      out + k * fmt::kDmdLineBytes, fmt::kDmdLineBytes);
  }
  return frame;
}

void FormatterBoardModel::SetShownObserver(ShownObserver observer) {
  std::lock_guard<std::mutex> lock(mu_);
  shownObserver_ = std::move(observer);
  for (LineMarks& m : marks_) std::fill(m.given.begin(), m.given.end(), 0);
}

void FormatterBoardModel::RestartGiving(const std::function<void()>& atTheCut) {
  std::lock_guard<std::mutex> lock(mu_);
  for (LineMarks& m : marks_) std::fill(m.given.begin(), m.given.end(), 0);
  if (atTheCut) atTheCut();
}

// The lines of the window the observer lacks, marked given; whether any byte of the
// window is lit, from the lines' marks (the bytes themselves only where the window
// begins or ends inside a line).
ShownMemory FormatterBoardModel::GiveLocked(const ShownLines& e) {
  ShownMemory m;
  m.space = e.space;
  m.spaceSize = SpaceSize(e.space);
  fresh_.clear();
  LineMarks& marks = marks_[static_cast<size_t>(e.space)];
  if (m.spaceSize == 0 || marks.given.empty() || e.lineCount == 0) return m;
  m.at = e.image % m.spaceSize;
  const uint8_t* base = Base(e.space);
  const uint64_t lines = m.spaceSize / kLine;
  const uint64_t head = m.at % kLine;
  const uint64_t end = head + uint64_t{e.lineCount} * kLine;  // from the first line's start
  const uint64_t count = (end + kLine - 1) / kLine;
  for (uint64_t i = 0, line = m.at / kLine; i < count; ++i, line = line + 1 == lines ? 0 : line + 1) {
    const uint8_t* bytes = base + line * kLine;
    if (!m.lit && Bit(marks.nonzero, line)) {
      const uint64_t from = i == 0 ? head : 0;
      const uint64_t to = i + 1 == count ? end - i * kLine : kLine;
      m.lit = (from == 0 && to == kLine) || AnyNonZero(bytes + from, static_cast<size_t>(to - from));
    }
    if (Bit(marks.given, line)) continue;
    SetBit(marks.given, line, true);
    if (!fresh_.empty() && fresh_.back().address + fresh_.back().bytes == line * kLine) {
      fresh_.back().bytes += kLine;
    } else {
      fresh_.push_back({line * kLine, kLine, bytes});
    }
  }
  m.fresh = fresh_;
  return m;
}

void FormatterBoardModel::ShowLocked(ShownLines e) {
  e.startLine = std::min(e.startLine, fmt::kDmdLines);
  e.lineCount = std::min(e.lineCount, fmt::kDmdLines - e.startLine);
  // The hash reads the memory in place; only tests that look back at frames ask for it.
  e.hash = config_.hashShown ? HashWindowLocked(e.space, e.image, e.lineCount) : 0;
  if (shownObserver_) shownObserver_(e, GiveLocked(e));
  state_.lastImage = e.image;
  state_.lastInstruction = e.instruction;
  state_.display = DisplayState::Image;
  shown_.push_back(e);
  while (shown_.size() > config_.shownLimit) {
    shown_.pop_front();
    ++shownDropped_;
  }
}

void FormatterBoardModel::MissLocked(uint32_t due) {
  ++counters_.missedInRow;
  counters_.mostMissedInRow = std::max(counters_.mostMissedInRow, counters_.missedInRow);
  if (missed_.size() < config_.missedLimit) missed_.push_back({counters_.received, due});
}

void FormatterBoardModel::Trigger() {
  std::lock_guard<std::mutex> lock(mu_);
  TriggerLocked();
}

void FormatterBoardModel::MissNext(uint32_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  missNext_ = count;
}

void FormatterBoardModel::TriggerLocked() {
  ++counters_.received;
  const bool type3 = config_.boardType == 3;
  if (!state_.running) {
    MissLocked(fmt::kListEnd);
    return;
  }
  if (missNext_ > 0) {
    --missNext_;
    MissLocked(type3 ? state_.cursor : state_.units[1].cursor);
    return;
  }
  counters_.missedInRow = 0;
  ++counters_.processed;
  ShownLines e;
  e.run = state_.runs;
  e.trigger = counters_.received;
  if (type3) {
    const MemorySpace bank = state_.executingBank == 0 ? MemorySpace::Sdram0 : MemorySpace::Sdram1;
    uint8_t raw[fmt::kKzInstructionSize];
    ReadWrappedLocked(bank, state_.cursor, raw, sizeof raw);
    const fmt::KzInstruction k = fmt::DecodeKzInstruction(raw);
    e.stripIndex = state_.stripIndex;
    e.space = bank;
    e.instruction = state_.cursor;
    e.image = k.imageAddress;
    e.secondAddress = k.secondAddress;
    e.startLine = k.startLine;
    e.lineCount = k.lineCount;
    ShowLocked(e);
    if (k.next == 0) {
      StopRunLocked();
    } else {
      state_.cursor = k.next;
    }
    return;
  }
  e.stripIndex = static_cast<uint32_t>(state_.runs & 0xFFFF);
  e.space = MemorySpace::Ddr;
  const uint32_t units = std::clamp<uint32_t>(state_.usedUnits, 1, 4);
  for (uint32_t u = 1; u <= units; ++u) {
    UnitParams& p = state_.units[u];
    if (!p.active) continue;
    e.unit = static_cast<int>(u);
    e.instruction = p.cursor;
    e.image = ReadU32Locked(MemorySpace::Ddr, p.cursor);
    e.startLine = p.startLine;
    e.lineCount = p.lineCount;
    ShowLocked(e);
    p.cursor += 4;
    if (ReadU32Locked(MemorySpace::Ddr, p.cursor) == fmt::kListEnd) {
      if (state_.endless) {
        p.cursor = p.firstInstruction;
      } else {
        p.active = false;
      }
    }
  }
  if (!state_.units[1].active) StopRunLocked();
}

void FormatterBoardModel::StopRunLocked() {
  state_.running = false;
  for (auto& u : state_.units) u.active = false;
}

void FormatterBoardModel::StartRunLocked() {
  counters_ = TriggerCounters{};
  missed_.clear();
  missNext_ = 0;
  ++state_.runs;
  if (config_.boardType == 3) {
    state_.cursor = state_.instructionRegister;
    state_.executingBank = state_.runMode == 1 ? 0 : 1;
    state_.running = true;
    return;
  }
  const uint32_t units = std::clamp<uint32_t>(state_.usedUnits, 1, 4);
  for (uint32_t u = 1; u <= 4; ++u) {
    UnitParams& p = state_.units[u];
    p.cursor = p.firstInstruction;
    p.active = u <= units && ReadU32Locked(MemorySpace::Ddr, p.cursor) != fmt::kListEnd;
  }
  state_.running = state_.units[1].active;
}

void FormatterBoardModel::ClearExecutionLocked() {
  StopRunLocked();
  counters_ = TriggerCounters{};
  missed_.clear();
  missNext_ = 0;
  const uint64_t runs = state_.runs;
  state_ = BoardState{};
  state_.runs = runs;
}

void FormatterBoardModel::Restart() {
  std::lock_guard<std::mutex> lock(mu_);
  ClearExecutionLocked();
}

TriggerCounters FormatterBoardModel::Counters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counters_;
}

void FormatterBoardModel::ResetCounters() {
  std::lock_guard<std::mutex> lock(mu_);
  counters_ = TriggerCounters{};
  missed_.clear();
}

BoardState FormatterBoardModel::State() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

std::vector<ShownLines> FormatterBoardModel::Shown(std::optional<uint64_t> run) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ShownLines> out;
  for (const auto& e : shown_) {
    if (!run || e.run == *run) out.push_back(e);
  }
  return out;
}

uint64_t FormatterBoardModel::ShownDropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shownDropped_;
}

void FormatterBoardModel::ClearShown() {
  std::lock_guard<std::mutex> lock(mu_);
  shown_.clear();
  shownDropped_ = 0;
}

void FormatterBoardModel::SetTemperature(int sensor, int8_t actual) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sensor < 0 || sensor > 3) return;
  tempActual_[sensor] = actual;
  tempMax_[sensor] = std::max(tempMax_[sensor], actual);
  tempMin_[sensor] = std::min(tempMin_[sensor], actual);
}

void FormatterBoardModel::SetTemperatureRecord(int sensor, int8_t actual, int8_t maximum, int8_t minimum) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sensor < 0 || sensor > 3) return;
  tempActual_[sensor] = actual;
  tempMax_[sensor] = maximum;
  tempMin_[sensor] = minimum;
}

void FormatterBoardModel::SetLight(uint32_t lightTime, uint32_t lightLevel) {
  std::lock_guard<std::mutex> lock(mu_);
  lightTime_ = lightTime;
  lightLevel_ = lightLevel;
}

void FormatterBoardModel::SetLightLimitWord(uint32_t word) {
  std::lock_guard<std::mutex> lock(mu_);
  lightLimits_ = word;
}

void FormatterBoardModel::SetOnTime(uint32_t minutes) {
  std::lock_guard<std::mutex> lock(mu_);
  onTimeMinutes_ = minutes;
  onTimeSetMs_ = NowMs();
}

uint32_t FormatterBoardModel::OnTimeLocked() const {
  return onTimeMinutes_ + static_cast<uint32_t>((NowMs() - onTimeSetMs_) / 60000);
}

namespace {

bool CommandOfType(uint16_t command, int type) {
  switch (command) {
    case fmt::cmd::kExposureStatus:
    case fmt::cmd::kRegisterWrite:
    case fmt::cmd::kDirectRefresh:
    case fmt::cmd::kTriggers3:
    case fmt::cmd::kCounters3:
    case fmt::cmd::kSdramWrite:
    case fmt::cmd::kSdramRead:
      return type == 3;
    case fmt::cmd::kSetStripParam:
    case fmt::cmd::kGetStripParam:
    case fmt::cmd::kSetOverlayParam:
    case fmt::cmd::kSetRunMode:
    case fmt::cmd::kTriggers4:
    case fmt::cmd::kCounters4:
    case fmt::cmd::kDdrWrite:
    case fmt::cmd::kDdrRead:
      return type == 4;
    default:
      return true;
  }
}

std::string TextBlock(const std::string& text, size_t size) {
  std::string block(size, '\0');
  std::memcpy(block.data(), text.data(), std::min(text.size(), size - 1));
  return block;
}

uint32_t PackBytes(const std::array<int8_t, 4>& v) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(static_cast<uint8_t>(v[i])) << (8 * i);
  return w;
}

}  // namespace

void FormatterBoardModel::MemoryCommandLocked(const Frame& req, CommandResult& r) {
  using Dir = DataPhase::Direction;
  const uint16_t c = req.command;
  DataPhase d;
  auto refuse = [&] {
    r.refusedTransfer = true;
    r.frame.word[3] = fmt::kStatusTransferRefused;
  };
  switch (c) {
    case fmt::cmd::kSdramWrite:
    case fmt::cmd::kSdramRead: {
      const uint32_t address = req.word[0] & fmt::kAddressMask;
      d.space = ((req.word[0] >> 28) & 1) ? MemorySpace::Sdram1 : MemorySpace::Sdram0;
      const uint64_t size = fmt::SdramTransferBytes(address, req.word[1]);
      const uint32_t align = c == fmt::cmd::kSdramWrite ? 16 : 8;
      if ((req.word[0] >> 29) != 0 || address % align != 0 || size == 0 || size > fmt::kSdramMaxChunk ||
          address + size > SpaceSize(d.space)) {
        return refuse();
      }
      d.direction = c == fmt::cmd::kSdramWrite ? Dir::ToBoard : Dir::FromBoard;
      d.address = address;
      d.size = static_cast<uint32_t>(size);
      break;
    }
    case fmt::cmd::kOverlayWrite:
    case fmt::cmd::kOverlayRead: {
      const uint32_t address = req.word[0] & fmt::kAddressMask;
      const uint32_t size = req.word[1];
      const bool write = c == fmt::cmd::kOverlayWrite;
      const bool sizeAligned = size % 8 == 0 || (!write && config_.boardType == 4);
      if (size == 0 || size > fmt::kOverlayMaxChunk || !sizeAligned || address % 8 != 0 ||
          uint64_t{address} + size > SpaceSize(MemorySpace::Overlay)) {
        return refuse();
      }
      d.space = MemorySpace::Overlay;
      d.direction = write ? Dir::ToBoard : Dir::FromBoard;
      d.address = address;
      d.size = size;
      break;
    }
    default: {  // DDR
      const uint32_t address = req.word[0];
      const uint32_t size = req.word[1];
      const bool write = c == fmt::cmd::kDdrWrite;
      const uint32_t bound = write ? fmt::kDdrMaxWriteChunk : fmt::kDdrMaxReadChunk;
      if (size == 0 || size > bound || size > SpaceSize(MemorySpace::Ddr) || size % 8 != 0 ||
          address % 8 != 0) {
        return refuse();
      }
      d.space = MemorySpace::Ddr;
      d.direction = write ? Dir::ToBoard : Dir::FromBoard;
      d.address = address;
      d.size = size;
      break;
    }
  }
  r.data = d;
}

CommandResult FormatterBoardModel::HandleCommand(const Frame& req) {
  CommandResult r;
  r.frame.magic = fmt::kMagic;
  r.frame.command = req.command;
  r.frame.word[0] = req.word[0];
  r.frame.word[1] = req.word[1];
  r.frame.word[2] = req.word[2];
  r.frame.word[3] = fmt::kStatusOk;
  uint32_t* w = r.frame.word;
  auto bad = [&]() -> CommandResult {
    w[3] = fmt::kStatusBadParameter;
    return r;
  };
  const int type = config_.boardType;

  std::lock_guard<std::mutex> lock(mu_);
  if (!CommandOfType(req.command, type)) {
    w[3] = fmt::kStatusUnknownCommand;
    return r;
  }
  switch (req.command) {
    case fmt::cmd::kClose:
    case fmt::cmd::kNull:
      break;
    case fmt::cmd::kRestart: {
      ClearExecutionLocked();
      r.triggers = InternalTriggerRequest{};
      if (req.word[0] == 2 || req.word[0] == 3) {
        r.reply = false;
        r.restart = true;
      }
      break;
    }
    case fmt::cmd::kExposureStatus: {
      w[0] = state_.running ? state_.cursor : state_.instructionRegister;
      w[1] = state_.lastImage;
      w[2] = (state_.stripIndex & 0xFFFF) | ((state_.running ? kRunningDpuState : 0u) << 16);
      break;
    }
    case fmt::cmd::kRegisterWrite: {
      if ((req.word[0] & 0x40000000) == 0) return bad();
      state_.runMode = (req.word[0] >> 28) & 3;
      state_.instructionRegister = req.word[3] & fmt::kAddressMask;
      state_.stripIndex = (req.word[1] >> 20) | ((req.word[3] >> 28) << 12);
      state_.overlayFlag = ((req.word[2] >> 28) & 1) != 0;
      break;
    }
    case fmt::cmd::kSetStripParam:
    case fmt::cmd::kSetOverlayParam: {
      const uint32_t unit = req.word[0];
      if (unit < 1 || unit > 4) return bad();
      UnitParams& p = state_.units[unit];
      if (req.command == fmt::cmd::kSetStripParam) {
        p.startLine = req.word[1] & 0xFFFF;
        p.lineCount = req.word[1] >> 16;
        p.firstInstruction = req.word[2];
      } else {
        p.overlayAddress = req.word[1];
        p.overlayLine = req.word[2];
      }
      break;
    }
    case fmt::cmd::kGetStripParam: {
      w[0] = state_.running ? kRunningDpuState : 0;
      w[1] = state_.lastImage;
      w[2] = static_cast<uint32_t>(state_.runs & 0xFFFF);
      break;
    }
    case fmt::cmd::kExposureRun:
      StartRunLocked();
      break;
    case fmt::cmd::kExposureStop:
      StopRunLocked();
      break;
    case fmt::cmd::kDirectRefresh: {
      ShownLines e;
      e.run = state_.runs;
      e.stripIndex = state_.stripIndex;
      e.space = state_.runMode == 1 ? MemorySpace::Sdram0 : MemorySpace::Sdram1;
      e.instruction = state_.instructionRegister;
      e.image = state_.instructionRegister;
      e.startLine = 0;
      e.lineCount = fmt::kDmdLines;
      e.direct = true;
      ShowLocked(e);
      break;
    }
    case fmt::cmd::kDirectFloat:
      state_.display = DisplayState::Float;
      break;
    case fmt::cmd::kDirectReset:
    case fmt::cmd::kDirectClear:
      state_.display = DisplayState::Blank;
      break;
    case fmt::cmd::kSetRunMode: {
      const uint32_t units = req.word[0] & 0x7FFFFFFF;
      if (units < 1 || units > 4) return bad();
      state_.usedUnits = units;
      state_.endless = (req.word[0] >> 31) != 0;
      state_.overlayMode = req.word[1];
      state_.overlayWrap = req.word[2];
      break;
    }
    case fmt::cmd::kSimulateTrigger: {
      if (req.word[0] > config_.maxSimulatedTriggers) return bad();
      for (uint32_t i = 0; i < req.word[0]; ++i) TriggerLocked();
      break;
    }
    case fmt::cmd::kTriggers3:
    case fmt::cmd::kTriggers4: {
      InternalTriggerRequest t;
      uint64_t period = 0;
      if (req.command == fmt::cmd::kTriggers3) {
        const uint32_t high = req.word[0], low = req.word[1];
        t.count = req.word[2];
        if (high > 0xFFFF || low > 0xFFFF || t.count > 0xFFFF) return bad();
        period = uint64_t{high} + low;
        t.periodNs = period * 1000;
      } else {
        t.count = req.word[0];
        period = req.word[1];
        if (t.count > 0xFFFFFF || period > 0xFFFFFF) return bad();
        t.periodNs = period * 40;
      }
      if (t.count != 0 && period == 0) return bad();
      if (t.count == 0) t = InternalTriggerRequest{};
      r.triggers = t;
      break;
    }
    case fmt::cmd::kCounters3:
    case fmt::cmd::kCounters4:
      w[0] = counters_.processed;
      w[1] = counters_.received;
      w[2] = counters_.mostMissedInRow;
      break;
    case fmt::cmd::kMissedTriggers: {
      w[0] = static_cast<uint32_t>(missed_.size());
      w[1] = w[2] = 0;
      r.extra.resize(missed_.size() * fmt::kMissedEntrySize);
      auto* p = reinterpret_cast<uint8_t*>(r.extra.data());
      for (const auto& m : missed_) {
        fmt::PutU32(p, m[0]);
        fmt::PutU32(p + 4, m[1]);
        p += fmt::kMissedEntrySize;
      }
      break;
    }
    case fmt::cmd::kVersion:
      w[0] = 0;
      w[1] = config_.stratixVersion;
      w[2] = config_.niosVersion;
      r.extra = TextBlock(config_.revisionText, 64);
      break;
    case fmt::cmd::kSerialNumber:
      w[0] = w[1] = w[2] = 0;
      r.extra = TextBlock(config_.serialNumber, type == 3 ? 128 : 64);
      break;
    case fmt::cmd::kTemperatures:
      w[0] = PackBytes(tempActual_);
      w[1] = PackBytes(tempMax_);
      w[2] = PackBytes(tempMin_);
      break;
    case fmt::cmd::kOnTime:
      w[0] = OnTimeLocked();
      w[1] = w[2] = 0;
      break;
    case fmt::cmd::kLightTime:
      w[0] = lightTime_;
      w[1] = 0;
      w[2] = lightLimits_;
      break;
    case fmt::cmd::kLightLevel:
      w[0] = lightLevel_;
      w[1] = w[2] = 0;
      break;
    case fmt::cmd::kSetLightLimit: {
      const uint32_t limit = req.word[0], sensor = req.word[1];
      if (sensor == 0 && limit <= 0xFFF) {
        lightLimits_ = (lightLimits_ & ~0xFFFu) | limit;
      } else if (sensor == 1 && limit <= 0xFFFF) {
        lightLimits_ = (lightLimits_ & 0xFFFFu) | (limit << 16);
      } else {
        return bad();
      }
      break;
    }
    case fmt::cmd::kSdramWrite:
    case fmt::cmd::kSdramRead:
    case fmt::cmd::kOverlayWrite:
    case fmt::cmd::kOverlayRead:
    case fmt::cmd::kDdrWrite:
    case fmt::cmd::kDdrRead:
      MemoryCommandLocked(req, r);
      break;
    default:
      w[3] = fmt::kStatusUnknownCommand;
      break;
  }
  return r;
}

}  // namespace sim
