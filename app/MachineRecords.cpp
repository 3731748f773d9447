#include "app/MachineRecords.h"

FocusConfigTable::FocusConfigTable() {
  values.fill(-1);
  for (size_t i = 0; i < texts.size(); ++i) texts[i] = std::to_string(i) + " : ";
}
