#include "app/guilink/SocketStarter.h"

SocketStarter::SocketStarter(GuiSocket::MessageHandler handler, const GuiLinkSettings& settings)
    : first_(std::make_unique<GuiSocket>(settings.ports[0], handler, settings.bindAddress, settings.maxFrameLength)),
      second_(std::make_unique<GuiSocket>(settings.ports[1], handler, settings.bindAddress,
                                          settings.maxFrameLength)) {
  for (GuiSocket* socket : {first_.get(), second_.get()}) {
    socket->SetBacklog(static_cast<int>(settings.backlog));
    socket->SetFirstBytesBound(settings.firstBytesMs);
  }
}

SocketStarter::SocketStarter(GuiSocket::MessageHandler handler)
    : SocketStarter(std::move(handler), GuiLinkSettings::Read()) {}

bool SocketStarter::Start() {
  const bool first = first_->StartAcceptThread();
  const bool second = second_->StartAcceptThread();
  return first && second;
}
