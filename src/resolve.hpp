#pragma once
// Staged address resolution: finding the address of a host that answers.
#include "resolve/miss.hpp"
