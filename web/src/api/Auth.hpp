// Local callers pass unchecked; remote callers present a token issued by login.
#pragma once

#include <string>
#include <string_view>

#include "ApiRoute.hpp"
#include "HttpTypes.hpp"

namespace qweb {

// Whether the request comes from the board itself.
bool isLocal(const Request& r);
// Whether the request may use the protected API.
bool authenticated(const Request& r);
// Makes a new token, enters it into the token set and returns it.
std::string generateToken();
// Whether `token` was issued by this process.
bool tokenKnown(std::string_view token);

// "GET /api/istokenvalid": whether the caller may use the protected API.
Endpoint tokenCheckEndpoint();
// "POST /api/login": a token for a remote caller whose serial the daemon
// accepts; local callers get a marker that grants nothing by itself.
Endpoint loginEndpoint();

}  // namespace qweb
