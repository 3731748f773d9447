#include "machine/MachineTypes.h"

#include <memory>
#include <utility>

#include "app/MachineFactory.h"
#include "machine/Machine564F.h"
#include "machine/Machine564F9.h"
#include "machine/Machine6663F9.h"
#include "machine/Machine66X6.h"
#include "machine/Machine68XXF9.h"
#include "machine/Machine85.h"
#include "machine/MachineSMTest.h"

void RegisterMachineTypes(MachineFactory& factory, std::function<MachineOptions()> options) {
  auto make = [options = std::move(options)] { return options ? options() : MachineOptions{}; };
  factory.Register("Machine85", [make](bool first, JobQueue& jobs, bool calibrate) -> std::unique_ptr<MachineInterface> {
    return std::make_unique<Machine85>(first, jobs, make(), calibrate);
  });
  factory.Register("Machine564F", [make](bool first, JobQueue& jobs, bool) -> std::unique_ptr<MachineInterface> {
    return std::make_unique<Machine564F>(first, jobs, make());
  });
  factory.Register("Machine66X6", [make](bool first, JobQueue& jobs, bool) -> std::unique_ptr<MachineInterface> {
    return std::make_unique<Machine66X6>(first, jobs, make());
  });
  factory.Register("Machine564F9",
                   [make](bool first, JobQueue& jobs, bool calibrate) -> std::unique_ptr<MachineInterface> {
                     return std::make_unique<Machine564F9>(first, jobs, make(), calibrate);
                   });
  factory.Register("Machine6663F9", [make](bool first, JobQueue& jobs, bool) -> std::unique_ptr<MachineInterface> {
    return std::make_unique<Machine6663F9>(first, jobs, make());
  });
  factory.Register("Machine68XXF9", [make](bool first, JobQueue& jobs, bool) -> std::unique_ptr<MachineInterface> {
    return std::make_unique<Machine68XXF9>(first, jobs, make());
  });
  factory.Register("MachineSMTest", [make](bool first, JobQueue& jobs, bool) -> std::unique_ptr<MachineInterface> {
    return std::make_unique<MachineSMTest>(first, jobs, make());
  });
}
