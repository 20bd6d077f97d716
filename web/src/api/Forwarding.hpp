// The routes that pass a request on to the daemon as one command and give its
// answer back unchanged. Who may call them is decided by their route
// (Routes.cpp) before they run.
#pragma once

#include <string>

#include "ApiRoute.hpp"

namespace qweb {

// A table route bound to the daemon command `fname` (ForwardToQuorin): the
// command's parameters, from the daemon's function list, come from the query.
Endpoint tableCommandEndpoint(std::string fname);
// A "{pn}" route bound to the daemon command `command`
// (ForwardToQuorinWithPath): the segment's value is its one parameter `pn`.
Endpoint pathCommandEndpoint(std::string command, std::string pn);
// "POST /api/quorind": any command with its parameters, given as JSON.
Endpoint rawCommandEndpoint();

}  // namespace qweb
