/*
 * Stores the port name, cut to its first 32 characters.
 */
#include "fieldio/serial/ComPortInterface.h"

ComPortInterface::~ComPortInterface() = default;

void ComPortInterface::SetPortName(std::string_view name) {
  portName_.assign(name.substr(0, kMaxPortName));
}
