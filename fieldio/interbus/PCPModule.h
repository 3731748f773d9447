// PCPModule: the base of every user of the Interbus PCP channel (EcoDrive03, IBComPort).
// The master's mailbox is one queue for all of them: a confirmation is told apart from
// another only by its order, so a whole exchange (request and confirmation) must run
// without another exchange in between. The process-wide PCP lock serialises them; every
// PCP user holds it for each exchange, and the master takes it inside its mailbox
// services too. Recursive, so an exchange may call services that take it again.
#pragma once
#include <mutex>

class PCPModule {
 public:
  static std::recursive_mutex& Lock();

 protected:
  PCPModule() = default;
  ~PCPModule() = default;
};
