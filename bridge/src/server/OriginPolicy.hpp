#pragma once

#include <string>
#include <string_view>
#include <vector>

// Which web pages may open a WebSocket session. A browser names the page's
// origin in every WebSocket request, so this is what stops a page from any
// other site from driving the bench through the engineer's browser. Taken:
// a request without Origin (a script, not a browser), a page whose host is
// the host the request was addressed to (a page the board served itself, on
// any of its ports), and the origins given explicitly.
class OriginPolicy {
  public:
    explicit OriginPolicy(std::vector<std::string> allowedOrigins = {});

    // origin: the Origin header's value, absent when null; host: the Host
    // header's value.
    bool allows(const std::string* origin, std::string_view host) const;

    // The host of an origin ("http://host:port") or of a Host header
    // ("host:port", "[v6]:port"), lower case; empty when there is none.
    static std::string hostOfOrigin(std::string_view origin);
    static std::string hostOfAuthority(std::string_view authority);

  private:
    std::vector<std::string> allowed;  // lower case, without a trailing slash
};
