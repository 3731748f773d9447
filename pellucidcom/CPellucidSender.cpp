/*
 * Turns calls that describe strips, jobs and laser events into binary records and sends them over
 * UDP from a background thread. A send operation picks the short or long record form by version
 * and adds its records to the queue in the shared State. The send thread packs what it finds there
 * into a datagram, sends it and pauses. The process-wide instance and its destination have a lock
 * of their own, taken before the State's lock where both are needed.
 */
#include "pellucidcom/CPellucidSender.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "pellucidcom/CMsgList.h"
#include "platform/DrivePacer.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

using namespace pellucid;

// Owned jointly by the sender and the thread's lambda, so a thread that outlives the destructor's
// wait still has valid memory to work on.
struct CPellucidSender::State {
  std::recursive_mutex lock;  // the sender's critical section: socket and destination
  std::unique_ptr<platform::UdpSocket> socket;
  PellucidEndpoint destination;
  std::atomic<bool> running{true};
  // Atomic because the send operations read it without taking the lock. The whole byte is kept;
  // the code that builds records masks it to the low 4 bits.
  std::atomic<uint8_t> version{2};
  CMsgList queue;
  platform::DrivePacer* pacer = nullptr;
};

namespace {

// The library's global critical section and what it guards.
std::mutex gInstanceLock;
CPellucidSender* gInstance = nullptr;
PellucidEndpoint gDestination;

// The pause of senders without a pacer of their own. Never destroyed: the process's sender
// still runs while static objects are torn down at exit.
platform::DrivePacer& DefaultPacer() {
  static platform::DrivePacer* pacer = new platform::DrivePacer;
  return *pacer;
}

bool UsableDestination(const std::string& address, uint16_t port) {
  return port != 0 && platform::IsIPv4Address(address);
}

// Truncation toward zero; NaN and values beyond int32 would be undefined in C++.
int32_t ToWire(double value) {
  // NaN must be tested first: it compares false with both bounds below and would reach the cast.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The short records of one strip part: its two Y values, then the part's kind (1031).
void AddShortStrip(CMsgList& q, uint8_t version, unsigned char channel, unsigned char index, double first,
                   double second, int32_t kind) {
  q.Add(MSGDATA::Short(version, channel, 1034, 0, ToWire(first)));
  q.Add(MSGDATA::Short(version, channel, 1035, 0, ToWire(second)));
  q.Add(MSGDATA::Short(version, channel, 1031, index, kind));
}

// One pass of the send thread: gathers up to 10 records into buffer and returns the bytes
// written. Waits for the queue's event only while it holds nothing, so a record never
// waits for a later one.
size_t FillDatagram(CMsgList& queue, uint8_t* buffer) {
  size_t used = 0;
  for (size_t taken = 0; taken < kMaxRecordsPerDatagram; ++taken) {
    MSGDATA record;
    if (!queue.Get(record)) {
      // An empty queue on the first try ends the pass with 0 bytes after the wait, even if a
      // record arrived meanwhile; the next pass picks it up.
      if (taken == 0) queue.Wait(CPellucidSender::kQueueWaitMs);
      break;
    }
    // Records carry their own version, so after a version change 15-byte and 27-byte ones can
    // share a datagram; the offset grows by what each one wrote. Ten long ones make 270 bytes.
    used += record.ToWire(buffer + used);
  }
  return used;
}

int SendThread(const std::shared_ptr<CPellucidSender::State>& state) {
  uint8_t buffer[kMaxDatagramSize];
  while (state->running.load()) {
    const size_t used = FillDatagram(state->queue, buffer);
    // Nothing gathered means no datagram and no pause, and the loop looks at running again.
    if (used == 0) continue;
    std::lock_guard lock(state->lock);
    // A failed send drops the datagram: nothing on this link is retried.
    if (state->socket)
      state->socket->SendTo(state->destination.address, state->destination.port, buffer, used);
    state->pacer->SleepMs(CPellucidSender::kSendPauseMs);
  }
  return 0;
}

}  // namespace

CPellucidSender* CPellucidSender::GetInstance() {
  std::lock_guard lock(gInstanceLock);
  if (gInstance == nullptr) gInstance = new CPellucidSender(gDestination);
  return gInstance;
}

bool CPellucidSender::SetDestination(const std::string& address, uint16_t port) {
  if (!UsableDestination(address, port)) return false;
  std::lock_guard lock(gInstanceLock);
  gDestination = PellucidEndpoint{address, port};
  // Redirect takes the State's lock inside this one. Code that holds the State's lock must not
  // take gInstanceLock, or the two orders could deadlock.
  if (gInstance != nullptr) gInstance->Redirect(gDestination);
  return true;
}

CPellucidSender::CPellucidSender(const PellucidEndpoint& destination, platform::DrivePacer* pacer)
    : state_(std::make_shared<State>()) {
  // Port 0 also falls back to the default endpoint here, whereas SetDestination refuses it and
  // returns false.
  state_->destination = UsableDestination(destination.address, destination.port) ? destination : PellucidEndpoint{};
  // Set before the thread starts, since SendThread uses the pacer without a null check.
  state_->pacer = pacer != nullptr ? pacer : &DefaultPacer();
  state_->socket = platform::UdpSocket::Open();
  // Started also without a socket: the records are then taken and dropped.
  thread_ = std::make_unique<platform::Thread>("PellucidSend", [state = state_] { return SendThread(state); });
}

CPellucidSender::~CPellucidSender() {
  // Cleared before the exit request, so that a thread roused by it finds running false at its next
  // loop test.
  state_->running.store(false);
  thread_->RequestExit();
  if (!thread_->Join(kEndBoundMs)) {
    std::fprintf(stderr, "PellucidCom: the send thread did not end within %lld ms\n",
                 static_cast<long long>(kEndBoundMs));
    return;  // it keeps the state, socket and queue it uses
  }
  std::lock_guard lock(state_->lock);
  state_->socket.reset();
}

void CPellucidSender::Redirect(const PellucidEndpoint& destination) {
  std::lock_guard lock(state_->lock);
  state_->destination = destination;
}

void CPellucidSender::SetVersion(unsigned char version) { state_->version.store(version); }

unsigned char CPellucidSender::GetVersion() const { return state_->version.load(); }

size_t CPellucidSender::QueuedRecords() const { return state_->queue.Count(); }

void CPellucidSender::Send(unsigned char channel, uint32_t id, uint32_t a, int32_t b) {
  const uint8_t version = state_->version.load() & 0x0F;
  if (version > 1) return;
  {
    std::lock_guard lock(state_->lock);
    if (!state_->socket) return;
  }
  state_->queue.Add(MSGDATA::Short(version, channel, id, a, b));
}

void CPellucidSender::SendJob(unsigned char channel, const RECT& job, const CSize& size) {
  // Runs before the new records are added, so the job itself cannot be dropped by it.
  state_->queue.Clear(false);
  // Read once, so the records of one call agree on a version even if SetVersion runs meanwhile.
  const uint8_t version = state_->version.load() & 0x0F;
  const int32_t width = WrapSub(job.right, job.left);
  const int32_t height = WrapSub(job.bottom, job.top);
  // With left -20, top 10, right 100 and bottom 60 the width is 120, the height 50 and minusHeight
  // -50. The short form also negates left and bottom, giving 20 and -60, while the long form sends
  // them unchanged.
  const int32_t minusHeight = WrapSub(0, height);
  CMsgList& q = state_->queue;
  if (version <= 1) {
    q.Add(MSGDATA::Short(version, channel, 1027, 0, minusHeight));
    q.Add(MSGDATA::Short(version, channel, 1026, 0, width));
    q.Add(MSGDATA::Short(version, channel, 1028, static_cast<uint32_t>(size.cx), size.cy));
    q.Add(MSGDATA::Short(version, channel, 1029, 0, WrapSub(0, job.left)));
    q.Add(MSGDATA::Short(version, channel, 1030, 0, WrapSub(0, job.bottom)));
    q.Add(MSGDATA::Short(version, channel, 1025, 0, 0));
  } else if (version == 2) {
    q.Add(MSGDATA::Long(version, channel, 0, kTypeJob, job.left, job.bottom, minusHeight, width, size.cx, size.cy));
  }
}

void CPellucidSender::SendDatastrip(unsigned char channel, unsigned char index, double x, double y1, double y2,
                                    double y3, double y4) {
  const uint8_t version = state_->version.load() & 0x0F;
  CMsgList& q = state_->queue;
  if (version <= 1) {
    // The image part, then the step part.
    AddShortStrip(q, version, channel, index, y1, y2, 1);
    AddShortStrip(q, version, channel, index, y3, y4, 2);
  } else if (version == 2) {
    // Bits 1-7 of the flags carry 3 for image strips.
    const uint8_t flags = static_cast<uint8_t>(6 + (index & 1));
    // The Y pairs swap places on the wire: y3 and y4 come before y1 and y2. Index 3 gives flags 6
    // + 1 = 7.
    q.Add(MSGDATA::Long(version, channel, flags, kTypeDatastrip, ToWire(x), ToWire(y3), ToWire(y4), ToWire(y1),
                        ToWire(y2)));
  }
}

// The common path of the four strip kinds with three values. The short form drops p1 but carries
// the whole index; the long form carries p1 and just the lowest bit of index.
void CPellucidSender::SendStrip(unsigned char channel, unsigned char index, double p1, double p2, double p3,
                                uint32_t kind, uint8_t type) {
  const uint8_t version = state_->version.load() & 0x0F;
  CMsgList& q = state_->queue;
  if (version <= 1) {
    AddShortStrip(q, version, channel, index, p2, p3, static_cast<int32_t>(kind));
  } else if (version == 2) {
    q.Add(MSGDATA::Long(version, channel, index & 1, type, ToWire(p1), ToWire(p2), ToWire(p3)));
  }
}

void CPellucidSender::SendCurvestrip(unsigned char channel, unsigned char index, double p1, double p2, double p3) {
  // Kind 1 is also what SendDatastrip gives its first part, so in the short form a curve strip
  // looks like that part.
  SendStrip(channel, index, p1, p2, p3, 1, kTypeCurvestrip);
}

void CPellucidSender::SendMeasurestrip(unsigned char channel, unsigned char index, double p1, double p2,
                                       double p3) {
  SendStrip(channel, index, p1, p2, p3, 4, kTypeMeasurestrip);
}

void CPellucidSender::SendHeadpositionstrip(unsigned char channel, unsigned char index, double p1, double p2,
                                            double p3) {
  SendStrip(channel, index, p1, p2, p3, 3, kTypeHeadpositionstrip);
}

void CPellucidSender::SendSyncstrip(unsigned char channel, unsigned char index, double p1, double p2, double p3) {
  SendStrip(channel, index, p1, p2, p3, 5, kTypeSyncstrip);
}

void CPellucidSender::SendFocusFix(unsigned char channel, unsigned char index, bool fixed, double p1, double p2) {
  const uint8_t version = state_->version.load() & 0x0F;
  CMsgList& q = state_->queue;
  if (version <= 1) {
    q.Add(MSGDATA::Short(version, channel, 1034, 0, ToWire(p2)));
    // Record 1032 is shared with SendEvent, whose callers use the codes 2 to 7, so 0 and 1 must
    // stay distinct from those.
    q.Add(MSGDATA::Short(version, channel, 1032, index, fixed ? 1 : 0));
  } else if (version == 2) {
    q.Add(MSGDATA::Long(version, channel, index & 1, fixed ? kTypeFocusFixSet : kTypeFocusFixCleared, ToWire(p1),
                        ToWire(p2)));
  }
}

void CPellucidSender::SendEvent(unsigned char channel, double p1, double p2, uint32_t code, uint8_t type,
                                int32_t v3) {
  const uint8_t version = state_->version.load() & 0x0F;
  CMsgList& q = state_->queue;
  if (version <= 1) {
    q.Add(MSGDATA::Short(version, channel, 1034, 0, ToWire(p2)));
    q.Add(MSGDATA::Short(version, channel, 1032, 0, static_cast<int32_t>(code)));
  } else if (version == 2) {
    q.Add(MSGDATA::Long(version, channel, 0, type, ToWire(p1), ToWire(p2), v3));
  }
}

void CPellucidSender::SendNrbTrigger(unsigned char channel, double p1, double p2, unsigned char code) {
  // The trigger's own code travels as v3, in the long form alone: 200 arrives at version 2 but is
  // absent at version 1, where the event code 2 is sent.
  SendEvent(channel, p1, p2, 2, kTypeNrbTrigger, code);
}

void CPellucidSender::SendLaserMin(unsigned char channel, double p1, double p2) {
  SendEvent(channel, p1, p2, 3, kTypeLaserMin);
}

void CPellucidSender::SendLaserMax(unsigned char channel, double p1, double p2) {
  SendEvent(channel, p1, p2, 4, kTypeLaserMax);
}

void CPellucidSender::SendLaserInc(unsigned char channel, double p1, double p2) {
  SendEvent(channel, p1, p2, 5, kTypeLaserInc);
}

void CPellucidSender::SendLaserDec(unsigned char channel, double p1, double p2) {
  SendEvent(channel, p1, p2, 6, kTypeLaserDec);
}

void CPellucidSender::SendLaserStrobe(unsigned char channel, double p1, double p2) {
  SendEvent(channel, p1, p2, 7, kTypeLaserStrobe);
}
