/*
 * Runs one simulated CANopen station: a thread takes frames from the transport, and Handle sorts
 * them by identifier into NMT, SYNC, SDO and PDO. SDO frames go to HandleSdo, a small state
 * machine that holds one transfer at a time and passes finished requests to OnSdoRead and
 * OnSdoWrite. The dictionary, the counters and the transfer state share one recursive mutex,
 * because hooks running under it call public methods that lock again. Objects are normally set
 * before Start(), and the node answers nothing until its thread runs.
 */
#include "sim/can/CanNodeSim.h"

#include <cstring>

#include "platform/Clock.h"

namespace sim {

namespace {
constexpr uint32_t kAbortCommand = 0x05040001;
constexpr uint32_t kAbortToggle = 0x05030000;
constexpr uint32_t kAbortNoObject = 0x06020000;
constexpr uint32_t kAbortNoSub = 0x06090011;
constexpr uint32_t kAbortReadOnly = 0x06010002;
constexpr uint32_t kAbortWriteOnly = 0x06010001;
constexpr uint32_t kAbortLength = 0x06070010;
constexpr uint32_t kAbortLengthHigh = 0x06070012;
constexpr uint32_t kAbortLengthLow = 0x06070013;

// Lowest byte first: 0x1234 with n = 2 gives the bytes 34 12.
std::string LeBytes(uint32_t v, int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}
}  // namespace

// No thread starts here, so a derived constructor can fill the dictionary before any hook can run
// on the unfinished object.
CanNodeSim::CanNodeSim(std::unique_ptr<CanTransportInterface> transport, uint8_t nodeId, std::string name)
    : transport_(std::move(transport)),
      nodeId_(nodeId),
      name_(std::move(name)),
      sdoRequestId_(static_cast<uint16_t>(0x600 + nodeId)),
      sdoAnswerId_(static_cast<uint16_t>(0x580 + nodeId)) {
  for (int n = 1; n <= kMaxPdo; ++n) {
    // The predefined set has four PDOs each way; the others start unused (0).
    rxPdoIds_[n - 1] = n <= 4 ? static_cast<uint16_t>(0x200 + 0x100 * (n - 1) + nodeId) : 0;
    txPdoIds_[n - 1] = n <= 4 ? static_cast<uint16_t>(0x180 + 0x100 * (n - 1) + nodeId) : 0;
  }
}

CanNodeSim::~CanNodeSim() { Stop(); }

// Does nothing while a thread exists. The state is set before the boot-up frame goes out, so a
// client that reacts to that frame finds the node already pre-operational.
void CanNodeSim::Start() {
  if (thread_) return;
  {
    std::lock_guard lock(mutex_);
    nmtState_ = nmt::kStatePreOperational;
  }
  const uint8_t bootUp = nmt::kStateBootUp;
  transport_->Send(CanFrame::Make(0x700 + nodeId_, &bootUp, 1));
  thread_ = std::make_unique<platform::Thread>("CanNodeSim " + name_, [this] { return Run(); });
}

// Join waits without limit. A hook must not call this, as it runs on the very thread being joined,
// and neither may a caller that holds Mutex(), which the thread may need to finish its current
// frame.
void CanNodeSim::Stop() {
  if (!thread_) return;
  thread_->RequestExit();
  thread_->Join(platform::kInfinite);
  thread_.reset();
}

int64_t CanNodeSim::SteadyMs() { return platform::WaitClock().NowMs(); }

// Sleeps until a frame arrives or the next tick is due; an overdue tick gives a wait of 0. Waiting
// frames are drained before the tick, so OnTick sees their effects.
int CanNodeSim::Run() {
  int64_t nextTick = SteadyMs() + tickMs_;
  for (;;) {
    const int64_t now = SteadyMs();
    const int64_t wait = nextTick > now ? nextTick - now : 0;
    platform::WaitOne(transport_->Readable(), wait, true);
    CanFrame frame;
    while (transport_->TryReceive(frame)) {
      // Locked for one frame at a time, so a test's call can get in between two frames of a burst.
      std::lock_guard lock(mutex_);
      ++framesReceived_;
      Handle(frame);
    }
    if (SteadyMs() >= nextTick) {
      std::lock_guard lock(mutex_);
      OnTick(SteadyMs());
      // Counted from now and not from the old due time, so ticks missed during a long burst are
      // dropped instead of being made up in a row.
      nextTick = SteadyMs() + tickMs_;
    }
  }
}

uint8_t CanNodeSim::NmtState() const {
  std::lock_guard lock(mutex_);
  return nmtState_;
}

void CanNodeSim::SetRequireOperational(bool require) {
  std::lock_guard lock(mutex_);
  requireOperational_ = require;
}

// Locks on its own although Handle and SendTxPdo call it with the mutex already held; this works
// only because the mutex is recursive.
bool CanNodeSim::PdosAllowed() const {
  std::lock_guard lock(mutex_);
  return !requireOperational_ || nmtState_ == nmt::kStateOperational;
}

// Replaces the whole object, flags included, but leaves its read and write counts. With fixedSize
// the length of bytes becomes the width that later downloads must match.
void CanNodeSim::SetObject(uint16_t index, uint8_t subIndex, std::string bytes, bool writable, bool readable,
                           bool fixedSize) {
  std::lock_guard lock(mutex_);
  objects_[Key(index, subIndex)] = Object{std::move(bytes), writable, readable, fixedSize};
}
void CanNodeSim::SetU8(uint16_t index, uint8_t subIndex, uint8_t value, bool writable) {
  SetObject(index, subIndex, LeBytes(value, 1), writable, true, true);
}
void CanNodeSim::SetU16(uint16_t index, uint8_t subIndex, uint16_t value, bool writable) {
  SetObject(index, subIndex, LeBytes(value, 2), writable, true, true);
}
void CanNodeSim::SetU32(uint16_t index, uint8_t subIndex, uint32_t value, bool writable) {
  SetObject(index, subIndex, LeBytes(value, 4), writable, true, true);
}

std::optional<std::string> CanNodeSim::GetObject(uint16_t index, uint8_t subIndex) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(Key(index, subIndex));
  if (it == objects_.end()) return std::nullopt;
  return it->second.bytes;
}

