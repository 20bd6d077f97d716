// What the gateway does with the parts of a request target: percent-decoding,
// the clean form of a path, and escaping text for the HTML of its redirects
// and listings; and the split of an address written as text.
#pragma once

#include <string>
#include <string_view>

namespace qweb {

// Percent-decodes `in`; with `plusIsBlank` a "+" becomes a blank (query form).
// Returns false on a malformed escape.
bool percentDecode(std::string_view in, std::string& out, bool plusIsBlank);

// The clean form of an absolute path: repeated slashes and "." removed, ".."
// resolved, a trailing slash kept.
std::string cleanPath(std::string_view path);

// Splits "host:port" ("[v6]:port" for IPv6). Returns false with a reason on failure.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port, std::string& error);

// Escapes text for HTML element content and attribute values.
std::string htmlEscape(std::string_view in);

}  // namespace qweb
