#include "heads/judges/ImageJudge.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "heads/LightSource.h"
#include "heads/ScrollingExposureHead.h"
#include "heads/StripSlotRing.h"
#include "platform/Clock.h"
#include "platform/Deadline.h"
#include "platform/LastError.h"
#include "platform/StringFormat.h"
#include "platform/Waitable.h"

namespace {

int32_t Whole(double value) {
  if (!std::isfinite(value) || value >= 2147483648.0 || value <= -2147483649.0) return 0;
  return static_cast<int32_t>(value);
}

const char* HeadWord(const ScrollingExposureHead& h) { return h.GetHead() == 1 ? "SecondHead" : "FirstHead"; }

double Middle(const ExposureStrip& s) { return (s.GetMinYPos() + s.GetMaxYPos()) / 2.0; }

// Each DataStrip's stepping range widened by the speed-up distance, and a jump DataStrip
// wherever two DataStrips leave a Y gap wider than a line.
void PrepareSpeedUpAndGaps(ScrollingExposureHead& h, int32_t index) {
  ExposureStrip& c = h.Slots().Slot(index);
  if (c.GetCount() == 0) return;
  if (!StripSlotRing::IsBlindSlot(index) && c.judgeMode != 2) {
    c.StartIteration();
    while (DataStrip* d = c.GetNext()) h.AdjustSteppingRange(*d, index);
  }
  c.StartIteration();
  DataStrip* prev = c.GetNext();
  while (DataStrip* d = c.GetNext()) {
    const double gapStart = prev->stepEndY;
    const double gapEnd = d->stepStartY;
    if (gapEnd - gapStart > c.linePitch && c.linePitch > 0.0) {
      h.AddPositionDataStrip(index, Whole(gapStart), Whole(gapEnd), true);
      c.GetNext();       // the jump DataStrip
      d = c.GetNext();   // d again
      if (d == nullptr) break;
    }
    prev = d;
  }
}

// The consumer holding the job's last DataStrip becomes the head's last move.
void PrepareEndOfJob(ScrollingExposureHead& h, ExposureStrip& c, const ExposureStrip& p) {
  EXPOSUREJOBSTRUCT& job = h.Job();
  const RECT area = h.GetDrivingArea();
  const bool hasEndX = job.endPositionX != EXPOSUREJOBSTRUCT::kNoEndPosition;
  const bool hasEndY = job.endPositionY != EXPOSUREJOBSTRUCT::kNoEndPosition;
  c.xPos = p.xPos;
  c.linePitch = p.linePitch;
  const double from = p.direction == ExposureStrip::kBackward ? p.GetMinYPos() : p.GetMaxYPos();
  const double to = hasEndY ? double(job.endPositionY) : from;
  c.nextXPos = hasEndX ? double(job.endPositionX) : c.xPos;
  c.judgeXPos = h.GetHead() == 1 ? area.top : area.bottom;
  if (job.isSbx == EXPOSUREJOBSTRUCT::kFileKindSbx) {
    if (hasEndX) c.xPos = c.nextXPos = job.endPositionX;
    if (hasEndY) c.judgeXPos = job.endPositionY;
  }
  if (DataStrip* first = c.GetFirst()) {
    first->stepStartY = std::min(from, to);
    first->stepEndY = std::max(from, to);
  }
  c.positionType = ExposureStrip::LASTSTEP;
  if (!hasEndY)
    c.direction = p.direction == ExposureStrip::kForward ? ExposureStrip::kBackward : ExposureStrip::kForward;
  else
    c.direction = to > from ? ExposureStrip::kForward : ExposureStrip::kBackward;
}

// The turn between the released strip p and the consumer c is placed inside one of them.
void WidenTurn(ScrollingExposureHead& h, int32_t pi, int32_t ci) {
  ExposureStrip& p = h.Slots().Slot(pi);
  ExposureStrip& c = h.Slots().Slot(ci);
  const int32_t pb = Whole(p.GetMinYPos()), pt = Whole(p.GetMaxYPos());
  const int32_t cb = Whole(c.GetMinYPos()), ct = Whole(c.GetMaxYPos());
  const bool pf = p.direction == ExposureStrip::kForward;
  const bool cf = c.direction == ExposureStrip::kForward;
  if (pf && cf) {
    if (cb > pt) h.ExpandExpStrip(pi, pb, cb);
  } else if (pf && !cf) {
    if (ct > pt) h.ExpandExpStrip(pi, pb, ct);
    else if (ct < pt) h.ExpandExpStrip(ci, cb, pt);
  } else if (!pf && !cf) {
    if (pb > ct) h.ExpandExpStrip(pi, ct, pt);
  } else {
    if (cb < pb) h.ExpandExpStrip(pi, cb, pt);
    else if (cb > pb) h.ExpandExpStrip(ci, pb, ct);
  }
}

// A blind strip in slot 5 from where the head stands to the start of its FIRST position strip.
void BuildLeadIn(ScrollingExposureHead& h) {
  const ExposureStrip& p = h.Slots().Position();
  const double start = p.direction == ExposureStrip::kBackward ? p.GetMaxYPos() : p.GetMinYPos();
  const int32_t y = h.currentPosition.y;
  const int32_t s = Whole(start);
  h.BuildBlindStrip(h.currentPosition.x, std::min(y, s), std::max(y, s), p.linePitch, 5);
  ExposureStrip& lead = h.Slots().LeadIn();
  lead.judgeState = 3;
  lead.positionType = ExposureStrip::FIRSTSTEP;
  lead.direction = lead.GetMinYPos() < start ? ExposureStrip::kForward : ExposureStrip::kBackward;
  lead.nextXPos = p.xPos;
  lead.judgeXPos = Middle(p);
}

}  // namespace

