#include "app/interfaces/MessageBoxInterface.h"

#include "platform/FileOps.h"

MessageBoxInterface::Answer StderrMessageBox::Show(const std::string& text, Buttons buttons,
                                                   const std::string& caption) {
  (void)buttons;
  // One write, so that lines of other threads do not cut into the box.
  std::string line = caption + ": " + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  platform::WriteAllToStandardError(line);
  return Answer::Ok;
}
