#include "app/interfaces/MessageBoxInterface.h"

#include <unistd.h>

MessageBoxInterface::Answer StderrMessageBox::Show(const std::string& text, Buttons buttons,
                                                   const std::string& caption) {
  (void)buttons;
  // One write, so that lines of other threads do not cut into the box.
  std::string line = caption + ": " + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return Answer::Ok;
}