ImageJudge::ImageJudge(MachinePort<ExposureStatusLog> statusLog)
    : statusLog_(statusLog),
      hWaitForAllPos_(std::make_shared<platform::Event>(platform::Event::Reset::Auto)),
      hErrorEvent_(std::make_shared<platform::Event>(platform::Event::Reset::Auto)),
      wakeUpConfirm_(std::make_shared<platform::Event>(platform::Event::Reset::Auto)) {
  ReadSettings();
}

void ImageJudge::ReadSettings() {
  const std::string key = std::string(kRegistryRootKey) + "Heads\\";
  RegistryAccess r;
  uint32_t value = kDefaultRendezvousTimeoutMs;
  if (!r.ReadDwordBounded(key, "RendezvousTimeout[ms]", value, 30000, 6000000)) {
    value = kDefaultRendezvousTimeoutMs;
    r.WriteDword(key, "RendezvousTimeout[ms]", value);
    Error(1302, key + "RendezvousTimeout[ms", Error::INFO);
  }
  SetRendezvousTimeout(value <= kDefaultRendezvousTimeoutMs ? kLeastRendezvousTimeoutMs : value);
}

void ImageJudge::SetRendezvousTimeout(uint32_t ms) {
  rendezvousTimeout_ = ms;
  rendezvous_.SetBound(ms);
}

void ImageJudge::RegisterMovingObject(ScrollingExposureHead& head) {
  std::lock_guard lock(mutex_);
  if (std::find(heads_.begin(), heads_.end(), &head) != heads_.end())
    throw Error(1300, "ImageJudge::RegisterMovingObject", Error::WARNING);
  heads_.push_back(&head);
  Error(1311, head.GetHead() == 1 ? "ImageJudge::RegisterMovingObject: Second Head"
                                  : "ImageJudge::RegisterMovingObject: First Head",
        Error::INFO);
  head.Slots().ResetIndices();
}

void ImageJudge::UnregisterMovingObject(ScrollingExposureHead& head) {
  std::lock_guard lock(mutex_);
  heads_.erase(std::remove(heads_.begin(), heads_.end(), &head), heads_.end());
}

void ImageJudge::Reset() {
  Error(1317, "-", Error::INFO);
  std::lock_guard lock(mutex_);
  hWaitForAllPos_ = std::make_shared<platform::Event>(platform::Event::Reset::Auto);
  hErrorEvent_ = std::make_shared<platform::Event>(platform::Event::Reset::Auto);
  wakeUpConfirm_ = std::make_shared<platform::Event>(platform::Event::Reset::Auto);
  rendezvous_.Reset();
  errorFlag_ = false;
  heads_.clear();
}

void ImageJudge::ResetEvents() {
  std::lock_guard lock(mutex_);
  hWaitForAllPos_ = std::make_shared<platform::Event>(platform::Event::Reset::Auto);
  hErrorEvent_ = std::make_shared<platform::Event>(platform::Event::Reset::Auto);
  wakeUpConfirm_ = std::make_shared<platform::Event>(platform::Event::Reset::Auto);
  rendezvous_.Reset();
  errorFlag_ = false;
}

void ImageJudge::SignalHead(bool error) {
  std::lock_guard lock(mutex_);
  (error ? hErrorEvent_ : hWaitForAllPos_)->Set();
}

std::vector<ScrollingExposureHead*> ImageJudge::Heads() {
  std::lock_guard lock(mutex_);
  return heads_;
}

platform::Event& ImageJudge::WaitForAllPosEvent() {
  std::lock_guard lock(mutex_);
  return *hWaitForAllPos_;
}

platform::Event& ImageJudge::ErrorEvent() {
  std::lock_guard lock(mutex_);
  return *hErrorEvent_;
}

void ImageJudge::DumpStrips(ScrollingExposureHead& h) {
  const std::string word = HeadWord(h);
  StripSlotRing& ring = h.Slots();
  const std::pair<const char*, int32_t> strips[3] = {{"DataStrip", ring.DataIndex()},
                                                     {"ConsumerStrip", ring.ConsumerIndex()},
                                                     {"PositionStrip", ring.PositionIndex()}};
  for (const auto& [name, index] : strips) {
    if (index < 0 || index >= StripSlotRing::kSlots) continue;
    ring.Slot(index).TraceError(word + ": Adding actual \"" + name + "\" to log-file.", true, true);
  }
}

