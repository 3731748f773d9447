/*
 * Switches a serial unit on or off with one-byte commands over a port that Open creates under a
 * name from the registry and Close destroys, so SendCommand must fall between the two.
 */
#include "fieldio/serial/ExternalBumpPort.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/serial/ComPortInterface.h"
#include "fieldio/serial/ComPortSCR.h"

ExternalBumpPort::ExternalBumpPort() = default;
ExternalBumpPort::~ExternalBumpPort() = default;

bool ExternalBumpPort::Open() {
  std::string name;
  if (!RegistryAccess().ReadString(kKey, "Port", name, true)) {
    throw Error(302, std::string(kKey) + "Port", Error::FATAL);
  }
  name.resize(std::min(name.size(), ComPortInterface::kMaxPortName));
  port_.reset();
  port_ = std::make_unique<ComPortSCR>(kBaudRate);
  // The caller learns whether the unit can be commanded at all.
  return port_->Open(name, true);
}

bool ExternalBumpPort::SendCommand(bool on) {
  // A port whose Open failed still exists here, and its SendData returns false because the device
  // is closed.
  if (!port_) return false;
  std::memset(sendBuffer_, 0, sizeof sendBuffer_);
  std::memset(receiveBuffer_, 0, sizeof receiveBuffer_);
  sendBuffer_[0] = on ? kOn : kOff;
  return port_->SendData(sendBuffer_, 1, kSendTimeoutMs);
}

bool ExternalBumpPort::Close() {
  if (port_) {
    port_->Close();
    port_.reset();
  }
  return true;
}