// Shorter objects are extended with zeros, not with their sign: the two bytes FF FF give 65535.
uint32_t CanNodeSim::GetU32(uint16_t index, uint8_t subIndex) const {
  const std::optional<std::string> bytes = GetObject(index, subIndex);
  if (!bytes) return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < bytes->size(); ++i) v |= uint32_t{static_cast<uint8_t>((*bytes)[i])} << (8 * i);
  return v;
}

uint32_t CanNodeSim::WriteCount(uint16_t index, uint8_t subIndex) const {
  std::lock_guard lock(mutex_);
  auto it = writes_.find(Key(index, subIndex));
  return it == writes_.end() ? 0 : it->second;
}

uint32_t CanNodeSim::ReadCount(uint16_t index, uint8_t subIndex) const {
  std::lock_guard lock(mutex_);
  auto it = reads_.find(Key(index, subIndex));
  return it == reads_.end() ? 0 : it->second;
}

uint32_t CanNodeSim::TotalSdoRequests() const {
  std::lock_guard lock(mutex_);
  return sdoRequests_;
}

uint32_t CanNodeSim::SizeRefusals() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(sizeRefused_.size());
}

std::vector<std::pair<uint16_t, uint8_t>> CanNodeSim::SizeRefusedObjects() const {
  std::lock_guard lock(mutex_);
  return sizeRefused_;
}

std::vector<std::pair<uint16_t, uint8_t>> CanNodeSim::WrittenObjects() const {
  std::lock_guard lock(mutex_);
  return writtenOrder_;
}

// The map entry starts at 0 and the test sees the count before the increment, so an object enters
// writtenOrder_ once, at its first write. The caller holds the lock.
void CanNodeSim::CountWrite(uint16_t index, uint8_t subIndex) {
  if (writes_[Key(index, subIndex)]++ == 0) writtenOrder_.emplace_back(index, subIndex);
}

// Picks the code by when the length became known. For a two-byte object, an announced size of 4
// gives 0x06070012, an announced size of 1 gives 0x06070013, and 4 bytes received without that
// announcement give 0x06070010. A refusal is also recorded here, so callers must ask once per
// check and then abort.
uint32_t CanNodeSim::SizeAbort(uint16_t index, uint8_t subIndex, size_t length, bool announced) {
  auto it = objects_.find(Key(index, subIndex));
  // A missing object is refused for what it is, in OnSdoWrite.
  if (it == objects_.end() || !it->second.fixedSize || length == it->second.bytes.size()) return 0;
  const uint32_t code = !announced ? kAbortLength : length > it->second.bytes.size() ? kAbortLengthHigh : kAbortLengthLow;
  sizeRefused_.emplace_back(index, subIndex);
  return code;
}

