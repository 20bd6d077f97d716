// Local callers pass unchecked; remote callers present a token issued by login.
#pragma once

#include <string>
#include <string_view>

#include "HttpTypes.hpp"

namespace qweb {

class Router;

// Whether the request comes from the board itself.
bool isLocal(const Request& r);
// Whether the request may use the protected API.
bool authenticated(const Request& r);
// Makes a new token, enters it into the token set and returns it.
std::string generateToken();
// Whether `token` was issued by this process.
bool tokenKnown(std::string_view token);

// Splits "host:port" ("[v6]:port" for IPv6). Returns false with a reason on failure.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port, std::string& error);

// "POST /api/login" and "GET /api/istokenvalid".
void registerAuthRoutes(Router& router);

}  // namespace qweb
