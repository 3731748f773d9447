// CollisionMonitor: watches two exposure heads move and records every moment their size
// rectangles intersect and every moment the first head's top stands above the second's,
// the two things the heads' collision judge exists to prevent. Each head's rectangle is
// its size placed at its drive position converted to head coordinates, as the judge
// places it (head = motor - relocation - relocation offset; open rectangles, so heads
// that only touch do not intersect).
//
// Attached to a SimWorld it is fed by the world's motion observer at every instant at
// which a drive changes its motion, so the straight motion between two samples is
// checked as a whole (two heads passing through each other within one step are seen).
// Feed also takes samples from elsewhere (a replay of recorded drive moves).
//
// In a two-head world test, once the heads are built:
//   collision::CollisionMonitor collisions(*world, *m.GetScrollingHead(0), *m.GetScrollingHead(1));
//   ... expose ...
//   EXPECT_EQ(collisions.Findings(), "");
//
// Threads: the world's stepping thread feeds it; the test reads the findings from any
// thread (one lock). REQUIRES: the world outlives the monitor (the destructor detaches).
// For tests only (header-only).
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "app/Geometry.h"
#include "heads/ExposureHead.h"
#include "heads/MovingObject.h"
#include "sim/world/SimWorld.h"

namespace collision {

using sim::world::SimWorld;

// A head as the monitor sees it: its size and where its head coordinates' origin lies
// in its drives' coordinates.
struct Body {
  ObjectRect size;
  double originX = 0.0;  // motor = head + origin
  double originY = 0.0;
};

// The head's size and coordinate offsets as its own judge uses them.
inline Body BodyOf(ExposureHead& head) {
  Body b;
  b.size = head.GetSize();
  double x = 0.0;
  double y = 0.0;
  head.ToMotorCoordinates(0.0, 0.0, x, y);
  b.originX = x;
  b.originY = y;
  return b;
}

struct Sighting {
  enum class Kind { Intersection, FirstAboveSecond };
  Kind kind = Kind::Intersection;
  double fromUs = 0.0;  // world time it began
  double toUs = 0.0;    // and the last time it was seen
  RECT first{};         // both rectangles (head coordinates) where it began
  RECT second{};
};

class CollisionMonitor {
 public:
  CollisionMonitor(const Body& first, const Body& second) : bodies_{first, second} {}
  // Watches world's first two heads from now on.
  CollisionMonitor(SimWorld& world, const Body& first, const Body& second) : CollisionMonitor(first, second) {
    Attach(world);
  }
  CollisionMonitor(SimWorld& world, ExposureHead& first, ExposureHead& second)
      : CollisionMonitor(world, BodyOf(first), BodyOf(second)) {}
  ~CollisionMonitor() {
    if (world_ != nullptr) world_->SetMotionObserver({});
  }
  CollisionMonitor(const CollisionMonitor&) = delete;
  CollisionMonitor& operator=(const CollisionMonitor&) = delete;

  void Attach(SimWorld& world) {
    world_ = &world;
    world.SetMotionObserver([this](const SimWorld::DrivePositions& p) { Feed(p); });
  }

  // One sample of the drives; the motion since the previous sample is taken as straight
  // (a sample at the previous one's time is a jump: only its positions are checked).
  void Feed(const SimWorld::DrivePositions& p) {
    if (p.heads < 2) return;
    std::lock_guard lock(mutex_);
    const Place now = PlaceOf(p);
    const Place from = samples_ > 0 && now.us > last_.us ? last_ : now;
    Check(from, now);
    last_ = now;
    ++samples_;
  }

