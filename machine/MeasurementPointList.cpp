#include "machine/MeasurementPointList.h"

#include <cctype>
#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/Numbers.h"
#include "platform/StringFormat.h"

namespace {

constexpr int kMaxPoints = 99;

// Blanks, a sign and at least one digit: what the settings hold for a position.
bool LooksLikeInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0;
}

}  // namespace

void MeasurementPointList::Load(int32_t dockNumber) {
  points.clear();
  dock = dockNumber;
  hasPoints = false;
  const std::string keyName = platform::StringPrintf("Automation\\AlignmentTest\\Dockpoint%d\\",
                                                     static_cast<int>(dockNumber));
  const std::string key = std::string(kRegistryRootKey) + keyName;
  RegistryAccess registry;
  if (!registry.KeyExists(key)) return;

  uint32_t camera = 1;
  if (!registry.ReadDword(key, "Camera[ID]", camera, true)) {
    camera = 1;
    registry.WriteDword(key, "Camera[ID]", 1);
    Error(702, keyName + "Camera[ID]", Error::INFO);
  }
  cameraIndex = static_cast<int32_t>(camera) - 1;

  for (int k = 1; k <= kMaxPoints; ++k) {
    const std::string posName = keyName + "Pos" + std::to_string(k) + "\\";
    const std::string posKey = std::string(kRegistryRootKey) + posName;
    if (!registry.KeyExists(posKey)) break;
    std::string x;
    if (!registry.ReadString(posKey, "X[um]", x, false)) throw Error(702, posName + "X[um]", Error::FATAL);
    if (!LooksLikeInteger(x))
      throw Error(702, platform::StringPrintf("Invalid value \"%s\" for parameter \"%sX[um]\".", x.c_str(),
                                              posName.c_str()),
                  Error::FATAL);
    uint32_t tolerance = 0;
    if (!registry.ReadDword(posKey, "X_Tolerance[um]", tolerance, false))
      throw Error(702, posName + "X_Tolerance[um]", Error::FATAL);
    MEASUREMENT_POINT point;
    point.position = platform::WinAtol(x);
    point.tolerance = tolerance;
    points.push_back(point);
  }
  hasPoints = !points.empty();
}
