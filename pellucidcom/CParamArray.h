// SReceiverParams and CParamArray: the receiver's record of each registered channel,
// by channel number. Plain data; CPellucidReceiver guards it with its lock.
#pragma once
#include <cstdint>
#include <map>

class INotifyObject;
namespace platform {
class Thread;
}

struct SReceiverParams {
  INotifyObject* notifyObject = nullptr;  // the channel's callback object, not owned; null: none
  platform::Thread* thread = nullptr;     // the channel's message thread (the receiver owns it)
  intptr_t msgList = -1;                  // the channel's queue handle (CreateMsgList)
};

class CParamArray {
 public:
  SReceiverParams* Lookup(int channel) {
    auto it = map_.find(channel);
    return it == map_.end() ? nullptr : &it->second;
  }
  void SetAt(int channel, const SReceiverParams& params) { map_[channel] = params; }
  void RemoveKey(int channel) { map_.erase(channel); }
  size_t GetCount() const { return map_.size(); }
  template <class F>
  void ForEach(F&& f) {
    for (auto& [channel, params] : map_) f(channel, params);
  }

 private:
  std::map<int, SReceiverParams> map_;
};
