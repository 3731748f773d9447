/*
 * Receives datagrams on a UDP socket and sorts their records into one bounded queue per channel.
 * The constructor creates the queues, opens the socket and starts the receive thread last, since
 * that thread uses both. ReceiveThread waits for a datagram, checks its size and passes it to
 * Walk, which copies the records out; TakeDatagram runs the same walk on the caller's thread.
 * Socket and queues sit in State, which the object shares with its thread.
 */
#include "pellucidcom/CPellucidReceiverSocket.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/LastError.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "platform/Waitable.h"

using namespace pellucid;

struct CPellucidReceiverSocket::State {
  std::unique_ptr<platform::UdpSocket> socket;
  std::shared_ptr<CMsgList> queues[kQueueCount];
};

namespace {

size_t Walk(CPellucidReceiverSocket::State& state, const uint8_t* data, size_t size) {
  size_t offset = 0;
  size_t queued = 0;
  while (offset < size) {
    const uint8_t* record = data + offset;
    const size_t left = size - offset;
    // The version is the high half of the first byte: 0x31 is version 3, 0x11 version 1.
    const uint8_t version = record[0] >> 4;
    MSGDATA entry;
    if (version <= 1) {
      // The length is tested first, so the two check bytes at offset 13 are read only when they
      // lie inside the datagram.
      if (left < kShortRecordSize || ReadU16(record + 13) != RecordCheck(record)) return queued;
      // Advanced before the id is tested, so that the continue below skips just this record and
      // not the rest.
      offset += kShortRecordSize;
      const uint32_t id = ReadU32(record + 1);
      if (!IsKnownRecordId(id)) continue;
      // The 13 bytes before the check are kept; the check itself is not passed on.
      std::memcpy(entry.bytes, record, 13);
    } else if (version == 2) {
      if (left < kLongRecordSize) return queued;
      offset += kLongRecordSize;
      std::memcpy(entry.bytes, record, kLongRecordSize);
    } else {
      return queued;
    }
    const uint8_t channel = entry.Channel();
    if (channel >= CPellucidReceiverSocket::kQueueCount) continue;
    CMsgList& queue = *state.queues[channel];
    // Cleared before the job is added, so the job survives: with 6 queued the queue ends at 1,
    // with 5 it ends at 6.
    if (version == 2 && entry.Type() == kTypeJob) queue.Clear(false);
    // A full queue loses this record only; the walk goes on, as later records may belong to the
    // other channel.
    if (queue.Add(entry)) ++queued;
  }
  return queued;
}

int ReceiveThread(const std::shared_ptr<CPellucidReceiverSocket::State>& state) {
  // One byte more than a datagram may hold, so that a longer one shows and is dropped.
  uint8_t buffer[kMaxDatagramSize + 1];
  for (;;) {
    // The wait is alertable, so an exit request ends the thread here by platform::ThreadExit. A
    // time-out merely starts the next wait.
    const platform::WaitResult r =
        platform::WaitOne(*state->socket, CPellucidReceiverSocket::kSelectTimeoutMs, true);
    if (r.status == platform::WaitStatus::Failed) {
      std::fprintf(stderr, "PellucidCom: waiting for datagrams failed: %s\n",
                   platform::SystemErrorText(platform::GetLastError()).c_str());
      return -1;
    }
    if (r.status != platform::WaitStatus::Object) continue;
    const int64_t n = state->socket->ReceiveFrom(buffer, sizeof buffer, 0);
    // Skips a failed receive, an empty datagram and one that filled the extra byte.
    if (n <= 0 || static_cast<size_t>(n) > kMaxDatagramSize) continue;
    Walk(*state, buffer, static_cast<size_t>(n));
  }
}

}  // namespace

CPellucidReceiverSocket::CPellucidReceiverSocket(const PellucidEndpoint& endpoint)
    : state_(std::make_shared<State>()) {
  for (auto& queue : state_->queues) queue = std::make_shared<CMsgList>(kMaxQueuedRecords);
  const std::string where = endpoint.address + ":" + std::to_string(endpoint.port);
  if (!platform::IsIPv4Address(endpoint.address))
    throw std::runtime_error("PellucidCom: " + where + " is no IPv4 address and port");
  state_->socket = platform::UdpSocket::Open(endpoint.address, endpoint.port);
  if (!state_->socket)
    throw std::runtime_error("PellucidCom: cannot receive on " + where + ": " +
                             platform::SystemErrorText(platform::GetLastError()));
  // The thread gets its own reference to the state, not a pointer to this object.
  thread_ = std::make_unique<platform::Thread>("PellucidReceive", [state = state_] { return ReceiveThread(state); });
}

CPellucidReceiverSocket::~CPellucidReceiverSocket() {
  thread_->RequestExit();
  if (!thread_->Join(kEndBoundMs))
    std::fprintf(stderr, "PellucidCom: the receive thread did not end within %lld ms\n",
                 static_cast<long long>(kEndBoundMs));
  // A thread that did not end keeps the socket and the queues through the state.
}

intptr_t CPellucidReceiverSocket::CreateMsgList(int channel) { return channel; }

CMsgList* CPellucidReceiverSocket::GetMsgList(intptr_t handle) { return ShareMsgList(handle).get(); }

std::shared_ptr<CMsgList> CPellucidReceiverSocket::ShareMsgList(intptr_t handle) {
  if (handle < 0 || handle >= kQueueCount) return nullptr;
  return state_->queues[handle];
}

uint16_t CPellucidReceiverSocket::Port() const { return state_->socket->Port(); }

// Safe beside the receive thread because each queue locks itself; records of the two may
// interleave.
size_t CPellucidReceiverSocket::TakeDatagram(const void* data, size_t size) {
  if (data == nullptr) return 0;
  return Walk(*state_, static_cast<const uint8_t*>(data), size);
}