void CanNodeSim::SetSdoIds(uint16_t requestId, uint16_t answerId) {
  std::lock_guard lock(mutex_);
  sdoRequestId_ = requestId;
  sdoAnswerId_ = answerId;
}

// An id of 0 turns the PDO off, since Handle passes over zero entries. A number outside 1 to
// kMaxPdo is ignored.
void CanNodeSim::SetRxPdoId(int n, uint16_t id) {
  if (n < 1 || n > kMaxPdo) return;
  std::lock_guard lock(mutex_);
  rxPdoIds_[n - 1] = id;
}

void CanNodeSim::SetTxPdoId(int n, uint16_t id) {
  if (n < 1 || n > kMaxPdo) return;
  std::lock_guard lock(mutex_);
  txPdoIds_[n - 1] = id;
}

void CanNodeSim::SetSdoSilent(bool silent) {
  std::lock_guard lock(mutex_);
  sdoSilent_ = silent;
}

uint64_t CanNodeSim::FramesReceived() const {
  std::lock_guard lock(mutex_);
  return framesReceived_;
}

// The lock covers the check and the send, so the NMT state and the identifier cannot change
// between them.
bool CanNodeSim::SendTxPdo(int n, const uint8_t* data, uint8_t length) {
  std::lock_guard lock(mutex_);
  if (n < 1 || n > kMaxPdo || txPdoIds_[n - 1] == 0 || !PdosAllowed()) return false;
  return transport_->Send(CanFrame::Make(txPdoIds_[n - 1], data, length)) == CAN_OK;
}

// Unlike SendTxPdo this does not look at the NMT state, so the frame is handed to the transport
// even when the node is stopped.
bool CanNodeSim::SendFrame(const CanFrame& frame) { return transport_->Send(frame) == CAN_OK; }

// Runs with the lock held. NMT commands are handled in every state, which lets a start bring a
// stopped node back; SYNC and SDO are dropped while stopped, but are served before the node is
// operational.
void CanNodeSim::Handle(const CanFrame& frame) {
  if (frame.extended || frame.rtr) return;
  if (frame.id == cob::kNmt) {
    // Node id 0 in the second byte addresses all nodes.
    if (frame.dlc < 2 || (frame.data[1] != 0 && frame.data[1] != nodeId_)) return;
    switch (frame.data[0]) {
      case nmt::kStart: nmtState_ = nmt::kStateOperational; break;
      case nmt::kStop: nmtState_ = nmt::kStateStopped; break;
      case nmt::kEnterPreOperational: nmtState_ = nmt::kStatePreOperational; break;
      case nmt::kResetNode:
      case nmt::kResetCommunication: nmtState_ = nmt::kStatePreOperational; break;
      default: return;
    }
    // Called after the state has changed, so a derived class can already send a PDO from the hook
    // that reports the start. An unknown command returns above and never gets here.
    OnNmtCommand(frame.data[0]);
    return;
  }
  if (frame.id == cob::kSync) {
    if (nmtState_ != nmt::kStateStopped) OnSync();
    return;
  }
  if (frame.id == sdoRequestId_) {
    if (nmtState_ != nmt::kStateStopped) HandleSdo(frame);
    return;
  }
  // If two receive PDOs share an identifier, the lowest number takes the frame.
  for (int n = 1; n <= kMaxPdo; ++n) {
    if (rxPdoIds_[n - 1] != 0 && frame.id == rxPdoIds_[n - 1]) {
      if (PdosAllowed()) OnRxPdo(n, frame);
      return;
    }
  }
}

// The caller must pass exists as it stands in objects_ under the same lock, because the lookup
// further down is used without a check.
uint32_t CanNodeSim::OnSdoRead(uint16_t index, uint8_t subIndex, std::string& value, bool exists) {
  if (!exists) {
    // Shifting the key by 8 drops the subindex: 0x210003 becomes 0x2100. Another entry under the
    // same index means that only the subindex is missing, which has its own abort code.
    for (const auto& [key, object] : objects_)
      if ((key >> 8) == index) return kAbortNoSub;
    return kAbortNoObject;
  }
  auto it = objects_.find(Key(index, subIndex));
  if (!it->second.readable) return kAbortWriteOnly;
  (void)value;
  return 0;
}

