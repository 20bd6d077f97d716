// The API's routes as data: what each one does and who may call it. The
// router is set up from this and the API's description is written from it,
// so the two cannot tell different stories.
#pragma once

#include <string_view>

namespace qweb {

// Who may call a route.
enum class Access {
    open,   // anyone
    token,  // callers on the board itself, and remote callers with a token from login
};

// What a route does, and so which handler serves it.
enum class RouteKind {
    forwarded,      // a daemon command with its parameters from the query
    forwardedPath,  // a daemon command whose one parameter is the "{name}" segment
    rawCommand,     // any daemon command, given as JSON
    login,
    tokenCheck,
    download,    // a log file of the file type in `target`
    deletion,    // a file of a file type named in the query
    upload,      // a file into the directory of the type named in X-Filetype
    firmware,    // the firmware image, then the daemon installs it
    description  // the API's own description
};

struct ApiRoute {
    std::string_view method;
    std::string_view path;  // "{name}" stands for one segment
    Access access;
    RouteKind kind;
    std::string_view target;  // the daemon command, or the file type of a download
};

}  // namespace qweb
