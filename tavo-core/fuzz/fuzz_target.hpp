// What each fuzz target gives the driver besides its entry point.
#pragma once

#include <string>
#include <vector>

namespace tavo_fuzz {

// Starting inputs, built by the fixture generators.
std::vector<std::string> seeds();
// Tokens the mutator inserts.
std::vector<std::string> dictionary();

}  // namespace tavo_fuzz
