#pragma once
// ssh transport: command lines, failure classes and guarded calls.
#include "ssh/failure.hpp"
