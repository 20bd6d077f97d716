// The API's description as an OpenAPI 3.1 document, written from the route
// table and the daemon's function list: what the gateway serves, not what a
// hand-written page remembers of it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ApiRoute.hpp"
#include "DaemonLink.hpp"
#include "Json.hpp"

namespace qweb {

// The document for `routes` as served in front of a daemon that offers
// `functions`. A table route whose command the daemon lacks is described as
// the gateway answers it: refused.
json::object describeApi(std::span<const ApiRoute> routes,
                         const std::vector<AvailableFunction>& functions);

// The JSON Schema type of a daemon's type name ("int", "float", "bool", "str"
// and their longer spellings); "string" for any other.
std::string_view schemaType(std::string_view daemonType);

}  // namespace qweb
