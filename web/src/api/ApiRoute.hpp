// The API's routes as data: where each one is, who may call it, and what it
// does. The router is set up from this and the API's description is written
// from it, so the two cannot tell different stories.
#pragma once

#include <functional>
#include <string_view>

#include "HttpTypes.hpp"

namespace qweb {

class Operation;  // a route's entry in the API's description (OpenApi.hpp)

// Who may call a route.
enum class Access {
    open,   // anyone
    token,  // callers on the board itself, and remote callers with a token from login
};

// What a route does: the handler that serves it (once access is granted) and
// the description of its parameters and answers. Each is made by one factory
// beside its handler, so that a handler's answers and their description
// change together.
struct Endpoint {
    Handler handler;
    std::function<void(Operation&)> describe;
};

struct ApiRoute {
    std::string_view method;
    std::string_view path;  // "{name}" stands for one segment
    Access access;
    Endpoint endpoint;
};

}  // namespace qweb