int32_t ImageJudge::FindFreeBlindStrip(ScrollingExposureHead& h) {
  if (const int32_t free = h.Slots().FindFreeBlindSlot(); free >= 0) return free;
  for (ScrollingExposureHead* head : Heads()) DumpStrips(*head);
  if (Heads().empty()) DumpStrips(h);
  const int32_t x = Whole(h.Slots().Data().xPos);
  throw Error(1316, h.GetJobID(), platform::StringPrintf("No free Blindstrip for %s, X-Pos: %d", HeadWord(h), x),
              Error::FATAL);
}

bool ImageJudge::CheckMove(ScrollingExposureHead& h, bool manualDrive) {
  if (manualDrive)
    throw Error(10000, h.GetJobID(),
                "ImageJudge::CheckMove(ScrollingExposureHead& h, bool manualDrive) with parameter manualDrive=true",
                Error::FATAL);
  if (!h.Slots().DataIndexIsDataSlot())
    throw Error(1315, h.GetJobID(),
                platform::StringPrintf("Head: %s, Index: actDataStripIndex=%d", HeadWord(h), h.Slots().DataIndex()),
                Error::FATAL);
  const RECT area = h.GetDrivingArea();
  {
    const ExposureStrip& d = h.Slots().Data();
    if (d.GetCount() > 0 && !d.HasLastStrip() && (d.GetMinYPos() < area.bottom || d.GetMaxYPos() > area.top))
      throw Error(1326, h.GetJobID(),
                  platform::StringPrintf("%s, XPos: %.02f, MinYPos:%.02f, MaxYPos: %.02f", HeadWord(h), d.xPos,
                                         d.GetMinYPos(), d.GetMaxYPos()),
                  Error::FATAL);
  }
  EXPOSUREJOBSTRUCT& job = h.Job();

  // 1. The consumer judged last time is the strip to release now.
  h.Slots().PromoteJudgedConsumer();
  h.Slots().TakeDataAsConsumer();

  // 2. The start of a scroll: the focus must be fixed over free plate.
  {
    ExposureStrip& c = h.Slots().Consumer();
    if ((c.positionType & ExposureStrip::FIRST) != 0 && !c.HasLastStrip()) {
      const int32_t typing = job.allocation.typing;
      c.direction = typing == 1   ? ExposureStrip::kForward
                    : typing == 2 ? ExposureStrip::kBackward
                                  : h.Settings().GetStartScrolldirection();
      const int32_t x = Whole(c.xPos);
      const int32_t fix = static_cast<int32_t>(h.Settings().GetMinDistanceToFix());
      int32_t lo = Whole(c.GetMinYPos());
      int32_t hi = lo + fix;
      if (h.CheckSpecialArea(x, lo, hi)) {
        lo = Whole(c.GetMaxYPos()) - fix;
        hi = Whole(c.GetMaxYPos());
        if (!h.CheckSpecialArea(x, lo, hi)) {
          c.direction = ExposureStrip::kBackward;
        } else {
          int32_t fx = x;
          int32_t yMin = area.bottom;
          int32_t yMax = area.top;
          if (h.LookForNonSpecialArea(fx, yMin, yMax)) {
            const int32_t blind = FindFreeBlindStrip(h);
            h.BuildBlindStrip(fx, yMin, yMax, c.linePitch, blind);
            ExposureStrip& b = h.Slots().Slot(blind);
            b.positionType = ExposureStrip::FIRST;
            b.direction = ExposureStrip::kBackward;
            b.judgeMode = 2;
            c.direction = ExposureStrip::kForward;
            c.positionType = c.positionType == ExposureStrip::FIRSTLAST ? ExposureStrip::LAST : ExposureStrip::MIDDLE;
            c.judgeState = 0;
            h.Slots().SetConsumer(blind);
          }
        }
      }
    }
  }

  ExposureStrip& c = h.Slots().Consumer();
  ExposureStrip& p = h.Slots().Position();
  // 3. Prepare the consumer.
  if (c.HasLastStrip())
    PrepareEndOfJob(h, c, p);
  else
    PrepareSpeedUpAndGaps(h, h.Slots().ConsumerIndex());

  // 4. Direction from the strip before it.
  if (c.direction == 0) {
    if (p.direction == ExposureStrip::kForward)
      c.direction = c.GetMinYPos() >= p.GetMaxYPos() ? ExposureStrip::kForward : ExposureStrip::kBackward;
    else if (p.direction == ExposureStrip::kBackward)
      c.direction = c.GetMaxYPos() <= p.GetMinYPos() ? ExposureStrip::kBackward : ExposureStrip::kForward;
    else
      c.direction = ExposureStrip::kForward;
  }

  // 5. The job ends with the released strip that holds the last DataStrip.
  const bool finished = p.HasLastStrip();
  bothFinished_ = finished;

  // 6. Release the strip before the consumer, with the move to the consumer.
  if (p.judgeState == 2) {
    if (p.GetCount() > 0 && !p.HasLastStrip() && !c.HasLastStrip() && job.isSbx != EXPOSUREJOBSTRUCT::kFileKindSbx)
      WidenTurn(h, h.Slots().PositionIndex(), h.Slots().ConsumerIndex());
    if ((p.positionType & ExposureStrip::LASTSTEP) == 0) {
      p.nextXPos = std::min(c.xPos, double(area.right));
      p.judgeXPos = Middle(c);
    }
    h.SetFocusFixSignals();
    h.SetLaserFlags();
    h.Slots().ReleasePosition();
  }

  // 7. Waits of the consumer.
  c.waitAfterXStep = 0;
  c.waitAfterExpose = 0;
  if ((c.positionType & (ExposureStrip::FIRSTSTEP | ExposureStrip::LASTSTEP)) == 0) {
    const auto& waits = h.GetStepWaits();
    const int32_t step = c.xPos == p.xPos ? waits[2] : waits[1];
    c.waitAfterXStep = std::max(c.waitAfterXStep, step);
    c.waitAfterExpose = waits[4];
  }

  // 8. The lead-in before the first strip of the job: from where the head stands.
  if ((p.positionType & ExposureStrip::FIRST) != 0 && p.judgeState == 3) BuildLeadIn(h);

  // 9. The consumer is judged; the next DataStrips go to a free data slot.
  h.Slots().FinishConsumer();
  return !finished;
}

