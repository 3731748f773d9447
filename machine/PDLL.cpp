#include "machine/PDLL.h"

#include "app/Error.h"

PDLL::~PDLL() { library_.Close(); }

bool PDLL::SetName(const char* name) {
  if (library_.IsOpen()) return false;
  if (name != nullptr) {
    name_ = name;
  } else {
    name_.reset();
  }
  return true;
}

bool PDLL::Load(int32_t) {
  const int32_t before = useCount_++;
  if (before != 0 || !name_) return false;
  if (library_.Open(*name_)) return true;
  Error(Error::FATAL, 2029, -1, "Library %s not loaded: %s", name_->c_str(), library_.ErrorText().c_str());
  return false;
}

void PDLL::Free() {
  if (useCount_ == 0) return;
  if (--useCount_ > 0) return;
  library_.Close();
  name_.reset();
}
