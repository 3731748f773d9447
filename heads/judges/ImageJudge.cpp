#include "heads/judges/ImageJudge.h"

#include <algorithm>
#include "app/Error.h"
#include "heads/ScrollingExposureHead.h"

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
