// The decimal texts of the trigger card's registry settings ("LineOffset[um]", ...):
// read in the C locale whatever the process locale, so a machine set up in a language
// with a decimal comma reads the same value. Any thread.
#pragma once
#include <string_view>

// A decimal number, blanks around it allowed, an optional sign, a finite value. False,
// value untouched, for any other text (a comma, trailing letters, empty).
bool ParseSettingNumber(std::string_view text, double& value);
