// Fuzz target for the gateway's hand-written text handling: the JSON layer
// (decoding, the exact encoding, the number form) and the router's path
// cleaning, percent-decoding and matching. Any broken invariant aborts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Json.hpp"
#include "Router.hpp"
#include "Url.hpp"

using namespace qweb;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Built on the first call and shared by later inputs, which only match against it. The patterns
// overlap, with a wildcard segment beside the literal "start" and "/" beneath everything, so
// matching has to choose. The handlers are empty because fuzzPath() never runs them.
const Router& router() {
    static Router r = [] {
        Router built;
        auto h = [](Request&, Response&) -> asio::awaitable<void> { co_return; };
        for (const char* p : {"GET /api/can/log/{name}", "GET /api/can/log/start",
                              "POST /api/login", "GET /api/a/{x}/b/{y}", "/doc/", "/"})
            built.handle(p, h);
        return built;
    }();
    return r;
}

void fuzzJson(std::string_view in) {
    json::value v;
    std::string err;
    if (!parseJson(in, v, err)) return;
    numbersToDouble(v);
    std::string text = encodeJson(v);
    // These three may not appear raw in the output, not even inside strings.
    check(text.find_first_of("<>&") == std::string::npos);
    json::value again;
    check(parseJson(text, again, err));
    numbersToDouble(again);
    check(encodeJson(again) == text);  // the encoding is stable
}

void fuzzNumber(std::string_view in) {
    if (in.size() < sizeof(double)) return;
    double d;
    // Copied rather than cast, since the input need not be aligned for a double.
    std::memcpy(&d, in.data(), sizeof d);
    // JSON has no form for infinity or NaN, and NaN would also fail the comparison below.
    if (!std::isfinite(d)) return;
    std::string text = formatNumber(d);
    check(std::strtod(text.c_str(), nullptr) == d);  // reads back the same
    json::value v;
    std::string err;
    check(parseJson(text, v, err));
}

void fuzzPath(std::string_view in) {
    std::string path = in.empty() || in.front() != '/' ? "/" + std::string(in) : std::string(in);
    if (path.find_first_of("?#") != std::string::npos) return;
    std::string clean = cleanPath(path);
    check(!clean.empty() && clean.front() == '/');
    // Cleaning must be idempotent, or a redirect to a cleaned path could lead to another redirect.
    check(cleanPath(clean) == clean);
    check(clean.find("//") == std::string::npos);
    Router::Match m = router().match(http::verb::get, path, "q=1");
    if (!m.redirect.empty()) {
        // A redirect has to carry the query along, and the path before it must be non-empty and
        // already clean.
        check(m.redirect.size() > 4 && m.redirect.substr(m.redirect.size() - 4) == "?q=1");
        std::string target = m.redirect.substr(0, m.redirect.size() - 4);
        check(cleanPath(target) == target);
    } else {
        check(m.handler != nullptr);  // "/" catches everything clean
    }
    std::string decoded;
    // An escape of three characters yields one byte ("%41" becomes "A"), so decoding cannot
    // lengthen the text.
    if (percentDecode(in, decoded, true)) check(decoded.size() <= in.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    fuzzJson(in);
    fuzzNumber(in);
    fuzzPath(in);
    return 0;
}
