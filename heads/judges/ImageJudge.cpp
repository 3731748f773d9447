#include "heads/judges/ImageJudge.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include "app/Error.h"
#include "heads/ScrollingExposureHead.h"
#include "platform/StringFormat.h"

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
  ExposureStrip& c = h.Strip(index);
  if (c.GetCount() == 0) return;
  if (!ImageJudge::IsBlindSlot(index) && c.judgeMode != 2) {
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
  ExposureStrip& p = h.Strip(pi);
  ExposureStrip& c = h.Strip(ci);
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

}  // namespace

ImageJudge::ImageJudge()
    : hWaitForAllPos_(std::make_shared<platform::Event>(platform::Event::Reset::Auto)),
      hErrorEvent_(std::make_shared<platform::Event>(platform::Event::Reset::Auto)) {}

void ImageJudge::RegisterMovingObject(ScrollingExposureHead& head) {
  std::lock_guard lock(mutex_);
  if (std::find(heads_.begin(), heads_.end(), &head) != heads_.end())
    throw Error(1300, "ImageJudge::RegisterMovingObject", Error::WARNING);
  heads_.push_back(&head);
  Error(1311, head.GetHead() == 1 ? "ImageJudge::RegisterMovingObject: Second Head"
                                  : "ImageJudge::RegisterMovingObject: First Head",
        Error::INFO);
  head.actDataStripIndex = 2;
  head.actPositionStripIndex = 4;
  head.actConsumerStripIndex = 2;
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
  heads_.clear();
}

