#pragma once
// A host that answered the doctor's probe, as the report and the fix phase
// keep it.
#include <cstddef>

#include "config/config.hpp"
#include "doctor/check.hpp"
#include "helper/resolve/call.hpp"

namespace yarvo::doctor {

struct ProbedHost {
  resolve::ResolvedCall probe;  // its answer carries the lines the doctor appended
  Checks checks;
  HostConfig host;
  ProbeFacts facts;
  std::size_t report = 0;  // its position in the report list
};

}  // namespace yarvo::doctor
