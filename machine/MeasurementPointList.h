// MEASUREMENT_POINT and MeasurementPointList: the X positions of a dock at which the
// alignment test takes a camera image, as the settings of the dock list them, with the
// camera that watches the dock. Plain records; the alignment tester guards its lists.
#pragma once
#include <cstdint>
#include <deque>

struct MEASUREMENT_POINT {
  double position = 0;   // um, the head's X at which the image is taken
  double tolerance = 0;  // um; the window is position - tolerance .. position + tolerance
  bool reached = false;

  bool Holds(double x) const { return x >= position - tolerance && x <= position + tolerance; }
};

struct MeasurementPointList {
  // Reads the points of dock n under "Automation\AlignmentTest\Dockpoint<n>\": "Camera[ID]"
  // (missing: written back as 1, 702 INFO), then "X[um]" and "X_Tolerance[um]" of
  // Pos1, Pos2, ... up to the first missing Pos key (at most 99). Without the dock's key
  // the list stays empty. A Pos key without one of its values throws 702 FATAL.
  void Load(int32_t dockNumber);
  // It exists, is active, names camera 1 or 2 and still holds points.
  bool TakesPart() const { return active && HasCamera() && !points.empty(); }
  bool HasCamera() const { return cameraIndex == 0 || cameraIndex == 1; }

  std::deque<MEASUREMENT_POINT> points;
  int32_t dock = 0;
  bool active = true;
  int32_t cameraIndex = 0;  // "Camera[ID]" - 1, as stored
  bool hasPoints = false;   // held points when loaded
};