void ImageJudge::ResetEvents() {
  std::lock_guard lock(mutex_);
  hWaitForAllPos_ = std::make_shared<platform::Event>(platform::Event::Reset::Auto);
  hErrorEvent_ = std::make_shared<platform::Event>(platform::Event::Reset::Auto);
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

bool ImageJudge::IsBlindSlot(int32_t index) {
  return index == 0 || index == 1 || (index >= 6 && index <= 9);
}

void ImageJudge::DumpStrips(ScrollingExposureHead& h) {
  const std::string word = HeadWord(h);
  const std::pair<const char*, int32_t> strips[3] = {{"DataStrip", h.actDataStripIndex},
                                                     {"ConsumerStrip", h.actConsumerStripIndex},
                                                     {"PositionStrip", h.actPositionStripIndex}};
  for (const auto& [name, index] : strips) {
    if (index < 0 || index >= ScrollingExposureHead::kStripSlots) continue;
    h.Strip(index).TraceError(word + ": Adding actual \"" + name + "\" to log-file.", true, true);
  }
}

int32_t ImageJudge::FindFreeBlindStrip(ScrollingExposureHead& h) {
  for (int32_t i : {0, 1, 6, 7, 8, 9})
    if (h.Strip(i).judgeState == 0) return i;
  for (ScrollingExposureHead* head : Heads()) DumpStrips(*head);
  if (Heads().empty()) DumpStrips(h);
  const int32_t x = Whole(h.Strip(h.actDataStripIndex).xPos);
  throw Error(1316, h.GetJobID(), platform::StringPrintf("No free Blindstrip for %s, X-Pos: %d", HeadWord(h), x),
              Error::FATAL);
}

bool ImageJudge::CheckMove(ScrollingExposureHead& h, bool manualDrive) {
  if (manualDrive)
    throw Error(10000, h.GetJobID(),
                "ImageJudge::CheckMove(ScrollingExposureHead& h, bool manualDrive) with parameter manualDrive=true",
                Error::FATAL);
  if (IsBlindSlot(h.actDataStripIndex) || h.actDataStripIndex < 0 ||
      h.actDataStripIndex >= ScrollingExposureHead::kStripSlots)
    throw Error(1315, h.GetJobID(),
                platform::StringPrintf("Head: %s, Index: actDataStripIndex=%d", HeadWord(h), h.actDataStripIndex),
                Error::FATAL);
  const RECT area = h.GetDrivingArea();
  {
    const ExposureStrip& d = h.Strip(h.actDataStripIndex);
    if (d.GetCount() > 0 && !d.HasLastStrip() && (d.GetMinYPos() < area.bottom || d.GetMaxYPos() > area.top))
      throw Error(1326, h.GetJobID(),
                  platform::StringPrintf("%s, XPos: %.02f, MinYPos:%.02f, MaxYPos: %.02f", HeadWord(h), d.xPos,
                                         d.GetMinYPos(), d.GetMaxYPos()),
                  Error::FATAL);
  }
  EXPOSUREJOBSTRUCT& job = h.Job();

  // 1. The consumer judged last time is the strip to release now.
  if (h.Strip(h.actConsumerStripIndex).judgeState == 2) h.actPositionStripIndex = h.actConsumerStripIndex;
  h.actConsumerStripIndex = h.actDataStripIndex;
  h.Strip(h.actConsumerStripIndex).judgeState = 1;

  // 2. The start of a scroll: the focus must be fixed over free plate.
  {
    ExposureStrip& c = h.Strip(h.actConsumerStripIndex);
    if ((c.positionType & ExposureStrip::FIRST) != 0 && !c.HasLastStrip()) {
      const int32_t typing = job.allocation.typing;
      c.direction = typing == 1   ? ExposureStrip::kForward
                    : typing == 2 ? ExposureStrip::kBackward
                                  : h.GetStartScrolldirection();
      const int32_t x = Whole(c.xPos);
      const int32_t fix = static_cast<int32_t>(h.GetMinDistanceToFix());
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
            ExposureStrip& b = h.Strip(blind);
            b.positionType = ExposureStrip::FIRST;
            b.direction = ExposureStrip::kBackward;
            b.judgeMode = 2;
            c.direction = ExposureStrip::kForward;
            c.positionType = c.positionType == ExposureStrip::FIRSTLAST ? ExposureStrip::LAST : ExposureStrip::MIDDLE;
            c.judgeState = 0;
            h.actConsumerStripIndex = blind;
          }
        }
      }
    }
  }

  ExposureStrip& c = h.Strip(h.actConsumerStripIndex);
  ExposureStrip& p = h.Strip(h.actPositionStripIndex);
  // 3. Prepare the consumer.
  if (c.HasLastStrip())
    PrepareEndOfJob(h, c, p);
  else
    PrepareSpeedUpAndGaps(h, h.actConsumerStripIndex);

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
      WidenTurn(h, h.actPositionStripIndex, h.actConsumerStripIndex);
    if ((p.positionType & ExposureStrip::LASTSTEP) == 0) {
      p.nextXPos = std::min(c.xPos, double(area.right));
      p.judgeXPos = Middle(c);
    }
    h.SetFocusFixSignals();
    h.SetLaserFlags();
    p.judgeMode = 1;
    p.judgeState = 3;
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
  if ((p.positionType & ExposureStrip::FIRST) != 0 && p.judgeState == 3) {
    const double start = p.direction == ExposureStrip::kBackward ? p.GetMaxYPos() : p.GetMinYPos();
    const int32_t y = h.currentPosition.y;
    const int32_t s = Whole(start);
    h.BuildBlindStrip(h.currentPosition.x, std::min(y, s), std::max(y, s), p.linePitch, 5);
    ExposureStrip& lead = h.Strip(5);
    lead.judgeState = 3;
    lead.positionType = ExposureStrip::FIRSTSTEP;
    lead.direction = lead.GetMinYPos() < start ? ExposureStrip::kForward : ExposureStrip::kBackward;
    lead.nextXPos = p.xPos;
    lead.judgeXPos = Middle(p);
  }

  // 9. The consumer is judged; the next DataStrips go to a free data slot.
  c.judgeState = 2;
  if (!IsBlindSlot(h.actConsumerStripIndex)) {
    if (!IsBlindSlot(h.actPositionStripIndex)) {
      h.actDataStripIndex = h.actPositionStripIndex;
    } else {
      const ExposureStrip& two = h.Strip(2);
      h.actDataStripIndex = (two.judgeState != 0 || two.GetCount() > 0) ? 3 : 2;
    }
  }
  return !finished;
}
