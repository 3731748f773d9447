// QtMessageBox: the message boxes as QMessageBox (caption, text, OK or OK/Cancel).
// Called on another thread than the GUI's (the terminate handler can be), it writes
// standard error instead, since widgets live on the GUI thread only.
#pragma once
#include "app/interfaces/MessageBoxInterface.h"

class QtMessageBox : public MessageBoxInterface {
 public:
  Answer Show(const std::string& text, Buttons buttons, const std::string& caption = kCaption) override;

 private:
  StderrMessageBox fallback_;
};
