// SocketStarter: owns the GUI link's two listeners (GuiLinkSettings' first port, 5001 by
// default, then the second, 5002) and starts them: first the one, then the other. It
// lives from the start-up of the main dialog until the dialog closes; destruction ends
// the second listener, then the first (members in reverse order).
//
// Construct, Start and destroy on one thread.
#pragma once
#include <memory>
#include "app/guilink/GuiLinkSettings.h"
#include "app/guilink/GuiSocket.h"

class SocketStarter {
 public:
  // Builds both listeners with the settings (bind address, ports, frame bound); starts nothing.
  SocketStarter(GuiSocket::MessageHandler handler, const GuiLinkSettings& settings);
  // The same with the settings read from the registry.
  explicit SocketStarter(GuiSocket::MessageHandler handler);
  virtual ~SocketStarter() = default;
  SocketStarter(const SocketStarter&) = delete;
  SocketStarter& operator=(const SocketStarter&) = delete;

  // Starts the accept thread of the first port, then of the second. True when both
  // listen; a port that could not be opened is reported by its GuiSocket and stays closed
  // while the other one serves.
  bool Start();

  GuiSocket& First() { return *first_; }
  GuiSocket& Second() { return *second_; }

 private:
  std::unique_ptr<GuiSocket> first_;   // port 5001
  std::unique_ptr<GuiSocket> second_;  // port 5002
};
