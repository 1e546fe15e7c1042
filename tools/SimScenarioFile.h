// Reads the simulator's JSON file: ports, bind address, accounts, sessions and the scenario.
// Unknown keys and values of the wrong type are errors, so a typo never goes unnoticed.
#pragma once

#include <string>

#include "SimTypes.h"

namespace tavexsim {

class SimScenarioFile {
  public:
    // Fills `config` from the file (fields the file does not name keep their values); false with
    // a message naming the offending key otherwise.
    static bool load(const std::string& path, SimConfig& config, std::string& error);
    static bool parse(const std::string& jsonText, SimConfig& config, std::string& error);
};

}  // namespace tavexsim