// ---- two heads in the same pass ---------------------------------------------------------------

namespace {

const char* HeadShort(const ScrollingExposureHead& h) { return h.GetHead() == 1 ? "Second" : "First"; }

struct YRange {
  int32_t lo, hi;
};

YRange RangeOf(const ExposureStrip& s) { return {Whole(s.GetMinYPos()), Whole(s.GetMaxYPos())}; }

YRange Clamped(YRange r, const RECT& area) {
  r.lo = std::clamp(r.lo, area.bottom, area.top);
  r.hi = std::clamp(r.hi, area.bottom, area.top);
  return r;
}

// The first head's height: the least distance between the two heads' positions in Y.
int32_t HeadHeight(const ScrollingExposureHead& first) {
  const RECT size = first.GetHeadSizeRect();
  return std::abs(size.top) + std::abs(size.bottom);
}

// The strip in slot index widened to r (clamped to the head's Y driving area); only ever grows.
void WidenTo(ScrollingExposureHead& h, int32_t index, YRange r) {
  r = Clamped(r, h.GetDrivingArea());
  const YRange now = RangeOf(h.Slots().Slot(index));
  if (r.lo < now.lo || r.hi > now.hi) h.ExpandExpStrip(index, std::min(r.lo, now.lo), std::max(r.hi, now.hi));
}

// The second head's strip ib keeps at least one head height above the first head's ia,
// at its start and at its end.
void KeepSpacing(ScrollingExposureHead& a, int32_t ia, ScrollingExposureHead& b, int32_t ib) {
  const int32_t height = HeadHeight(a);
  const YRange ra = RangeOf(a.Slots().Slot(ia));
  const YRange rb = RangeOf(b.Slots().Slot(ib));
  if (rb.lo < ra.lo + height) WidenTo(a, ia, {rb.lo - height, ra.hi});
  const YRange ra2 = RangeOf(a.Slots().Slot(ia));
  if (rb.hi < ra2.hi + height) WidenTo(b, ib, {rb.lo, ra2.hi + height});
}

// Driving time of a strip over its whole Y range, in milliseconds (fractions kept).
double DrivingTimeMs(ScrollingExposureHead& h, int32_t index) {
  ExposureStrip& s = h.Slots().Slot(index);
  const YRange r = RangeOf(s);
  const int32_t v = s.GetSpeed(r.lo, r.hi);
  if (v <= 0 || r.hi <= r.lo) return 0.0;
  return double(r.hi - r.lo) * 1000.0 / v;
}

}  // namespace

void ImageJudge::ConfirmWakeUp(uint64_t round) {
  uint64_t seen = confirmedRound_.load();
  while (seen < round && !confirmedRound_.compare_exchange_weak(seen, round)) {
  }
  std::shared_ptr<platform::Event> confirm;
  {
    std::lock_guard lock(mutex_);
    confirm = wakeUpConfirm_;
  }
  confirm->Set();
}

void ImageJudge::ThrowPartnerFailed(ScrollingExposureHead& h, const char* where) {
  errorFlag_ = false;
  Error(2029, std::string("'LogExposureStatus' called after error in function '") + where + "'.", Error::DEBUG);
  if (ExposureStatusLog* machine = statusLog_.Get(); machine != nullptr) machine->LogExposureStatus();
  throw Error(1327, h.GetJobID(), HeadWord(h), Error::INFO);
}

