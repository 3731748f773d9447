/*
 * Ties a vacuum zone to its I/O points and its rectangle from the registry. Init must run before
 * Switch or IsOn, which use the output it creates.
 */
#include "machine/VacuumField.h"

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/DigitalIn.h"
#include "fieldio/DigitalOut.h"

// Defaulted here, where DigitalIn and DigitalOut are complete types, as unique_ptr needs to delete
// them.
VacuumField::VacuumField() = default;
VacuumField::VacuumField(VacuumField&&) noexcept = default;
VacuumField& VacuumField::operator=(VacuumField&&) noexcept = default;
VacuumField::~VacuumField() = default;

void VacuumField::Init(IOEngine& engine, const std::string& fieldName) {
  vacuum_ = std::make_unique<DigitalOut>(engine, fieldName, "Vacuum");
  present_ = std::make_unique<DigitalIn>(engine, "Present" + fieldName, "Vacuum");
  RegistryAccess registry;
  const std::string key = std::string(kRegistryRootKey) + "Area\\Vacuum\\" + fieldName + "\\";
  auto read = [&](const char* name) {
    int32_t value = 0;
    if (!registry.ReadLong(key, name, value)) throw Error(1600, key + name, Error::FATAL);
    return value;
  };
  rect_.left = read("Xmin[um]");
  rect_.right = read("Xmax[um]");
  rect_.bottom = read("Ymin[um]");
  rect_.top = read("Ymax[um]");
  // "vac3" gives 3 and "vacA" gives 17 (65 - 48). The cast keeps codes above 127 positive where
  // char is signed.
  number_ = static_cast<unsigned char>(fieldName.back()) - '0';
}

void VacuumField::Switch(bool on) { vacuum_->Set(on); }

bool VacuumField::IsOn() { return vacuum_->Get(); }
