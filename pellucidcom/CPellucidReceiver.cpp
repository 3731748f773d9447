/*
 * Delivers the records queued by the receiver socket to the callback object of their channel.
 * SetNotifyObject registers the object and starts the channel's message thread, which takes a
 * record from the queue, looks the object up under the shared lock and calls it through Dispatch.
 * The lock, the channel map and the running flag live in Shared, which the receiver and its
 * message threads own together. The destructor clears the flag before it asks the threads to exit,
 * and the socket goes last.
 */
#include "pellucidcom/CPellucidReceiver.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "pellucidcom/CMsgList.h"
#include "pellucidcom/CParamArray.h"
#include "pellucidcom/CPellucidReceiverSocket.h"
#include "pellucidcom/INotifyObject.h"
#include "platform/Thread.h"

using namespace pellucid;

// What the message threads use: kept by each of them, so that one held up in a viewer's
// callback beyond the destructor's bound never touches freed memory.
struct CPellucidReceiver::Shared {
  // Recursive because a callback runs with the lock held and may call SetNotifyObject, which takes
  // it again on the same thread.
  std::recursive_mutex lock;  // the map and every callback
  CParamArray params;
  std::atomic<bool> running{true};
};

namespace {

void Dispatch(INotifyObject& target, const MSGDATA& r) {
  const unsigned char channel = r.Channel();
  // Records of version 0 and 1 are handed over as raw bytes, the whole 27-byte entry, without
  // looking at a type.
  if (r.Version() <= 1) {
    target.OnRecord(static_cast<int>(sizeof r.bytes), r.bytes);
    return;
  }
  // Only bit 0 reaches the callbacks: flags 3 give 1, flags 2 give 0.
  const unsigned char flag = r.Flags() & 1;
  const int32_t v1 = r.Value(1), v2 = r.Value(2), v3 = r.Value(3), v4 = r.Value(4), v5 = r.Value(5),
                v6 = r.Value(6);
  switch (r.Type()) {
    case kTypeJob: {
      RECT job;
      job.left = v1;
      // The record holds one corner and signed extents. Values 0, 60, -50, 100 give left 0, top
      // 10, right 100 and bottom 60.
      job.top = WrapAdd(v2, v3);
      job.right = WrapAdd(v1, v4);
      job.bottom = v2;
      target.OnJob(channel, job, CSize{v5, v6});
      break;
    }
    // The callback takes the fourth and fifth values ahead of the second and third.
    case kTypeDatastrip: target.OnDatastrip(channel, flag, v1, v4, v5, v2, v3); break;
    case kTypeCurvestrip: target.OnCurvestrip(channel, flag, v1, v2, v3); break;
    case kTypeMeasurestrip: target.OnMeasurestrip(channel, flag, v1, v2, v3); break;
    case kTypeHeadpositionstrip: target.OnHeadpositionstrip(channel, flag, v1, v2, v3); break;
    case kTypeSyncstrip: target.OnSyncstrip(channel, flag, v1, v2, v3); break;
    case kTypeFocusFixSet: target.OnFocusFix(channel, flag, 1, v1, v2); break;
    case kTypeFocusFixCleared: target.OnFocusFix(channel, flag, 0, v1, v2); break;
    case kTypeNrbTrigger: target.OnNrbTrigger(channel, v1, v2, static_cast<unsigned char>(v3)); break;
    case kTypeLaserMin: target.OnLaserMin(channel, v1, v2); break;
    case kTypeLaserMax: target.OnLaserMax(channel, v1, v2); break;
    case kTypeLaserInc: target.OnLaserInc(channel, v1, v2); break;
    case kTypeLaserDec: target.OnLaserDec(channel, v1, v2); break;
    case kTypeLaserStrobe: target.OnLaserStrobe(channel, v1, v2); break;
    default: break;  // unknown types are ignored
  }
}

// Shared and queue come as shared_ptr and stay alive until this thread ends, even when the
// receiver is gone.
int MessageThread(const std::shared_ptr<CPellucidReceiver::Shared>& shared, const std::shared_ptr<CMsgList>& queue,
                  int channel) {
  while (shared->running.load() && !platform::ExitRequested()) {
    MSGDATA record;
    if (!queue->Get(record)) {
      queue->Wait(CPellucidReceiver::kQueueWaitMs);
      continue;
    }
    std::lock_guard lock(shared->lock);
    // Checked again because the receiver may have begun to end while this thread waited for the
    // lock.
    if (!shared->running.load()) break;
    // Looked up anew for each record, so a replaced or removed object takes effect with the next
    // one.
    SReceiverParams* params = shared->params.Lookup(channel);
    if (params == nullptr || params->notifyObject == nullptr) continue;
    try {
      Dispatch(*params->notifyObject, record);
    } catch (...) {
      // A failing callback costs only its own record; the loop goes on with the next.
      const std::string what = platform::DescribeCurrentException();
      std::fprintf(stderr, "SYSTEMERROR in CPellucidReceiver::msgThread (channel %d): %s\n", channel, what.c_str());
    }
  }
  return 0;
}

}  // namespace

CPellucidReceiver::CPellucidReceiver(const PellucidEndpoint& endpoint)
    : shared_(std::make_shared<Shared>()), socket_(std::make_unique<CPellucidReceiverSocket>(endpoint)) {}

CPellucidReceiver::~CPellucidReceiver() {
  shared_->running.store(false);
  // All threads are asked before the first is joined, so they wind down side by side.
  for (auto& [channel, thread] : threads_) thread->RequestExit();
  for (auto& [channel, thread] : threads_) {
    if (!thread->Join(kEndBoundMs))
      std::fprintf(stderr, "PellucidCom: the message thread of channel %d did not end within %lld ms\n", channel,
                   static_cast<long long>(kEndBoundMs));
  }
  threads_.clear();
  socket_.reset();
}

int CPellucidReceiver::SetNotifyObject(int channel, INotifyObject* target) {
  std::lock_guard lock(shared_->lock);
  if (SReceiverParams* params = shared_->params.Lookup(channel)) {
    params->notifyObject = target;
    return 0;
  }
  // For a channel other than 0 and 1 ShareMsgList returns null, and the call fails before a thread
  // is made.
  std::shared_ptr<CMsgList> queue = socket_->ShareMsgList(socket_->CreateMsgList(channel));
  if (!queue) return -1;
  // The new thread may take a record at once, but it needs the lock held here to look up its
  // channel, so it finds the entry that SetAt stores below.
  auto thread = std::make_unique<platform::Thread>(
      "PellucidMsg" + std::to_string(channel),
      [shared = shared_, queue, channel] { return MessageThread(shared, queue, channel); });
  if (!thread->Started()) return -1;
  shared_->params.SetAt(channel, SReceiverParams{target, thread.get(), socket_->CreateMsgList(channel)});
  threads_[channel] = std::move(thread);
  return 0;
}

CPellucidReceiverSocket& CPellucidReceiver::Socket() { return *socket_; }