  std::vector<Sighting> Sightings() const {
    std::lock_guard lock(mutex_);
    return sightings_;
  }
  size_t Count(Sighting::Kind kind) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(sightings_.begin(), sightings_.end(),
                                             [kind](const Sighting& s) { return s.kind == kind; }));
  }
  uint64_t Samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  // The smallest vertical gap seen between the first head's top and the second head's
  // bottom (negative: they overlapped in Y), micrometres; +infinity before any sample.
  double SmallestGapY() const {
    std::lock_guard lock(mutex_);
    return smallestGapY_;
  }

  // "" when the heads never collided; else one line per sighting.
  std::string Findings() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const Sighting& s : sightings_) {
      char line[256];
      std::snprintf(line, sizeof line,
                    "%s from %.0f us to %.0f us: first (%d,%d,%d,%d) second (%d,%d,%d,%d)\n",
                    s.kind == Sighting::Kind::Intersection ? "heads intersect" : "first head's top above second's",
                    s.fromUs, s.toUs, s.first.left, s.first.top, s.first.right, s.first.bottom, s.second.left,
                    s.second.top, s.second.right, s.second.bottom);
      out += line;
    }
    return out;
  }

 private:
  static constexpr double kTouchUm = 1e-6;
  // Both heads' positions in head coordinates.
  struct Place {
    double us = 0.0;
    std::array<double, 2> x{};
    std::array<double, 2> y{};
  };
  // The part of a segment's [0, 1] where a condition holds; an end belongs to it when In.
  struct Span {
    double lo = 1.0, hi = 0.0;
    bool loIn = false, hiIn = false;
    bool Empty() const { return lo > hi || (lo == hi && !(loIn && hiIn)); }
  };

  Place PlaceOf(const SimWorld::DrivePositions& p) const {
    Place out;
    out.us = static_cast<double>(p.us);
    for (size_t h = 0; h < 2; ++h) {
      out.x[h] = p.x[h] - bodies_[h].originX;
      out.y[h] = p.y[h] - bodies_[h].originY;
    }
    return out;
  }

  // Where lo < f0 + (f1 - f0) s < hi for s in [0, 1]. Within a millionth of a micrometre
  // counts as touching: the drives' positions are sums of products that are not exact.
  static Span Where(double f0, double f1, double lo, double hi) {
    lo += kTouchUm;
    hi -= kTouchUm;
    const double d = f1 - f0;
    if (d == 0.0) return lo < f0 && f0 < hi ? Span{0.0, 1.0, true, true} : Span{};
    double a = (lo - f0) / d;
    double b = (hi - f0) / d;
    if (a > b) std::swap(a, b);
    Span s{a, b, false, false};
    if (s.lo < 0.0) s = Span{0.0, s.hi, true, false};
    if (s.hi > 1.0) {
      s.hi = 1.0;
      s.hiIn = true;
    }
    return s;
  }
  static Span Both(const Span& a, const Span& b) {
    Span s;
    s.lo = std::max(a.lo, b.lo);
    s.loIn = a.lo == b.lo ? a.loIn && b.loIn : (a.lo > b.lo ? a.loIn : b.loIn);
    s.hi = std::min(a.hi, b.hi);
    s.hiIn = a.hi == b.hi ? a.hiIn && b.hiIn : (a.hi < b.hi ? a.hiIn : b.hiIn);
    return s;
  }

  RECT RectAt(const Place& from, const Place& to, double s, size_t h) const {
    const double x = from.x[h] + (to.x[h] - from.x[h]) * s;
    const double y = from.y[h] + (to.y[h] - from.y[h]) * s;
    const ObjectRect& size = bodies_[h].size;
    auto round = [](double v) { return static_cast<int32_t>(std::lround(v)); };
    return RECT{round(x + size.left), round(y + size.top), round(x + size.right), round(y + size.bottom)};
  }

  void Check(const Place& from, const Place& to) {
    const ObjectRect& a = bodies_[0].size;
    const ObjectRect& b = bodies_[1].size;
    const double dx0 = from.x[0] - from.x[1], dx1 = to.x[0] - to.x[1];
    const double dy0 = from.y[0] - from.y[1], dy1 = to.y[0] - to.y[1];
    // Open rectangles meet where first.left < second.right and second.left < first.right,
    // and alike in Y.
    const Span overlap = Both(Where(dx0, dx1, static_cast<double>(b.left) - a.right, static_cast<double>(b.right) - a.left),
                              Where(dy0, dy1, static_cast<double>(b.bottom) - a.top, static_cast<double>(b.top) - a.bottom));
    // first.top > second.top.
    const Span above = Where(dy0, dy1, static_cast<double>(b.top) - a.top, std::numeric_limits<double>::infinity());
    Note(Sighting::Kind::Intersection, overlap, from, to, openIntersection_);
    Note(Sighting::Kind::FirstAboveSecond, above, from, to, openAbove_);
    for (const Place* p : {&from, &to})
      smallestGapY_ = std::min(smallestGapY_, (p->y[1] + b.bottom) - (p->y[0] + a.top));
  }

  // open: the index of a sighting still holding at the previous sample's end, or -1.
  void Note(Sighting::Kind kind, const Span& span, const Place& from, const Place& to, int64_t& open) {
    if (span.Empty()) {
      open = -1;
      return;
    }
    const double length = to.us - from.us;
    const double begins = from.us + span.lo * length;
    const double ends = from.us + span.hi * length;
    const bool continues = open >= 0 && span.lo == 0.0 && span.loIn;
    if (continues) {
      sightings_[static_cast<size_t>(open)].toUs = ends;
    } else {
      Sighting s;
      s.kind = kind;
      s.fromUs = begins;
      s.toUs = ends;
      s.first = RectAt(from, to, span.lo, 0);
      s.second = RectAt(from, to, span.lo, 1);
      sightings_.push_back(s);
      open = static_cast<int64_t>(sightings_.size()) - 1;
    }
    if (!(span.hi == 1.0 && span.hiIn)) open = -1;
  }

  const std::array<Body, 2> bodies_;
  SimWorld* world_ = nullptr;
  mutable std::mutex mutex_;
  Place last_;
  uint64_t samples_ = 0;
  std::vector<Sighting> sightings_;
  int64_t openIntersection_ = -1;
  int64_t openAbove_ = -1;
  double smallestGapY_ = std::numeric_limits<double>::infinity();
};

}  // namespace collision
