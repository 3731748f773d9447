// ProjectionInterface: the service face of a head's projector, through which the head
// shows and removes a test picture and asks whether the projector is connected. The
// projector API implements the test-picture operations and GetStatus; every other
// operation keeps the base version, which throws Error 10000 (FATAL) naming the method,
// so a caller that reaches an operation this projector lacks learns which one.
//
// Any thread may call; the implementation serialises its device access.
#pragma once
#include <cstdint>

// A command for the head's focus controller as the service path passes it on. The
// focus control fills and reads it; the projector only carries it in its interface.
struct FOCUSCMDSTRUCT {
  int32_t command = 0;
  int32_t value = 0;
  int32_t parameters[4] = {0, 0, 0, 0};
};

class ProjectionInterface {
 public:
  virtual ~ProjectionInterface();

  // image: 768 lines of 1024 grey pixels (8 bits each), top line first; the two numbers
  // are the picture's size as the caller knows it. True when the picture is shown.
  virtual bool ShowTestPic(unsigned char* image, unsigned int width, unsigned int height);
  virtual bool CancelTestPic();
  virtual bool LoadOverlay(unsigned char* overlay);
  virtual bool UnloadOverlay(bool keep);
  // Whether the projector hardware is connected.
  virtual bool GetStatus();
  virtual bool TestConnection();
  virtual bool GetFocusConfig();
  virtual bool SetFocusConfig();
  virtual bool SendFocusCmd(FOCUSCMDSTRUCT command);
};
