// ImageJudge: the one judge that every scrolling head consults before it hands an
// exposure strip to its hardware; on two-head machines it also meets the heads at a
// rendezvous before every strip. It holds the registration of the heads and the
// rendezvous events, the check of a head's next strip when the head exposes its job
// alone (CheckMove) and the check of both heads' next strips when they expose in the
// same pass (CheckMoveConnected).
//
// Settings: "Heads\RendezvousTimeout[ms]" (30000 to 6000000; missing: 120000 written,
// 1302 INFO; 120000 or less is taken as 120010), read when the judge is made.
//
// Reports: 1311 INFO for a registration, 1300 WARNING (thrown) for a head registered
// twice, 1317 INFO for Reset. Both checks throw 10000 (manual drive), 1315 (data slot
// is a blind slot), 1326 (strip outside the Y driving area), 1316 (no free blind slot,
// after the strips are written to the error log), all FATAL. The connected check also
// throws 1327 INFO (the partner failed: the error event), 1303 FATAL (no partner or no
// wake-up confirmation within the rendezvous time-out; the error event is then set so
// that the partner ends too) and 10000 FATAL "More than 2 synchronised heads.".
//
// Threads: the heads register from the machine's thread; the deployer threads signal
// and check. One lock guards the list; the events are replaced under it. The judge keeps
// no slots of its own: it works on each head's StripSlotRing through the ring's steps.
// CheckMove works on the ring of the calling head's deployer only and takes no lock. In
// CheckMoveConnected the head that arrives second judges both heads' slots while the
// first waits inside the round of a PairRendezvous (whose lock orders the slots for the
// first); a first never leaves while the second is judging, so no slot of a head that
// has gone is written. The flags are atomic.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include "app/interfaces/ExposureStatusLog.h"
#include "app/interfaces/ImageJudgeInterface.h"
#include "app/interfaces/MachinePort.h"
#include "heads/judges/PairRendezvous.h"
#include "platform/Event.h"

class ScrollingExposureHead;

class ImageJudge : public ImageJudgeInterface {
 public:
  static constexpr uint32_t kDefaultRendezvousTimeoutMs = 120000;
  static constexpr uint32_t kLeastRendezvousTimeoutMs = 120010;
  static constexpr int64_t kLongWaitMs = 5000;

  // Reads "RendezvousTimeout[ms]" (see above).
  // statusLog: the machine's exposure status log, written after a partner's error and a
  // rendezvous time-out (default: no machine).
  explicit ImageJudge(MachinePort<ExposureStatusLog> statusLog = {});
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
  // The two-head check: both heads meet before every strip; the second to arrive judges
  // the next strips of both (equal driving time, a waiting blind strip for the head with
  // nothing to expose at the partner's X, equal turns, first blind strips, one direction),
  // then each finishes its own slots. True while the pair's jobs go on.
  bool CheckMoveConnected(ScrollingExposureHead& head, bool manualDrive);
  // The head waits in a free blind slot at the X of the partner's data strip while the
  // partner exposes that strip; both consumers are set.
  void BuildWaitingStrip(ScrollingExposureHead& head, ScrollingExposureHead& partner);
  // Lengthens the consumer with the shorter driving time to the partner's time and keeps
  // the second head's consumer at least one head height above the first's.
  void MakeEqualConsumerStrip(ScrollingExposureHead& first, ScrollingExposureHead& second);
  uint32_t GetRendezvousTimeout() const { return rendezvousTimeout_.load(); }
  // Seam: tests shorten the rendezvous time-out.
  void SetRendezvousTimeout(uint32_t ms);
  bool GetErrorFlag() const { return errorFlag_.load(); }
  // Rendezvous rounds begun so far.
  uint64_t RendezvousRounds() const { return rendezvous_.Generation(); }

  // The first free blind slot (0, 1, 6, 7, 8, 9) of the head; 1316 FATAL when none.
  int32_t FindFreeBlindStrip(ScrollingExposureHead& head);
  // Writes the head's data, consumer and position strips to the error log.
  void DumpStrips(ScrollingExposureHead& head);

  std::vector<ScrollingExposureHead*> Heads();
  // The current events; valid until the next Reset or ResetEvents.
  platform::Event& WaitForAllPosEvent();
  platform::Event& ErrorEvent();

 protected:
  // The first head of round confirms that it has woken; the second waits for it. A seam:
  // a test leaves the confirmation out.
  virtual void ConfirmWakeUp(uint64_t round);

 private:
  void ReadSettings();
  // Meets the partner; the second runs judgeBoth inside the round. Throws for the first
  // as the header says (1327, 1303), for the second 1327 when the round failed.
  PairRendezvous::Outcome WaitForRendezvous(ScrollingExposureHead& head, const std::function<void()>& judgeBoth);
  // The second's wait for the first's confirmation of round.
  void WaitForWakeUp(ScrollingExposureHead& head, uint64_t round);
  void JudgeBoth(ScrollingExposureHead& head);
  void NextStrips(ScrollingExposureHead& first, ScrollingExposureHead& second);
  void EqualTurns(ScrollingExposureHead& first, ScrollingExposureHead& second);
  void FirstBlindStrips(ScrollingExposureHead& first, ScrollingExposureHead& second);
  [[noreturn]] void ThrowPartnerFailed(ScrollingExposureHead& head, const char* where);

  const MachinePort<ExposureStatusLog> statusLog_;
  std::mutex mutex_;
  std::vector<ScrollingExposureHead*> heads_;
  std::shared_ptr<platform::Event> hWaitForAllPos_;
  std::shared_ptr<platform::Event> hErrorEvent_;
  std::atomic<bool> bothFinished_{false};
  std::atomic<bool> errorFlag_{false};
  std::atomic<uint32_t> rendezvousTimeout_{kLeastRendezvousTimeoutMs};
  PairRendezvous rendezvous_{kLeastRendezvousTimeoutMs};
  std::shared_ptr<platform::Event> wakeUpConfirm_;
  std::atomic<uint64_t> confirmedRound_{0};
};
