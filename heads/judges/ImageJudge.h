// ImageJudge: the one judge that every scrolling head consults before it hands an
// exposure strip to its hardware; on two-head machines it also meets the heads at a
// rendezvous before every strip. This part holds the registration of the heads and the
// rendezvous events, and the check of a head's next strip when the head exposes its job
// alone (CheckMove).
//
// Reports: 1311 INFO for a registration, 1300 WARNING (thrown) for a head registered
// twice, 1317 INFO for Reset. CheckMove throws 10000 (manual drive), 1315 (data slot
// is a blind slot), 1326 (strip outside the Y driving area), 1316 (no free blind slot,
// after the strips are written to the error log), all FATAL.
//
// Threads: the heads register from the machine's thread; the deployer threads signal
// and check. One lock guards the list; the events are replaced under it. CheckMove
// works on the slots of the calling head's deployer only and takes no lock.
#pragma once
#include <atomic>
#include <cstdint>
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

  // The single-head check of the strip the head has just closed: the collecting strip
  // becomes the consumer, the previous consumer is released for deployment with the
  // move to it, blind and lead-in strips are inserted where needed. True while the job
  // goes on (false once the released strip holds the job's last DataStrip).
  bool CheckMove(ScrollingExposureHead& head, bool manualDrive);
  // The first free blind slot (0, 1, 6, 7, 8, 9) of the head; 1316 FATAL when none.
  int32_t FindFreeBlindStrip(ScrollingExposureHead& head);
  // Writes the head's data, consumer and position strips to the error log.
  void DumpStrips(ScrollingExposureHead& head);
  static bool IsBlindSlot(int32_t index);

  std::vector<ScrollingExposureHead*> Heads();
  // The current events; valid until the next Reset or ResetEvents.
  platform::Event& WaitForAllPosEvent();
  platform::Event& ErrorEvent();

 private:
  std::mutex mutex_;
  std::vector<ScrollingExposureHead*> heads_;
  std::shared_ptr<platform::Event> hWaitForAllPos_;
  std::shared_ptr<platform::Event> hErrorEvent_;
  std::atomic<bool> bothFinished_{false};
};
