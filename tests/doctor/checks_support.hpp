#pragma once
// Looking checks up by name in the doctor's tests.
#include <string>
#include <string_view>
#include <vector>

#include "doctor/check.hpp"

namespace yarvo::doctor::testing {

// The first check of that name, or null.
inline const Check* find(const Checks& checks, std::string_view name) {
  for (const Check& c : checks) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The checks' names in order.
inline std::vector<std::string> names(const Checks& checks) {
  std::vector<std::string> out;
  for (const Check& c : checks) out.push_back(c.name);
  return out;
}

}  // namespace yarvo::doctor::testing
