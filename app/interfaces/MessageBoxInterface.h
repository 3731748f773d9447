// MessageBoxInterface: the program's message boxes (a text, OK or OK/Cancel). The window
// toolkit shows a real box; a headless run writes the text to standard error and takes
// the default answer, since nobody is there to click.
//
// Show may block until the user answers; call it from the thread that owns the windows
// (the main thread). StderrMessageBox may be used from any thread.
#pragma once
#include <string>

class MessageBoxInterface {
 public:
  enum class Buttons { Ok, OkCancel };
  enum class Answer { Ok, Cancel };

  static constexpr const char* kCaption = "Orvanta";

  virtual ~MessageBoxInterface() = default;
  // Shows text under caption and returns the button pressed (Ok for an OK-only box).
  virtual Answer Show(const std::string& text, Buttons buttons, const std::string& caption = kCaption) = 0;
};

// The headless box: "<caption>: <text>" on standard error, one write per box. Every box
// answers Ok; headless runs ask nothing that could be refused (their exit is confirmed
// by the signal that asks for it).
class StderrMessageBox : public MessageBoxInterface {
 public:
  Answer Show(const std::string& text, Buttons buttons, const std::string& caption = kCaption) override;
};
