#pragma once
// Staged address resolution: finding the address of a host that answers.
#include "resolve/call.hpp"
#include "resolve/miss.hpp"
