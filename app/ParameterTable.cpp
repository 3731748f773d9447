#include "app/ParameterTable.h"

#include <cstdio>

#include "platform/Numbers.h"

ParameterTable::ParameterTable(std::span<const ParameterDefinition> definitions) { Build(definitions); }

void ParameterTable::Build(std::span<const ParameterDefinition> definitions) {
  entries.assign(definitions.size(), ParameterTableEntry{});
  for (size_t row = 0; row < definitions.size(); ++row) {
    const ParameterDefinition& d = definitions[row];
    ParameterTableEntry& e = entries[row];
    e.name = d.name != nullptr ? d.name : "";
    e.valueText = d.defaultText != nullptr ? d.defaultText : "";
    e.valueKind = d.kind;
    if (d.kind == ParameterKind::kNumeric1 || d.kind == ParameterKind::kNumeric2)
      e.value = platform::WinAtoi(e.valueText);
    e.index = static_cast<uint16_t>(d.index < 0 ? static_cast<int32_t>(row) : d.index);
    e.subIndex = d.subIndex;
    e.access = d.access;
    e.writable = d.writable;
    e.unit = d.unit != nullptr ? d.unit : "";
    e.scale = d.scale == 0.0 ? 1.0 : d.scale;
  }
}

void ParameterTable::Format(int32_t mode) {
  displayMode = mode;
  if (mode != 0 && mode != 1) return;
  for (ParameterTableEntry& e : entries) {
    if (e.valueKind != ParameterKind::kNumeric1 && e.valueKind != ParameterKind::kNumeric2) continue;
    char text[128];
    if (mode == 1)
      std::snprintf(text, sizeof text, "%g %s", e.value / (e.scale == 0.0 ? 1.0 : e.scale), e.unit.c_str());
    else
      std::snprintf(text, sizeof text, "%i", e.value);
    e.valueText = text;
  }
}