PairRendezvous::Outcome ImageJudge::WaitForRendezvous(ScrollingExposureHead& h,
                                                      const std::function<void()>& judgeBoth) {
  std::shared_ptr<platform::Event> error;
  {
    std::lock_guard lock(mutex_);
    error = hErrorEvent_;
  }
  platform::SetLastError(0);
  const PairRendezvous::Outcome o = rendezvous_.Arrive(judgeBoth, error.get());
  if (o.result == PairRendezvous::Result::Met) return o;
  errorFlag_ = true;
  const bool first = o.role == PairRendezvous::Role::First;
  if (o.result == PairRendezvous::Result::Timeout) {
    Error(2029, "'LogExposureStatus' called after timeout in function 'ImageJudge::WaitForRendezvous'.", Error::DEBUG);
    if (ExposureStatusLog* machine = statusLog_.Get(); machine != nullptr) machine->LogExposureStatus();
    throw Error(1303, h.GetJobID(),
                platform::StringPrintf("\"ImageJudge\" Timeout waiting for Rendezvous %sHead: %d:%d", HeadShort(h),
                                       h.lastPosition.x, h.lastPosition.y),
                Error::FATAL);
  }
  if (first && o.result == PairRendezvous::Result::Failed && platform::GetLastError() != 0) {
    // The wait itself failed (not the partner).
    throw Error(1303, h.GetJobID(),
                platform::StringPrintf("%s: %d:%d", HeadShort(h), h.lastPosition.x, h.lastPosition.y), Error::FATAL,
                platform::GetLastError());
  }
  // The error event, or a round that failed under the partner.
  ThrowPartnerFailed(h, "ImageJudge::WaitForRendezvous");
}

void ImageJudge::WaitForWakeUp(ScrollingExposureHead& h, uint64_t round) {
  std::shared_ptr<platform::Event> confirm;
  std::shared_ptr<platform::Event> error;
  {
    std::lock_guard lock(mutex_);
    confirm = wakeUpConfirm_;
    error = hErrorEvent_;
  }
  const platform::Deadline deadline(rendezvousTimeout_.load());
  while (confirmedRound_.load() < round) {
    const platform::WaitResult r = platform::WaitAny({confirm.get(), error.get()}, deadline.RemainingMs(), true);
    if (r.status == platform::WaitStatus::Alerted) continue;
    if (r.status == platform::WaitStatus::Object && r.index == 0) continue;
    if (r.status == platform::WaitStatus::Object) {
      errorFlag_ = true;
      ThrowPartnerFailed(h, "ImageJudge::CheckMoveConnected");
    }
    // A late confirmation would satisfy the next round's wait and run the pair out of
    // step: both jobs end.
    errorFlag_ = true;
    error->Set();
    throw Error(1303, h.GetJobID(),
                "ImageJudge::CheckMoveConnected: Timeout waiting for head to confirm \"Wake-Up\" signal.",
                Error::FATAL);
  }
}

bool ImageJudge::CheckMoveConnected(ScrollingExposureHead& h, bool manualDrive) {
  if (manualDrive) {
    errorFlag_ = true;
    throw Error(10000, h.GetJobID(),
                "ImageJudge::CheckMove(ScrollingExposureHead& h, bool manualDrive) with parameter manualDrive=true",
                Error::FATAL);
  }
  if (!h.Slots().DataIndexIsDataSlot()) {
    errorFlag_ = true;
    throw Error(1315, h.GetJobID(),
                platform::StringPrintf("Head: %s, Index: actDataStripIndex=%d", HeadWord(h), h.Slots().DataIndex()),
                Error::FATAL);
  }
  {
    const RECT area = h.GetDrivingArea();
    const ExposureStrip& d = h.Slots().Data();
    if (d.GetCount() > 0 && (d.GetMinYPos() < area.bottom || d.GetMaxYPos() > area.top)) {
      errorFlag_ = true;
      throw Error(1326, h.GetJobID(),
                  platform::StringPrintf("%s, XPos: %d, MinYPos:%d, MaxYPos: %d", HeadWord(h), Whole(d.xPos),
                                         Whole(d.GetMinYPos()), Whole(d.GetMaxYPos())),
                  Error::FATAL);
    }
  }

  const int64_t arrived = platform::GetClock().NowMs();
  const PairRendezvous::Outcome o = WaitForRendezvous(h, [&] { JudgeBoth(h); });
  if (o.role == PairRendezvous::Role::First) {
    const int64_t waited = platform::GetClock().NowMs() - arrived;
    if (waited > kLongWaitMs)
      Error(2029, platform::StringPrintf("\"ImageJudge::WaitForRendezvous\" Dauer: %i", static_cast<int>(waited)),
            Error::DEBUG);
    ConfirmWakeUp(o.generation);
  } else {
    WaitForWakeUp(h, o.generation);
  }

  // Each head finishes its own slots.
  const bool finished = bothFinished_.load();
  ExposureStrip& c = h.Slots().Consumer();
  ExposureStrip& p = h.Slots().Position();
  h.Slots().FinishConsumer();
  if ((p.positionType & ExposureStrip::LASTSTEP) == 0 && p.judgeState != 3) {
    p.nextXPos = std::min(c.xPos, double(h.GetDrivingArea().right));
    p.judgeXPos = Middle(c);
  }
  return !finished;
}

