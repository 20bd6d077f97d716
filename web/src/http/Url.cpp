/*
 * Rewrites small pieces of text for the gateway: percent-encoded input, paths, HTML text and
 * addresses. The routines share no state and don't call one another; each reads a view and builds
 * new strings. The two that can fail return false, and only the address split also gives a reason.
 */
#include "Url.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cstddef>
#include <vector>

namespace qweb {

namespace urls = boost::urls;

bool percentDecode(std::string_view in, std::string& out, bool plusIsBlank) {
    out.clear();
    auto encoded = urls::make_pct_string_view(in);
    // The escapes are checked before any decoding, so a malformed one leaves `out` empty rather
    // than half filled.
    if (!encoded) return false;
    urls::encoding_opts options;
    options.space_as_plus = plusIsBlank;
    encoded->decode(options, urls::string_token::assign_to(out));
    return true;
}

// Written out rather than Boost.URL's normalization, which keeps repeated
// slashes and leading ".." segments: the redirects must go to the form
// this builds.
std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view elem = path.substr(pos, end - pos);
        if (elem == "..") {
            // With nothing left to pop, ".." stays at the root: "/../a//b/./../c/" keeps a, drops
            // b again, adds c and ends as "/a/c/".
            if (!parts.empty()) parts.pop_back();
        } else if (!elem.empty() && elem != ".") {
            parts.push_back(elem);
        }
        pos = end + 1;
    }
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    if (out.empty()) return "/";
    // The input's own last character decides, so "/a/b/.." becomes "/a" without a slash.
    if (path.back() == '/') out += '/';
    return out;
}

std::string htmlEscape(std::string_view in) {
    std::string out;
    for (char c : in) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool splitHostPort(std::string_view addr, std::string& host, std::string& port,
                   std::string& error) {
    // Splitting at the last colon turns "[::1]:5000" into host "::1" and port "5000". An empty
    // host or port is accepted.
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
        error = "address " + std::string(addr) + ": missing port in address";
        return false;
    }
    std::string_view h = addr.substr(0, colon);
    if (!h.empty() && h.front() == '[') {
        if (h.back() != ']') {
            error = "address " + std::string(addr) + ": missing ']' in address";
            return false;
        }
        // Both brackets have been seen by now, so `h` has at least two characters and the
        // subtraction can't wrap.
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string_view::npos) {
        error = "address " + std::string(addr) + ": too many colons in address";
        return false;
    }
    host = std::string(h);
    port = std::string(addr.substr(colon + 1));
    return true;
}

}  // namespace qweb
