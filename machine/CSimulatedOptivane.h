// CSimulatedOptivane: the built-in camera assistant used when no assistant library is
// configured. It has no camera: no macros, and every exposure is refused at InitCamera.
// Made with no reference; the last Release deletes it.
#pragma once
#include <atomic>
#include <cstdint>
#include "machine/IOptivaneInterface.h"

class CSimulatedOptivane final : public IOptivaneInterface {
 public:
  static constexpr int32_t kVersion = 4712;
  static constexpr const char kName[] = "Simulated Assistent!";

  CSimulatedOptivane() = default;
  CSimulatedOptivane(const CSimulatedOptivane&) = delete;
  CSimulatedOptivane& operator=(const CSimulatedOptivane&) = delete;

  int32_t GetVersion() override { return kVersion; }
  const char* GetName() override { return kName; }
  void AddRef() override;
  void Release() override;
  bool GetFirstMacro(CAMERA_MACRO&) override { return false; }
  bool GetNextMacro(CAMERA_MACRO&) override { return false; }
  bool InitCamera(int32_t, int32_t) override { return false; }
  bool ExposeFirstStep(CameraExposureParameters&, CameraCommandRecord&) override { return false; }
  int32_t ExposeSecondStep(CameraExposureParameters&, CameraCommandRecord&, CameraExposureParameters&) override {
    return 0;
  }

 private:
  ~CSimulatedOptivane() = default;
  std::atomic<int32_t> references_{0};
};
