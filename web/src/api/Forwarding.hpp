// The handlers that pass a request on to the daemon as one command and give
// its answer back unchanged. Who may call them is decided by their route
// (Routes.cpp) before they run.
#pragma once

#include <string>

#include "HttpTypes.hpp"

namespace qweb {

// The handler of a table route bound to the daemon command `fname`: the
// command's parameters (from the daemon's function list) come from the query.
Handler ForwardToQuorin(std::string fname);
// The handler of a "{pn}" route bound to the daemon command `command`: the
// segment's value is its one parameter `pn`.
Handler ForwardToQuorinWithPath(std::string command, std::string pn);
// "POST /api/quorind": any command with its parameters, given as JSON.
asio::awaitable<void> rawCommand(Request& r, Response& w);

}  // namespace qweb
