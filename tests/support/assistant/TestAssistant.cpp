// A camera-assistant library for the tests: the assistant's export, answering as the
// test's script says and recording what it got.
#include <atomic>
#include <string>

#include "machine/IOptivaneInterface.h"
#include "tests/support/assistant/TestAssistantScript.h"

namespace {

std::atomic<TestAssistantScript*> theScript{nullptr};

TestAssistantScript& Unscripted() {
  static TestAssistantScript unscripted;
  return unscripted;
}

TestAssistantScript& Script() {
  TestAssistantScript* script = theScript.load();
  return script != nullptr ? *script : Unscripted();
}

class TestAssistant final : public IOptivaneInterface {
 public:
  TestAssistant() {
    std::lock_guard lock(Script().mutex);
    ++Script().liveObjects;
  }
  int32_t GetVersion() override { return TestAssistantScript::kVersion; }
  const char* GetName() override { return TestAssistantScript::kName; }
  void AddRef() override { ++references_; }
  void Release() override {
    const int32_t left = --references_;
    Script().Note("Release " + std::to_string(left));
    if (left == 0) delete this;
  }
  bool GetFirstMacro(CAMERA_MACRO& macro) override {
    next_ = 0;
    return GetNextMacro(macro);
  }
  bool GetNextMacro(CAMERA_MACRO& macro) override {
    std::lock_guard lock(Script().mutex);
    if (next_ >= Script().macros.size()) return false;
    macro = Script().macros[next_++];
    return true;
  }
  bool InitCamera(int32_t camera, int32_t head) override {
    Script().Note("InitCamera " + std::to_string(camera) + " " + std::to_string(head));
    std::lock_guard lock(Script().mutex);
    return Script().initAnswer;
  }
  bool ExposeFirstStep(CameraExposureParameters& parameters, CameraCommandRecord& command) override {
    TestAssistantScript& s = Script();
    {
      std::unique_lock lock(s.mutex);
      s.parameters.push_back(parameters);
      s.commands.push_back(command);
      s.inFirstStep = true;
      s.changed.notify_all();
      s.changed.wait(lock, [&] { return !s.holdFirstStep; });
      s.inFirstStep = false;
    }
    s.Note("ExposeFirstStep");
    std::lock_guard lock(s.mutex);
    return s.firstStepAnswer;
  }
  int32_t ExposeSecondStep(CameraExposureParameters& parameters, CameraCommandRecord& command,
                           CameraExposureParameters&) override {
    {
      std::lock_guard lock(Script().mutex);
      Script().parameters.push_back(parameters);
      Script().commands.push_back(command);
    }
    Script().Note("ExposeSecondStep");
    std::lock_guard lock(Script().mutex);
    return Script().secondStepAnswer;
  }

 private:
  ~TestAssistant() {
    std::lock_guard lock(Script().mutex);
    --Script().liveObjects;
  }
  std::atomic<int32_t> references_{0};
  size_t next_ = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IOptivaneInterface* CreateOptivaneInstance() {
  return new TestAssistant();
}

extern "C" __attribute__((visibility("default"))) void OrvixTestAssistantUseScript(TestAssistantScript* script) {
  // Objects made before the script count in it.
  int32_t made = 0;
  {
    std::lock_guard lock(Script().mutex);
    made = Script().liveObjects;
    Script().liveObjects = 0;
  }
  {
    std::lock_guard lock(script->mutex);
    script->liveObjects += made;
  }
  theScript = script;
}
