#include "app/TerminateHandlers.h"


#include <atomic>
#include <cstdlib>

#include "app/Error.h"
#include "app/interfaces/MessageBoxInterface.h"

namespace {

std::atomic<MessageBoxInterface*> g_terminateBox{nullptr};
constexpr const char* kUnknownError = "Unknown Error. Orvanta will be shut down.";

}  // namespace

void SetTerminateMessageBox(MessageBoxInterface* messageBox) { g_terminateBox = messageBox; }

void FirstTerminateHandler() {
  try {
    Error(2029, "\nFatal Error.\nStop.\n", Error::FATAL);
  } catch (...) {
    // The process ends here whatever the report did; nothing may leave a terminate handler.
  }
  std::abort();
}

void SecondTerminateHandler() {
  try {
    if (MessageBoxInterface* box = g_terminateBox.load())
      box->Show(kUnknownError, MessageBoxInterface::Buttons::Ok);
    else
      StderrMessageBox().Show(kUnknownError, MessageBoxInterface::Buttons::Ok);
  } catch (...) {
    // As above: the exit code tells the rest.
  }
  std::_Exit(-1);
}