void ImageJudge::JudgeBoth(ScrollingExposureHead& h) {
  const std::vector<ScrollingExposureHead*> heads = Heads();
  if (heads.size() > 2) {
    errorFlag_ = true;
    throw Error(10000, h.GetJobID(), "More than 2 synchronised heads.", Error::FATAL);
  }
  ScrollingExposureHead* partner = nullptr;
  for (ScrollingExposureHead* other : heads)
    if (other != &h) partner = other;
  if (partner == nullptr || std::find(heads.begin(), heads.end(), &h) == heads.end()) {
    errorFlag_ = true;
    throw Error(10000, h.GetJobID(), "ImageJudge::CheckMoveConnected", Error::FATAL);
  }
  ScrollingExposureHead& a = h.GetHead() <= partner->GetHead() ? h : *partner;  // the lower head
  ScrollingExposureHead& b = &a == &h ? *partner : h;
  for (ScrollingExposureHead* x : {&a, &b})
    x->Slots().PromoteJudgedConsumer();

  NextStrips(a, b);
  ExposureStrip& pa = a.Slots().Position();
  ExposureStrip& pb = b.Slots().Position();
  const bool finished = pa.HasLastStrip() && pb.HasLastStrip();
  bothFinished_ = finished;

  ExposureStrip& ca = a.Slots().Consumer();
  ExposureStrip& cb = b.Slots().Consumer();
  if (!finished) {
    if (ca.HasLastStrip() && cb.HasLastStrip()) {
      PrepareEndOfJob(a, ca, pa);
      PrepareEndOfJob(b, cb, pb);
    } else {
      PrepareSpeedUpAndGaps(a, a.Slots().ConsumerIndex());
      PrepareSpeedUpAndGaps(b, b.Slots().ConsumerIndex());
      MakeEqualConsumerStrip(a, b);
      FirstBlindStrips(a, b);
      // Both heads scroll in step: the second takes the first's direction.
      ExposureStrip& fa = a.Slots().Consumer();
      if (fa.direction == 0)
        fa.direction = pa.direction == ExposureStrip::kForward ? ExposureStrip::kBackward : ExposureStrip::kForward;
      b.Slots().Consumer().direction = fa.direction;
    }
    for (ScrollingExposureHead* x : {&a, &b}) {
      ExposureStrip& c = x->Slots().Consumer();
      c.waitAfterXStep = x->GetStepWaits()[1];
      c.waitAfterExpose = x->GetStepWaits()[4];
    }
  }

  if (pa.judgeState == 2 && pb.judgeState == 2) {
    ExposureStrip& na = a.Slots().Consumer();
    ExposureStrip& nb = b.Slots().Consumer();
    if (!finished && !na.HasLastStrip() && !nb.HasLastStrip()) EqualTurns(a, b);
    const double maxX = std::min(a.GetDrivingArea().right, b.GetDrivingArea().right);
    for (ScrollingExposureHead* x : {&a, &b}) {
      ExposureStrip& p = x->Slots().Position();
      const ExposureStrip& c = x->Slots().Consumer();
      if ((p.positionType & ExposureStrip::LASTSTEP) == 0) {
        p.nextXPos = std::min(c.xPos, maxX);
        p.judgeXPos = std::round(Middle(c));
      }
    }
    for (ScrollingExposureHead* x : {&a, &b}) {
      x->SetFocusFixSignals();
      x->SetLaserFlags();
      x->Slots().ReleasePosition();
    }
    if ((pa.positionType & ExposureStrip::FIRST) != 0 && (pb.positionType & ExposureStrip::FIRST) != 0) {
      BuildLeadIn(a);
      BuildLeadIn(b);
    }
  }
}

void ImageJudge::NextStrips(ScrollingExposureHead& a, ScrollingExposureHead& b) {
  ExposureStrip& da = a.Slots().Data();
  ExposureStrip& db = b.Slots().Data();
  auto bothExpose = [&] {
    a.Slots().TakeDataAsConsumer();
    b.Slots().TakeDataAsConsumer();
  };
  const bool lastA = da.HasLastStrip();
  const bool lastB = db.HasLastStrip();
  const bool emptyA = da.GetCount() == 0;
  const bool emptyB = db.GetCount() == 0;
  if (lastA || lastB) {
    if (lastA && lastB)
      bothExpose();
    else if (lastA)
      BuildWaitingStrip(a, b);
    else
      BuildWaitingStrip(b, a);
  } else if ((emptyA && emptyB) || (!emptyA && !emptyB && da.xPos == db.xPos)) {
    bothExpose();
  } else if (emptyA || (!emptyB && da.xPos > db.xPos)) {
    BuildWaitingStrip(a, b);
  } else {
    BuildWaitingStrip(b, a);
  }
}

