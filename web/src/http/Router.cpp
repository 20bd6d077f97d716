/*
 * Picks the handler for a request by comparing its path, segment by segment, with patterns split
 * up at registration. handle() turns a pattern into segments plus a rank; match() tries the routes
 * in routes_, keeps the fitting one of highest rank, and decides on redirects; serve() turns that
 * result into a 301, a 404 or a call of the handler. A match points into routes_, so registration
 * has to be finished before requests are served: a later handle() could move the routes under a
 * running request.
 */
#include "Router.hpp"

#include <cstddef>
#include <stdexcept>

#include "Url.hpp"

namespace qweb {

namespace {

struct SplitPath {
    std::vector<std::string> segments;  // percent-decoded
    bool trailingSlash = false;
};

// Splits before decoding, so an escaped slash stays inside its segment: `/a%2Fb/` gives the single
// segment `a/b` and a trailing slash.
SplitPath splitPath(std::string_view path) {
    SplitPath out;
    out.trailingSlash = !path.empty() && path.back() == '/';
    std::size_t pos = 0;
    while (pos < path.size()) {
        if (path[pos] == '/') {
            ++pos;
            continue;
        }
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view raw = path.substr(pos, end - pos);
        std::string decoded;
        // A segment that does not decode is matched as it was sent.
        if (!percentDecode(raw, decoded, false)) decoded.assign(raw);
        out.segments.push_back(std::move(decoded));
        pos = end;
    }
    return out;
}

}  // namespace

void Router::handle(std::string_view pattern, Handler handler) {
    Route route;
    std::size_t blank = pattern.find(' ');
    if (blank != std::string_view::npos) {
        route.method = std::string(pattern.substr(0, blank));
        pattern.remove_prefix(blank + 1);
    }
    if (pattern.empty() || pattern.front() != '/')
        throw std::invalid_argument("route pattern must start with /: " + std::string(pattern));
    // The pattern `/` is a subtree with no segments and so fits paths of any depth.
    route.subtree = pattern.back() == '/';
    std::size_t pos = 1;
    while (pos < pattern.size()) {
        std::size_t end = pattern.find('/', pos);
        if (end == std::string_view::npos) end = pattern.size();
        std::string_view seg = pattern.substr(pos, end - pos);
        if (seg.empty()) throw std::invalid_argument("empty segment in route pattern");
        Segment s;
        // The name needs at least one character, so `{}` counts as literal text.
        if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
            s.wildcard = true;
            s.text = std::string(seg.substr(1, seg.size() - 2));
        } else {
            s.text = std::string(seg);
        }
        route.segments.push_back(std::move(s));
        pos = end + 1;
    }
    // Each segment ranks literal (2) over wildcard (1) over the rest of a subtree (0).
    for (const Segment& s : route.segments) route.rank.push_back(s.wildcard ? 1 : 2);
    // `/api/x` ranks {2,2}, `/api/{id}` {2,1}, `/api/` {2,0} and `/` {0}; compared from the left,
    // the first is the greatest.
    if (route.subtree) route.rank.push_back(0);
    route.handler = std::move(handler);
    routes_.push_back(std::move(route));
}

// Values are appended while the comparison is still going on and stay there if a later segment
// differs. So match() passes null while it searches and collects values for the winner alone.
bool Router::fits(const Route& route, const std::vector<std::string>& segments, bool trailingSlash,
                  std::vector<std::pair<std::string, std::string>>* values) {
    std::size_t k = route.segments.size();
    if (route.subtree) {
        if (segments.size() < k || (segments.size() == k && !trailingSlash)) return false;
    } else if (segments.size() != k || (trailingSlash && k > 0)) {
        return false;
    }
    for (std::size_t i = 0; i < k; ++i) {
        const Segment& s = route.segments[i];
        if (s.wildcard) {
            if (values) values->emplace_back(s.text, segments[i]);
        } else if (s.text != segments[i]) {
            return false;
        }
    }
    return true;
}

// With equal ranks and a method on both sides neither route wins, and match() keeps the one
// registered first.
bool Router::moreSpecific(const Route& a, const Route& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return !a.method.empty() && b.method.empty();
}

Router::Match Router::match(http::verb method, std::string_view rawPath,
                            std::string_view rawQuery) const {
    Match result;
    std::string clean = cleanPath(rawPath);
    if (clean != rawPath) {
        result.redirect = clean;
        if (!rawQuery.empty()) result.redirect += "?" + std::string(rawQuery);
        return result;
    }
    std::string_view methodText = http::to_string(method);
    auto best = [&](const SplitPath& sp) -> const Route* {
        const Route* found = nullptr;
        for (const Route& r : routes_) {
            bool methodFits = r.method.empty() || r.method == methodText ||
                              (r.method == "GET" && method == http::verb::head);
            if (!methodFits || !fits(r, sp.segments, sp.trailingSlash, nullptr)) continue;
            if (!found || moreSpecific(r, *found)) found = &r;
        }
        return found;
    };
    // A subtree that fits merely because it covers deeper paths is not exact. With `/` and `/doc/`
    // registered, `/doc` finds `/` here, and the retry with a slash then finds `/doc/` and
    // redirects.
    auto exact = [](const Route* r, const SplitPath& sp) {
        return r && (!r->subtree || r->segments.size() == sp.segments.size());
    };
    SplitPath sp = splitPath(rawPath);
    const Route* route = best(sp);
    if (!exact(route, sp) && !sp.trailingSlash) {
        // A subtree root asked for without its slash is redirected to it.
        SplitPath withSlash = sp;
        withSlash.trailingSlash = true;
        // The method counts in this search too, so a GET is not redirected to a subtree that takes
        // POST alone.
        const Route* r2 = best(withSlash);
        if (r2 && r2->subtree && r2->segments.size() == withSlash.segments.size()) {
            result.redirect = std::string(rawPath) + "/";
            if (!rawQuery.empty()) result.redirect += "?" + std::string(rawQuery);
            return result;
        }
    }
    if (route) {
        result.handler = &route->handler;
        fits(*route, sp.segments, sp.trailingSlash, &result.pathValues);
    }
    return result;
}

asio::awaitable<void> Router::serve(Request& req, Response& res) const {
    Match m = match(req.method(), req.rawPath(), req.rawQuery());
    if (!m.redirect.empty()) {
        res.set(http::field::location, m.redirect);
        std::string body;
        if (req.method() == http::verb::get || req.method() == http::verb::head) {
            res.set(http::field::content_type, "text/html; charset=utf-8");
            // The target contains the path and query as the client sent them, so it is escaped
            // before it goes into the markup.
            body = "<a href=\"" + htmlEscape(m.redirect) + "\">Moved Permanently</a>.\n\n";
        }
        co_await res.send(http::status::moved_permanently, body);
        co_return;
    }
    if (!m.handler) {
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        co_await res.send(http::status::not_found, "404 page not found\n");
        co_return;
    }
    req.setPathValues(std::move(m.pathValues));
    co_await (*m.handler)(req, res);
}

}  // namespace qweb
