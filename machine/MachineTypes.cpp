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
  // A class the factory already builds keeps its builder (a test's fake).
  auto add = [&factory](const char* name, MachineFactory::MachineBuilder builder) {
    if (!factory.IsRegistered(name)) factory.Register(name, std::move(builder));
  };
  add("Machine85", [make](bool first, JobQueue& jobs, bool calibrate) -> std::unique_ptr<MachineInterface> {
    return std::make_unique<Machine85>(first, jobs, make(), calibrate);
  });
  add("Machine564F", [make](bool first, JobQueue& jobs, bool) -> std::unique_ptr<MachineInterface> {
    return std::make_unique<Machine564F>(first, jobs, make());
  });
  add("Machine66X6", [make](bool first, JobQueue& jobs, bool) -> std::unique_ptr<MachineInterface> {
    return std::make_unique<Machine66X6>(first, jobs, make());
  });
  add("Machine564F9",
                   [make](bool first, JobQueue& jobs, bool calibrate) -> std::unique_ptr<MachineInterface> {
                     return std::make_unique<Machine564F9>(first, jobs, make(), calibrate);
                   });
  add("Machine6663F9", [make](bool first, JobQueue& jobs, bool) -> std::unique_ptr<MachineInterface> {
    return std::make_unique<Machine6663F9>(first, jobs, make());
  });
  add("Machine68XXF9", [make](bool first, JobQueue& jobs, bool) -> std::unique_ptr<MachineInterface> {
    return std::make_unique<Machine68XXF9>(first, jobs, make());
  });
  add("MachineSMTest", [make](bool first, JobQueue& jobs, bool) -> std::unique_ptr<MachineInterface> {
    return std::make_unique<MachineSMTest>(first, jobs, make());
  });
}
