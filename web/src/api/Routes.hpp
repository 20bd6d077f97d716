// The gateway's table of routes: every route it answers, named in one place,
// each with who may call it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ApiRoute.hpp"
#include "Router.hpp"

namespace qweb {

// A table route: "GET <path>" sends the daemon command with its parameters
// from the query.
struct ForwardedEndpoint {
    std::string_view path;
    std::string_view command;
};

// The table routes, in the order they are registered.
std::span<const ForwardedEndpoint> forwardedEndpoints();

// Every API route: the table routes, then the gateway's fixed routes. The
// description route answers `document`.
std::vector<ApiRoute> apiRoutes(std::shared_ptr<const std::string> document);

// Registers every route, the API's description among them. The description
// is written from the daemon's function list, so this comes after waitForQuorin.
void registerRoutes(Router& router);

}  // namespace qweb
