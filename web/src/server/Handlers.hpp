// The answer and body routines shared by every gateway handler, and the
// forwarding handlers.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "HttpTypes.hpp"
#include "Json.hpp"

namespace qweb {

class Router;

inline constexpr std::size_t kMaxJsonBody = 1024 * 1024;

// {"success":false,"error":errMsg} with the given status.
asio::awaitable<void> writeError(Response& w, unsigned status, std::string_view errMsg);
// The record encoded as JSON (members in insertion order) with the given status.
asio::awaitable<void> writeJSON(Response& w, unsigned status, json::object v);
// Reads the body (at most kMaxJsonBody bytes) and parses it. Returns an empty
// text on success, else "failed to read body: ..." or "invalid json: ...".
asio::awaitable<std::string> readJSONBody(Request& r, json::value& v);

// The handler of a table route bound to the daemon command `fname`.
Handler ForwardToQuorin(std::string fname);
// The handler of a "{pn}" route bound to the daemon command `command`.
Handler ForwardToQuorinWithPath(std::string command, std::string pn);

// Builds a record from (name, value) pairs in field order.
json::object makeRecord(std::initializer_list<std::pair<std::string_view, json::value>> members);
// A command with one text argument.

// Every route of the gateway, in registration order.
void registerRoutes(Router& router);

}  // namespace qweb
