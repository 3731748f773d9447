// ImageJudge: the one judge that every scrolling head consults before it hands an
// exposure strip to its hardware; on two-head machines it also meets the heads at a
// rendezvous before every strip. This part holds the registration of the heads and the
// rendezvous events; the checks of the strips come with the heads' job body.
//
// Reports: 1311 INFO for a registration, 1300 WARNING (thrown) for a head registered
// twice, 1317 INFO for Reset.
//
// Threads: the heads register from the machine's thread; the deployer threads signal.
// One lock guards the list; the events are replaced under it.
#pragma once
#include <memory>
#include <mutex>
#include <vector>
#include "app/interfaces/ImageJudgeInterface.h"
#include "platform/Event.h"

class ScrollingExposureHead;

class ImageJudge : public ImageJudgeInterface {
 public:
  ImageJudge();
  ~ImageJudge() override = default;
  ImageJudge(const ImageJudge&) = delete;
  ImageJudge& operator=(const ImageJudge&) = delete;

  // Appends the head and sets its slot indices (data 2, position 4, consumer 2); a head already listed throws 1300 WARNING "ImageJudge::RegisterMovingObject".
  void RegisterMovingObject(ScrollingExposureHead& head);
  // Takes the head out of the list (nothing when it is not listed), so a deleted head is
  // never judged.
  void UnregisterMovingObject(ScrollingExposureHead& head);
  // 1317 INFO "-", new rendezvous events, the list emptied.
  void Reset() override;
  // New rendezvous events (start of every exposure run).
  void ResetEvents();
  // error: hErrorEvent, else hWaitForAllPos.
  void SignalHead(bool error);

  std::vector<ScrollingExposureHead*> Heads();
  // The current events; valid until the next Reset or ResetEvents.
  platform::Event& WaitForAllPosEvent();
  platform::Event& ErrorEvent();

 private:
  std::mutex mutex_;
  std::vector<ScrollingExposureHead*> heads_;
  std::shared_ptr<platform::Event> hWaitForAllPos_;
  std::shared_ptr<platform::Event> hErrorEvent_;
};