void ImageJudge::BuildWaitingStrip(ScrollingExposureHead& w, ScrollingExposureHead& p) {
  ExposureStrip& dp = p.Slots().Data();
  ExposureStrip& prev = w.Slots().Position();
  ExposureStrip& dw = w.Slots().Data();
  YRange r{};
  if (prev.judgeState == 2 && prev.GetCount() > 0) {
    const int32_t end = prev.direction == ExposureStrip::kBackward ? Whole(prev.GetMinYPos()) : Whole(prev.GetMaxYPos());
    r = prev.direction == ExposureStrip::kBackward ? YRange{end, end + 1} : YRange{end - 1, end};
  } else if ((dw.judgeState == 0 && dw.HasLastStrip()) || dw.GetCount() == 0) {
    // Nothing of its own to stand on: beside the partner, a head height away, the first
    // head below and the second above.
    const RECT sw = w.GetHeadSizeRect();
    const RECT sp = p.GetHeadSizeRect();
    const YRange rp = RangeOf(dp);
    if (w.GetHead() == 1) {
      const int32_t shift = std::abs(sw.bottom) + std::abs(sp.top);
      r = {rp.lo + shift, rp.hi + shift};
    } else {
      const int32_t shift = std::abs(sw.top) + std::abs(sp.bottom);
      r = {rp.lo - shift, rp.hi - shift};
    }
  } else {
    r = RangeOf(dw);
  }
  r = Clamped(r, w.GetDrivingArea());
  if (r.hi <= r.lo) r.hi = r.lo + 1;
  const int32_t slot = FindFreeBlindStrip(w);
  w.BuildBlindStrip(Whole(dp.xPos), r.lo, r.hi, dp.linePitch > 0 ? dp.linePitch : prev.linePitch, slot);
  ExposureStrip& blind = w.Slots().Slot(slot);
  blind.judgeMode = 2;
  blind.positionType = dp.positionType;
  if (prev.positionType == ExposureStrip::LAST) prev.positionType = ExposureStrip::MIDDLE;
  w.Slots().SetConsumer(slot);
  p.Slots().TakeDataAsConsumer();
}

void ImageJudge::MakeEqualConsumerStrip(ScrollingExposureHead& a, ScrollingExposureHead& b) {
  const int32_t ia = a.Slots().ConsumerIndex();
  const int32_t ib = b.Slots().ConsumerIndex();
  if (a.Slots().Slot(ia).judgeState == 0 || b.Slots().Slot(ib).judgeState == 0) {
    Error(2029, "Invalid parameter for \"ImageJudge::MakeEqualConsumerStrip\". At least one consumer strip is empty.",
          Error::WARNING);
    return;
  }
  const double ta = DrivingTimeMs(a, ia);
  const double tb = DrivingTimeMs(b, ib);
  // The shorter one is lengthened (the second head's when both take as long).
  ScrollingExposureHead& s = ta < tb ? a : b;
  const int32_t is = &s == &a ? ia : ib;
  const double longer = std::max(ta, tb);
  ExposureStrip& c = s.Slots().Slot(is);
  const YRange cr = RangeOf(c);
  const int32_t speed = c.GetSpeed(cr.lo, cr.hi);
  // The length that takes the partner's time at this strip's own speed.
  const int64_t wanted = speed > 0 ? static_cast<int64_t>(longer * speed / 1000.0) : int64_t{cr.hi} - cr.lo;
  const int32_t length = static_cast<int32_t>(std::clamp<int64_t>(wanted, int64_t{cr.hi} - cr.lo, INT32_MAX / 2));
  if (length > cr.hi - cr.lo) {
    YRange r{cr.lo, cr.lo + length};
    const ExposureStrip& p = s.Slots().Position();
    if (a.Slots().Position().judgeState == 2 && b.Slots().Position().judgeState == 2 &&
        p.GetCount() > 0) {
      const YRange pr = RangeOf(p);
      const bool below = cr.lo < pr.lo;
      const bool above = cr.hi > pr.hi;
      if (p.direction == ExposureStrip::kBackward) {
        r.lo = below ? cr.lo : std::max(cr.hi - length, pr.lo);
        r.hi = r.lo + length;
      } else {
        r.hi = above ? cr.hi : std::min(cr.lo + length, pr.hi);
        r.lo = r.hi - length;
      }
      // Never shorter than the strip itself.
      r.lo = std::min(r.lo, cr.lo);
      r.hi = std::max(r.hi, cr.hi);
    }
    WidenTo(s, is, r);
  }
  KeepSpacing(a, ia, b, ib);
}

