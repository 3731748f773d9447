// CPellucidReceiverSocket: the receiving end of the strip viewer link. Binds a UDP socket
// (default 127.0.0.1 port 10666) and runs a receive thread that splits each datagram
// into records and queues them by channel: one queue for channel 0, one for channel 1.
//
// The walk of a datagram (TakeDatagram) takes records from its start while they are
// whole and well formed: a record of version 0 or 1 is 15 bytes and needs a right
// check (its id must be 1025..1035 but 1033, or it is skipped); one of version 2 is 27 bytes.
// Another version, a wrong check or a record that would run past the datagram's end
// drops the rest of the datagram. Records of other channels are dropped; a job record
// (version 2, type 0) first drops a backlog of more than 5 records of its queue. Nothing
// a datagram holds sizes anything: a datagram longer than 270 bytes is dropped whole,
// and each queue holds at most kMaxQueuedRecords (further records are dropped).
//
// Threads: the receive thread; TakeDatagram, CreateMsgList and GetMsgList from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include "pellucidcom/CMsgList.h"
#include "pellucidcom/PellucidComApi.h"
#include "pellucidcom/PellucidRecords.h"

namespace platform {
class Thread;
}
class CPellucidReceiver;

class PELLUCIDCOM_API CPellucidReceiverSocket {
 public:
  static constexpr int kQueueCount = 2;
  static constexpr size_t kMaxQueuedRecords = 100000;
  static constexpr int64_t kSelectTimeoutMs = 100000;
  static constexpr int64_t kEndBoundMs = 2000;

  // Binds endpoint (port 0: a free port, see Port) and starts the receive thread. Throws
  // std::runtime_error, with the system's reason, when the address is no dotted IPv4
  // address or the socket cannot be opened or bound.
  explicit CPellucidReceiverSocket(const PellucidEndpoint& endpoint = {});
  // Ends the receive thread (bound kEndBoundMs), closes the socket, frees the queues.
  ~CPellucidReceiverSocket();
  CPellucidReceiverSocket(const CPellucidReceiverSocket&) = delete;
  CPellucidReceiverSocket& operator=(const CPellucidReceiverSocket&) = delete;

  // The queue handle of a channel: the channel number.
  intptr_t CreateMsgList(int channel);
  // The queue of a handle, 0 or 1; null for any other.
  CMsgList* GetMsgList(intptr_t handle);
  // The bound port.
  uint16_t Port() const;

  // Walks one datagram as the receive thread does and queues its records. Returns the
  // number of records queued.
  size_t TakeDatagram(const void* data, size_t size);

  struct State;

 private:
  friend class CPellucidReceiver;
  // The queue of a handle, shared with a message thread that may outlive this object.
  std::shared_ptr<CMsgList> ShareMsgList(intptr_t handle);

  std::shared_ptr<State> state_;
  std::unique_ptr<platform::Thread> thread_;
};
