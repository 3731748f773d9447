#include "sim/world/MirrorFrame.h"

#include "app/RegistryAccess.h"

namespace sim::world {

namespace {

// What one board shows at a trigger.
constexpr uint32_t kBoardLines = 768;
constexpr uint32_t kBoardPixels = 1024;

}  // namespace

std::optional<MirrorFrame> MirrorFrame::FromSettings(std::string* error) {
  const std::string key = std::string(kRegistryRootKey) + "Heads\\Screening\\Size\\";
  RegistryAccess registry;
  MirrorFrame frame;
  struct Value {
    const char* name;
    uint32_t* field;
    uint32_t most;
  } const values[] = {{"X[pixel]", &frame.lines, kBoardLines}, {"Y[pixel]", &frame.pixels, kBoardPixels}};
  for (const Value& v : values) {
    uint32_t value = 0;
    const char* why = nullptr;
    if (!registry.ReadDword(key, v.name, value, false))
      why = "is not set";
    else if (value == 0 || value > v.most)
      why = "is outside what a board shows";
    if (why != nullptr) {
      if (error != nullptr) *error = key + v.name + " " + why;
      return std::nullopt;
    }
    *v.field = value;
  }
  return frame;
}

void MirrorFrame::Place(PlateGeometry& geometry, double widthUm, double heightUm) const {
  geometry.pixelPitch = widthUm / pixels;
  geometry.linePitch = heightUm / lines;
  geometry.centrePixel = pixels / 2.0;
  geometry.middleLine = lines / 2.0;
  geometry.linePixels = pixels;
}

}  // namespace sim::world