void ImageJudge::EqualTurns(ScrollingExposureHead& a, ScrollingExposureHead& b) {
  struct Turn {
    int32_t other;
    int32_t distance;
    bool up;  // the strip grows upwards
  };
  // Position strips: towards the turn to the consumer.
  auto positionTurn = [](ScrollingExposureHead& h) {
    const ExposureStrip& p = h.Slots().Position();
    const ExposureStrip& c = h.Slots().Consumer();
    const YRange pr = RangeOf(p);
    const YRange cr = RangeOf(c);
    if (p.direction == ExposureStrip::kBackward) {
      const int32_t start = c.direction == ExposureStrip::kForward ? cr.lo : cr.hi;
      const int32_t turn = std::min(pr.lo, start);
      return Turn{pr.hi, pr.hi - turn, false};
    }
    const int32_t start = c.direction == ExposureStrip::kBackward ? cr.hi : cr.lo;
    const int32_t turn = std::max(pr.hi, start);
    return Turn{pr.lo, turn - pr.lo, true};
  };
  // Consumers: their start back towards the end of the position strip.
  auto consumerTurn = [](ScrollingExposureHead& h) {
    const ExposureStrip& p = h.Slots().Position();
    const ExposureStrip& c = h.Slots().Consumer();
    const YRange pr = RangeOf(p);
    const YRange cr = RangeOf(c);
    const int32_t end = p.direction == ExposureStrip::kBackward ? pr.lo : pr.hi;
    if (c.direction == ExposureStrip::kBackward) {
      const int32_t turn = std::max(cr.hi, end);
      return Turn{cr.lo, turn - cr.lo, true};
    }
    const int32_t turn = std::min(cr.lo, end);
    return Turn{cr.hi, cr.hi - turn, false};
  };
  auto apply = [&](bool positions) {
    const int32_t ia = positions ? a.Slots().PositionIndex() : a.Slots().ConsumerIndex();
    const int32_t ib = positions ? b.Slots().PositionIndex() : b.Slots().ConsumerIndex();
    if (a.Slots().Slot(ia).GetCount() == 0 || b.Slots().Slot(ib).GetCount() == 0) return;
    const Turn ta = positions ? positionTurn(a) : consumerTurn(a);
    const Turn tb = positions ? positionTurn(b) : consumerTurn(b);
    const int32_t d = std::max(ta.distance, tb.distance);
    WidenTo(a, ia, ta.up ? YRange{ta.other, ta.other + d} : YRange{ta.other - d, ta.other});
    WidenTo(b, ib, tb.up ? YRange{tb.other, tb.other + d} : YRange{tb.other - d, tb.other});
    KeepSpacing(a, ia, b, ib);
  };
  apply(true);
  apply(false);
}

void ImageJudge::FirstBlindStrips(ScrollingExposureHead& a, ScrollingExposureHead& b) {
  const int32_t ia = a.Slots().ConsumerIndex();
  const int32_t ib = b.Slots().ConsumerIndex();
  ExposureStrip& ca = a.Slots().Slot(ia);
  ExposureStrip& cb = b.Slots().Slot(ib);
  if ((ca.positionType & ExposureStrip::FIRST) == 0 && (cb.positionType & ExposureStrip::FIRST) == 0) return;
  auto freeAt = [](ScrollingExposureHead& h, const ExposureStrip& c, bool top) {
    const int32_t fix = static_cast<int32_t>(h.Settings().GetMinDistanceToFix());
    const YRange r = RangeOf(c);
    int32_t lo = top ? r.hi - fix : r.lo;
    int32_t hi = top ? r.hi : r.lo + fix;
    return !h.CheckSpecialArea(Whole(c.xPos), lo, hi);
  };
  if (freeAt(a, ca, false) && freeAt(b, cb, false)) return;
  if (freeAt(a, ca, true) && freeAt(b, cb, true)) {
    ca.direction = ExposureStrip::kBackward;
    cb.direction = ExposureStrip::kBackward;
    return;
  }
  const RECT areaA = a.GetDrivingArea();
  const RECT areaB = b.GetDrivingArea();
  const int32_t height = HeadHeight(a);
  const int32_t apart = std::max(height, std::abs(areaA.top - areaB.top));
  int32_t x = -(1 << 30);
  bool found = false;
  YRange ra{}, rb{};
  // Each round starts at the larger X of the last; LookForNonSpecialArea never goes back,
  // and fails once X passes the heads' focus measuring area, so the walk ends.
  for (int round = 0; round < 100000 && !found; ++round) {
    int32_t xa = x;
    ra = {areaA.bottom, areaA.top};
    if (!a.LookForNonSpecialArea(xa, ra.lo, ra.hi)) break;
    int32_t xb = xa;
    rb = {std::max(areaB.bottom, ra.lo + apart), areaB.top};
    bool okB = rb.lo < rb.hi && b.LookForNonSpecialArea(xb, rb.lo, rb.hi);
    if (!okB && b.GetLight().IsLaser()) {
      xb = xa;
      rb = {std::max(areaB.bottom, ra.lo + height), areaB.top};
      okB = rb.lo < rb.hi && b.LookForNonSpecialArea(xb, rb.lo, rb.hi);
    }
    if (!okB) break;
    if (xa == xb) {
      x = xa;
      found = true;
    } else {
      const int32_t next = std::max(xa, xb);
      if (next <= x) break;
      x = next;
    }
  }
  if (!found) {
    Error(322, "Couldn't found area for first blindstrip", Error::WARNING);
    return;
  }
  auto place = [&](ScrollingExposureHead& h, int32_t consumer, YRange r) {
    ExposureStrip& c = h.Slots().Slot(consumer);
    r.lo = std::min(r.lo, Whole(c.GetMinYPos()));
    const int32_t slot = c.GetCount() == 0 ? consumer : FindFreeBlindStrip(h);
    if (slot != consumer) c.positionType = ExposureStrip::MIDDLE;
    h.BuildBlindStrip(x, r.lo, r.hi, c.linePitch, slot);
    ExposureStrip& blind = h.Slots().Slot(slot);
    blind.positionType = ExposureStrip::FIRST;
    blind.direction = ExposureStrip::kBackward;
    blind.judgeMode = 2;
    if (slot != consumer) c.judgeState = 0;
    h.Slots().SetConsumer(slot);
  };
  place(a, ia, ra);
  place(b, ib, rb);
  MakeEqualConsumerStrip(a, b);
}
