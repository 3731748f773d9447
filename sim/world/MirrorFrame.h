// MirrorFrame: the micromirror frame of the heads as Orvix's heads take it from their
// settings. The job judge hands every head "Heads\Screening\Size\X[pixel]" as its lines
// a frame and "Y[pixel]" as its pixels a line; a head centres its frame on its position
// (the middle line, the centre pixel: half of each), and its pitches are the plate type's
// frame on the plate (a job's image width and height, micrometres) over those counts. The
// plate rebuild places the boards' windows by the same values, so a machine with another
// frame is rebuilt at its own scale.
//
// A value record; FromSettings reads the registry through RegistryAccess (any thread).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "sim/world/PlateFromBoards.h"

namespace sim::world {

struct MirrorFrame {
  uint32_t lines = 768;    // mirror lines a frame
  uint32_t pixels = 1024;  // pixels a mirror line

  // The frame the heads' settings give; nullopt (error says why, naming the value) when a
  // value is missing, 0, or larger than a board's window (768 lines of 1024 pixels).
  static std::optional<MirrorFrame> FromSettings(std::string* error = nullptr);

  // geometry's pitches, centre pixel, middle line and pixels a line for a frame of
  // widthUm x heightUm on the plate; the rest of geometry is left as it was.
  // REQUIRES: widthUm and heightUm > 0.
  void Place(PlateGeometry& geometry, double widthUm, double heightUm) const;
};

}  // namespace sim::world
