// The command line: one option, "port".
#pragma once

#include <string>

namespace qweb {

inline constexpr const char* kDefaultPort = "5000";

// Parses the command line into `port`. Returns -1 to go on, or the exit
// status when the program must stop (0 after the usage text, 2 after an error).
int parseOptions(int argc, char** argv, std::string& port);

}  // namespace qweb
