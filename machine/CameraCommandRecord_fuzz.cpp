// Fuzz entry: the camera command record built from a GUI camera command's eleven texts
// (one a line). Whatever the texts, the record's text is terminated inside its field,
// the value kind is one of the three, and the kind matches the text the value came from;
// a command is refused (2029) exactly when a value text reads as NaN or infinity.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/Error.h"
#include "machine/CameraManager.h"
#include "platform/Numbers.h"
#include "tests/support/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Error::SetLogMask(0);
    Error::SetGuiMask(0);
    return true;
  }();
  (void)quiet;
  CAMERACOMMANDSTRUCT command;
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (size_t i = 0; i < command.texts.size() && start <= input.size(); ++i) {
    const size_t end = std::min(input.find('\n', start), input.size());
    command.texts[i] = input.substr(start, end - start);
    start = end + 1;
  }
  bool finite = true;
  for (const size_t i : {1, 3, 4, 7}) finite = finite && std::isfinite(platform::WinAtof(command.texts[i]));
  CameraCommandRecord r;
  try {
    r = CameraManager::BuildCommandRecord(command);
  } catch (const Error& e) {
    // Refused only for a value text that is no finite number.
    ORVIX_FUZZ_CHECK(!finite && e.GetCode() == 2029);
    return 0;
  }
  ORVIX_FUZZ_CHECK(finite);
  ORVIX_FUZZ_CHECK(std::isfinite(r.value));
  ORVIX_FUZZ_CHECK(std::memchr(r.text, '\0', sizeof r.text) != nullptr);
  ORVIX_FUZZ_CHECK(std::strncmp(r.text, command.texts[9].c_str(), sizeof r.text - 1) == 0);
  ORVIX_FUZZ_CHECK(r.valueKind >= 0 && r.valueKind <= 2);
  ORVIX_FUZZ_CHECK(r.text1 == platform::WinAtol(command.texts[0]));
  if (r.valueKind == CameraCommandRecord::kValueFromText4) {
    ORVIX_FUZZ_CHECK(r.value == platform::WinAtof(command.texts[3]));
  }
  if (r.valueKind != CameraCommandRecord::kValueFromText4 && platform::WinAtof(command.texts[1]) != 0.0) {
    ORVIX_FUZZ_CHECK(r.text5 == 0);
  }
  return 0;
}
