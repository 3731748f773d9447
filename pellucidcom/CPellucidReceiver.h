// CPellucidReceiver: what a strip viewer uses to receive the records of the strip viewer
// link. It owns a CPellucidReceiverSocket, which receives at once, and runs one message
// thread per registered channel that takes the channel's records from its queue and
// calls the channel's INotifyObject, one callback per record.
//
// The callbacks of all channels run under the receiver's lock: no two at once, and once
// SetNotifyObject has returned the object it replaced is not called any more.
//
// Threads: SetNotifyObject from any thread, also from inside a callback.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include "pellucidcom/PellucidComApi.h"
#include "pellucidcom/PellucidRecords.h"

class INotifyObject;
class CPellucidReceiverSocket;
namespace platform {
class Thread;
}

class PELLUCIDCOM_API CPellucidReceiver {
 public:
  static constexpr int64_t kQueueWaitMs = 1000;
  static constexpr int64_t kEndBoundMs = 1000;

  // Binds endpoint (default 127.0.0.1 port 10666) and starts receiving. Throws
  // std::runtime_error when the socket cannot be bound (CPellucidReceiverSocket).
  explicit CPellucidReceiver(const PellucidEndpoint& endpoint = {});
  // Ends every message thread (bound kEndBoundMs each), then the receiver socket.
  virtual ~CPellucidReceiver();
  CPellucidReceiver(const CPellucidReceiver&) = delete;
  CPellucidReceiver& operator=(const CPellucidReceiver&) = delete;

  // Sets the callback object of channel 0 or 1 (null: the channel's records are
  // dropped). The first call for a channel starts its message thread; a later one
  // replaces the object. Returns 0; -1 for any other channel (it has no queue) or when
  // the thread cannot be started.
  int SetNotifyObject(int channel, INotifyObject* target);
  // The receiving socket (its port when bound to port 0).
  CPellucidReceiverSocket& Socket();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::map<int, std::unique_ptr<platform::Thread>> threads_;
  std::unique_ptr<CPellucidReceiverSocket> socket_;
};
