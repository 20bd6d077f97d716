// The router on its own: pattern matching, precedence, HEAD and redirects.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Auth.hpp"
#include "InProcess.hpp"
#include "Url.hpp"

using namespace qweb;
using inprocess::run;

namespace {

// Each handler answers with its own pattern and the values it was given.
Router makeRouter() {
    Router router;
    // "{name}" is registered before "start", yet the table below expects "start" to win for its
    // own path, so precedence cannot depend on the order of registration.
    for (std::string p : {"GET /api/can/log/{name}", "GET /api/can/log/start", "POST /api/login",
                          "GET /api/scripts/run/{name}", "/doc/", "/", "GET /api/a/{x}/b/{y}"}) {
        // `p` is captured by copy because the handler runs long after the loop variable is gone.
        router.handle(p, [p](Request& req, Response& res) -> asio::awaitable<void> {
            // A wildcard that the pattern lacks adds nothing to the text, so one handler body
            // serves every pattern; x=1 and y=2 give "12".
            std::string body =
                p + "|" + req.pathValue("name") + req.pathValue("x") + req.pathValue("y");
            co_await res.send(http::status::ok, body);
        });
    }
    return router;
}

}  // namespace

TEST(Router, PrecedenceMethodsWildcardsAndRedirects) {
    Router router = makeRouter();
    using V = http::verb;
    // A path whose method does not fit falls through to the catch-all "/", as POST on a GET
    // pattern shows. A wildcard takes exactly one non-empty segment, so "run/" and "run/x/y" fall
    // through too. "a%2Fb" counts as one segment because matching comes before decoding. Redirects
    // keep the query as it was sent.
    struct Case {
        V method;
        const char* target;
        const char* expect;  // body, or "301 <location>"
    } cases[] = {
        {V::get, "/api/can/log/start", "GET /api/can/log/start|"},
        {V::get, "/api/can/log/trace.asc", "GET /api/can/log/{name}|trace.asc"},
        {V::get, "/api/can/log/a%2Fb%20c", "GET /api/can/log/{name}|a/b c"},
        {V::post, "/api/can/log/trace.asc", "/|"},
        {V::get, "/api/login", "/|"},
        {V::post, "/api/login", "POST /api/login|"},
        {V::get, "/api/a/1/b/2?x=9", "GET /api/a/{x}/b/{y}|12"},
        {V::get, "/doc/", "/doc/|"},
        {V::get, "/doc/a/b.html", "/doc/|"},
        {V::delete_, "/doc/x", "/doc/|"},
        {V::get, "/", "/|"},
        {V::get, "/api/scripts/run/", "/|"},
        {V::get, "/api/scripts/run/x/y", "/|"},
        {V::get, "/doc", "301 /doc/"},
        {V::get, "/doc?x=1", "301 /doc/?x=1"},
        {V::get, "//api//login", "301 /api/login"},
        {V::get, "/a/./b/../c/?q=%20", "301 /a/c/?q=%20"},
        {V::get, "/..", "301 /"},
    };
    for (const auto& c : cases) {
        auto a = run(router, c.method, c.target);
        // For a redirect the Location is compared, for anything else the body, which names the
        // pattern that matched.
        std::string got = a.status == 301 ? "301 " + a.header("Location") : a.body;
        EXPECT_EQ(got, c.expect) << c.target;
    }
}

TEST(Router, HeadRunsTheGetHandlerAndWithholdsTheBody) {
    Router router;
    int runs = 0;
    router.handle("GET /x", [&runs](Request&, Response& res) -> asio::awaitable<void> {
        ++runs;
        co_await res.send(http::status::ok, "twelve bytes");
    });
    auto a = run(router, http::verb::head, "/x");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(a.status, 200);
    // The length of "twelve bytes", which a HEAD answer still announces although it sends no body.
    EXPECT_EQ(a.header("Content-Length"), "12");
    EXPECT_EQ(a.body, "");
    // No "/" pattern is registered here to catch other methods, so PUT finds nothing.
    EXPECT_EQ(run(router, http::verb::put, "/x").status, 404);
}

TEST(Router, MalformedPatternsAreRejected) {
    Router router;
    auto h = [](Request&, Response&) -> asio::awaitable<void> { co_return; };
    // The first pattern has no slash after the method, the second has an empty segment. Both must
    // fail at registration, so the handler never runs.
    EXPECT_THROW(router.handle("GET api", h), std::invalid_argument);
    EXPECT_THROW(router.handle("/a//b", h), std::invalid_argument);
}

TEST(Router, CleanPathAndPercentDecoding) {
    // Unlike cleanFilePath, the result starts with a slash even for empty input, and a trailing
    // slash survives. A path ending in "." or ".." gets none: "/a/b/.." becomes "/a".
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", "/"},         {"/", "/"},           {"//", "/"},
                 {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
                 {"/a/b/..", "/a"}, {"/a/.", "/a"},       {"/a/b/", "/a/b/"},
                 {"/../x/", "/x/"}};
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
    std::string out;
    // The last argument decides whether a plus sign turns into a space.
    EXPECT_TRUE(percentDecode("a+b%20c%2f", out, true));
    EXPECT_EQ(out, "a b c/");
    EXPECT_TRUE(percentDecode("a+b", out, false));
    EXPECT_EQ(out, "a+b");
    // An escape cut short and one with non-hex digits both make the decoding fail.
    EXPECT_FALSE(percentDecode("%2", out, false));
    EXPECT_FALSE(percentDecode("%zz", out, false));
}

TEST(Router, QueryValues) {
    http::request_header<> h;
    // The first of two equal keys wins, so "a" is 1. Pairs are split before decoding, so "%26" in
    // "b" yields a literal "&" and does not end the value. The bad escape in "d" reads as empty,
    // like "c", which has no value.
    h.target("/p?a=1&b=x+y%26z&a=2&c&d=%zz&e=;&f=%41");
    Request req(h, "1.2.3.4:5");
    EXPECT_EQ(req.queryValue("a"), "1");
    EXPECT_EQ(req.queryValue("b"), "x y&z");
    EXPECT_EQ(req.queryValue("c"), "");
    EXPECT_EQ(req.queryValue("d"), "");
    EXPECT_EQ(req.queryValue("f"), "A");
    EXPECT_EQ(req.rawPath(), "/p");
}

TEST(Auth, SplitHostPort) {
    // An IPv6 host needs brackets, which are removed from the result; without them "::1:80" does
    // not show where the port begins.
    struct Case {
        const char* addr;
        bool ok;
        const char* host;
    } cases[] = {{"127.0.0.1:80", true, "127.0.0.1"},
                 {"[::1]:5000", true, "::1"},
                 {"[fe80::1%eth0]:1", true, "fe80::1%eth0"},
                 {"::1:80", false, ""},
                 {"nohost", false, ""},
                 {"[::1:80", false, ""}};
    for (const auto& c : cases) {
        std::string host, port, err;
        EXPECT_EQ(splitHostPort(c.addr, host, port, err), c.ok) << c.addr;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
        }
    }
}
