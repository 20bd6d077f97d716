// The JSON answers and request bodies shared by the API's handlers.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "HttpTypes.hpp"
#include "Json.hpp"

namespace qweb {

inline constexpr std::size_t kMaxJsonBody = 1024 * 1024;

// Builds a record from (name, value) pairs in field order.
json::object makeRecord(std::initializer_list<std::pair<std::string_view, json::value>> members);

// {"success":false,"error":errMsg} with the given status.
asio::awaitable<void> writeError(Response& w, unsigned status, std::string_view errMsg);
// The record encoded as JSON (members in insertion order) with the given status.
asio::awaitable<void> writeJSON(Response& w, unsigned status, json::object v);
// The answer to a call whose daemon could not be reached: the log line
// "Communication with daemon failed" and 500 with kDaemonUnreachable.
asio::awaitable<void> answerDaemonUnreachable(Response& w);
// Reads the body (at most kMaxJsonBody bytes) and parses it. Returns an empty
// text on success, else "failed to read body: ..." or "invalid json: ...".
asio::awaitable<std::string> readJSONBody(Request& r, json::value& v);

}  // namespace qweb
