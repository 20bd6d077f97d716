// Method and path patterns mapped to handlers.
//
// A pattern is an optional method, a blank and a path: "GET /api/x",
// "POST /api/login", "/doc/". A "{name}" segment matches exactly one non-empty
// segment, whose percent-decoded value the handler reads with
// Request::pathValue("name"); a path ending in "/" covers its whole subtree.
// When several patterns fit, the most specific wins: a literal segment beats
// a wildcard, a longer subtree beats a shorter one, a pattern with a method
// beats one without. A "GET" pattern also answers HEAD. Paths that are not in
// clean form are redirected (301) to it, and a subtree root requested without
// its trailing slash ("/doc") is redirected to it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HttpTypes.hpp"

namespace qweb {

class Router {
  public:
    struct Match {
        const Handler* handler = nullptr;  // null: nothing fits (404)
        std::string redirect;              // non-empty: answer 301 with this location
        std::vector<std::pair<std::string, std::string>> pathValues;
    };

    // Throws std::invalid_argument for a malformed pattern.
    void handle(std::string_view pattern, Handler handler);

    Match match(http::verb method, std::string_view rawPath, std::string_view rawQuery) const;

    // Routes and runs one request.
    asio::awaitable<void> serve(Request& req, Response& res) const;

  private:
    struct Segment {
        std::string text;
        bool wildcard = false;
    };
    struct Route {
        std::string method;  // empty: any method
        std::vector<Segment> segments;
        bool subtree = false;
        std::vector<int> rank;  // per segment, compared in order: the more specific is greater
        Handler handler;
    };
    std::vector<Route> routes_;

    static bool fits(const Route& route, const std::vector<std::string>& segments,
                     bool trailingSlash, std::vector<std::pair<std::string, std::string>>* values);
    static bool moreSpecific(const Route& a, const Route& b);
};

}  // namespace qweb
