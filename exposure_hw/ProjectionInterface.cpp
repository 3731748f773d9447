#include "exposure_hw/ProjectionInterface.h"

#include "app/Error.h"

namespace {

[[noreturn]] void Missing(const char* signature) { throw Error(10000, signature, Error::FATAL); }

}  // namespace

ProjectionInterface::~ProjectionInterface() = default;

bool ProjectionInterface::ShowTestPic(unsigned char*, unsigned int, unsigned int) {
  Missing("ProjectionInterface::ShowTestPic(unsigned char*,unsigned int,unsigned int)");
}
bool ProjectionInterface::CancelTestPic() { Missing("ProjectionInterface::CancelTestPic()"); }
bool ProjectionInterface::LoadOverlay(unsigned char*) { Missing("ProjectionInterface::LoadOverlay(unsigned char*)"); }
bool ProjectionInterface::UnloadOverlay(bool) { Missing("ProjectionInterface::UnloadOverlay(bool)"); }
bool ProjectionInterface::GetStatus() { Missing("ProjectionInterface::GetStatus()"); }
bool ProjectionInterface::TestConnection() { Missing("ProjectionInterface::TestConnection()"); }
bool ProjectionInterface::GetFocusConfig() { Missing("ProjectionInterface::GetFocusConfig()"); }
bool ProjectionInterface::SetFocusConfig() { Missing("ProjectionInterface::SetFocusConfig()"); }
bool ProjectionInterface::SendFocusCmd(FOCUSCMDSTRUCT) { Missing("ProjectionInterface::SendFocusCmd(FOCUSCMDSTRUCT)"); }