uint32_t CanNodeSim::OnSdoWrite(uint16_t index, uint8_t subIndex, const std::string& value) {
  auto it = objects_.find(Key(index, subIndex));
  if (it == objects_.end()) {
    for (const auto& [key, object] : objects_)
      if ((key >> 8) == index) return kAbortNoSub;
    return kAbortNoObject;
  }
  if (!it->second.writable) return kAbortReadOnly;
  // The length is not checked here. HandleSdo has already done so for fixed-size objects; others
  // take on the length of the new value.
  it->second.bytes = value;
  return 0;
}

void CanNodeSim::SdoAnswer(const uint8_t (&bytes)[8]) { transport_->Send(CanFrame::Make(sdoAnswerId_, bytes, 8)); }

// Ends the running transfer, so a segment that follows is refused with kAbortCommand until the
// client initiates again. The code goes out low byte first: 0x05030000 is sent as 00 00 03 05.
void CanNodeSim::SdoAbort(uint16_t index, uint8_t subIndex, uint32_t code) {
  transfer_ = Transfer::None;
  uint8_t bytes[8] = {0x80, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), subIndex};
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(code >> (8 * i));
  SdoAnswer(bytes);
}

// The top three bits of the first byte choose the step. An initiate request replaces an unfinished
// transfer without an abort, while a segment is accepted only if the transfer in progress has the
// same direction.
void CanNodeSim::HandleSdo(const CanFrame& frame) {
  // Counts each frame that reaches the server, segments and client aborts included, and comes
  // before the silent check so that unanswered requests show up too.
  ++sdoRequests_;
  if (sdoSilent_ || frame.dlc != 8) return;
  const uint8_t b = frame.data[0];
  const uint8_t ccs = b >> 5;
  const uint16_t index = static_cast<uint16_t>(frame.data[1] | frame.data[2] << 8);
  const uint8_t sub = frame.data[3];
  switch (ccs) {
    case 1: {  // initiate download
      if (b & 0x02) {
        // Bits 2 and 3 give the number of unused bytes: 0x2B has 2 of them, so the length is 4 - 2
        // = 2.
        size_t length = (b & 0x01) ? 4 - ((b >> 2) & 0x03) : 4;
        // Without a size the four bytes hold the object's value, whatever its width.
        const auto object = objects_.find(Key(index, sub));
        if (!(b & 0x01) && object != objects_.end() && object->second.fixedSize && object->second.bytes.size() <= 4)
          length = object->second.bytes.size();
        const std::string value(reinterpret_cast<const char*>(frame.data.data() + 4), length);
        // The length is checked before the hook, so an OnSdoWrite override does not see a wrong
        // length for a fixed-size object. The write is counted only once the hook has accepted it.
        if (const uint32_t abort = SizeAbort(index, sub, length, false); abort != 0)
          return SdoAbort(index, sub, abort);
        if (const uint32_t abort = OnSdoWrite(index, sub, value); abort != 0) return SdoAbort(index, sub, abort);
        CountWrite(index, sub);
        transfer_ = Transfer::None;
      } else {
        // Cleared first, so a size left from an earlier download is not compared with this one
        // when the client announces none.
        transferSize_.reset();
        if (b & 0x01) {
          const size_t size = uint32_t{frame.data[4]} | uint32_t{frame.data[5]} << 8 | uint32_t{frame.data[6]} << 16 |
                              uint32_t{frame.data[7]} << 24;
          if (const uint32_t abort = SizeAbort(index, sub, size, true); abort != 0) return SdoAbort(index, sub, abort);
          transferSize_ = size;
        }
        transfer_ = Transfer::Download;
        transferIndex_ = index;
        transferSub_ = sub;
        transferData_.clear();
        toggle_ = 0;
      }
      const uint8_t answer[8] = {0x60, frame.data[1], frame.data[2], sub};
      return SdoAnswer(answer);
    }
    case 0: {  // download segment
      if (transfer_ != Transfer::Download) return SdoAbort(index, sub, kAbortCommand);
      // The toggle bit starts at 0 and flips with each segment, so a repeated or skipped segment
      // is caught here instead of corrupting the data.
      if (((b >> 4) & 1) != toggle_) return SdoAbort(transferIndex_, transferSub_, kAbortToggle);
      // Bits 1 to 3 count the unused bytes: 0x09 has 4 of them, so 3 bytes are taken, and its
      // lowest bit marks the last segment.
      const size_t length = 7 - ((b >> 1) & 0x07);
      transferData_.append(reinterpret_cast<const char*>(frame.data.data() + 1), length);
      if (b & 0x01) {
        transfer_ = Transfer::None;
        // This applies to objects of free length as well: the data must add up to the size the
        // client announced.
        if (transferSize_ && *transferSize_ != transferData_.size()) {
          sizeRefused_.emplace_back(transferIndex_, transferSub_);
          return SdoAbort(transferIndex_, transferSub_, kAbortLength);
        }
        if (const uint32_t abort = SizeAbort(transferIndex_, transferSub_, transferData_.size(), false); abort != 0)
          return SdoAbort(transferIndex_, transferSub_, abort);
        if (const uint32_t abort = OnSdoWrite(transferIndex_, transferSub_, transferData_); abort != 0)
          return SdoAbort(transferIndex_, transferSub_, abort);
        CountWrite(transferIndex_, transferSub_);
      }
      // The answer repeats the toggle of the segment just taken, so it is built before the flip:
      // 0x20 for the first segment, 0x30 for the second.
      const uint8_t answer[8] = {static_cast<uint8_t>(0x20 | (toggle_ << 4))};
      toggle_ ^= 1;
      return SdoAnswer(answer);
    }
    case 2: {  // initiate upload
      auto it = objects_.find(Key(index, sub));
      // A copy, so the hook can replace what is sent without changing the stored object, and a
      // segmented upload stays consistent if the object changes meanwhile.
      std::string value = it != objects_.end() ? it->second.bytes : std::string();
      if (const uint32_t abort = OnSdoRead(index, sub, value, it != objects_.end()); abort != 0)
        return SdoAbort(index, sub, abort);
      // Counted once the hook allows the read, before the client has fetched any segments.
      ++reads_[Key(index, sub)];
      // Up to four bytes fit in the answer itself: two bytes give 0x43 | 2 << 2 = 0x4B. An empty
      // value takes the segmented path, because the two-bit count of unused bytes cannot hold 4;
      // it is announced as size 0 and ends with one empty segment.
      if (!value.empty() && value.size() <= 4) {
        uint8_t answer[8] = {static_cast<uint8_t>(0x43 | ((4 - value.size()) << 2)), frame.data[1], frame.data[2], sub};
        std::memcpy(answer + 4, value.data(), value.size());
        transfer_ = Transfer::None;
        return SdoAnswer(answer);
      }
      transfer_ = Transfer::Upload;
      transferIndex_ = index;
      transferSub_ = sub;
      transferData_ = value;
      transferOffset_ = 0;
      toggle_ = 0;
      uint8_t answer[8] = {0x41, frame.data[1], frame.data[2], sub};
      const uint32_t size = static_cast<uint32_t>(value.size());
      for (int i = 0; i < 4; ++i) answer[4 + i] = static_cast<uint8_t>(size >> (8 * i));
      return SdoAnswer(answer);
    }
    case 3: {  // upload segment
      if (transfer_ != Transfer::Upload) return SdoAbort(index, sub, kAbortCommand);
      if (((b >> 4) & 1) != toggle_) return SdoAbort(transferIndex_, transferSub_, kAbortToggle);
      const size_t left = transferData_.size() - transferOffset_;
      // Ten bytes go out as 7 and then 3; the second answer starts with 0x10 | 4 << 1 | 1 = 0x19,
      // for toggle 1, four unused bytes and last segment.
      const size_t chunk = left < 7 ? left : 7;
      const bool last = chunk == left;
      uint8_t answer[8] = {static_cast<uint8_t>((toggle_ << 4) | ((7 - chunk) << 1) | (last ? 1 : 0))};
      std::memcpy(answer + 1, transferData_.data() + transferOffset_, chunk);
      transferOffset_ += chunk;
      toggle_ ^= 1;
      if (last) transfer_ = Transfer::None;
      return SdoAnswer(answer);
    }
    // Gets no answer, not even when no transfer was running.
    case 4:  // abort from the client
      transfer_ = Transfer::None;
      return;
    default:
      return SdoAbort(index, sub, kAbortCommand);
  }
}

}  // namespace sim
