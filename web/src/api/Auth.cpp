#include "Auth.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "DaemonLink.hpp"
#include "Json.hpp"
#include "Log.hpp"
#include "OpenApi.hpp"
#include "Replies.hpp"

namespace qweb {

namespace {

constexpr std::string_view kTokenAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kTokenLength = 30;
// The token that local callers get from login; it grants nothing by itself.
constexpr std::string_view kLocalMarker = "HOUSE";

// Every token issued since the process started.
struct TokenSet {
    std::shared_mutex lock;
    std::unordered_set<std::string> tokens;
} authTokens;

// getrandom() may be interrupted or deliver fewer bytes than asked for, so the loop goes on until
// all n are filled.
void fillRandom(unsigned char* out, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // The lines below rely on fatal() not returning, since got is negative here and would
            // move the pointer back.
            fatal({"failed to generate token",
                   boost::system::error_code(errno, boost::system::system_category()).message()});
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

// The first non-empty source wins: the query, then the Authorization header, then x-authtoken. An
// unknown token in the query is therefore not made up for by a good one in a header.
std::string presentedToken(const Request& r) {
    std::string token = r.queryValue("authtoken");
    if (!token.empty()) return token;
    std::string_view auth = r.header("Authorization");
    // "Bearer " has 7 characters, so a header with nothing after it falls through to x-authtoken.
    // The comparison is case-sensitive.
    if (auth.size() > 7 && auth.starts_with("Bearer ")) return std::string(auth.substr(7));
    return std::string(r.header("x-authtoken"));
}

// The answer records, built outside the coroutines (GCC 12 cannot keep
// initializer lists in a coroutine frame).
json::object successResponse(bool ok) {
    return makeRecord({{"success", ok}});
}
json::object loginResponse(std::string_view token) {
    return makeRecord({{"success", true}, {"token", json::string(token)}});
}
json::object loginRejected() {
    return makeRecord({{"success", false}, {"error", "invalid auth"}});
}

}  // namespace

bool isLocal(const Request& r) {
    const Peer& peer = r.peer();
    // A peer whose address is unknown counts as remote and so needs a token.
    if (!peer.endpoint) {
        logf("failed to parse remote address: ", peer.error);
        return false;
    }
    // An IPv4 peer of the dual-stack socket arrives as a mapped IPv6 address.
    auto address = peer.endpoint->address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    // Exactly these: other loopback addresses (127.0.0.2) are remote callers.
    // 0.0.0.0 ("this host") counts as local too. No other machine can be
    // such a peer: it is never a valid source address of a connection, and
    // the kernel drops packets that claim it as martians, so the rule lets
    // no remote caller through.
    if (address.is_v4())
        return address.to_v4() == asio::ip::address_v4::loopback() ||
               address.to_v4() == asio::ip::address_v4::any();
    return address.to_v6() == asio::ip::address_v6::loopback();
}

bool authenticated(const Request& r) {
    if (isLocal(r)) return true;
    return tokenKnown(presentedToken(r));
}

bool tokenKnown(std::string_view token) {
    if (token.empty()) return false;
    // A shared lock lets lookups run side by side; only the insertion in generateToken() excludes
    // them.
    std::shared_lock lock(authTokens.lock);
    return authTokens.tokens.count(std::string(token)) > 0;
}

std::string generateToken() {
    // 248 is the largest multiple of 62 that fits a byte: higher draws are
    // rejected, so every character is equally likely.
    std::string token;
    unsigned char pool[64];
    while (token.size() < kTokenLength) {
        fillRandom(pool, sizeof pool);
        for (unsigned char b : pool) {
            if (b >= 248) continue;
            // The 248 accepted values cover the alphabet exactly four times: 0, 62, 124 and 186
            // all give "a".
            token += kTokenAlphabet[b % 62];
            if (token.size() == kTokenLength) break;
        }
    }
    // Taken only once the token is complete, so lookups do not wait while random bytes are drawn.
    std::unique_lock lock(authTokens.lock);
    authTokens.tokens.insert(token);
    return token;
}

namespace {

asio::awaitable<void> isTokenValid(Request& r, Response& w) {
    bool ok = authenticated(r);
    json::object answer = successResponse(ok);
    co_await writeJSON(w, ok ? 200 : 401, std::move(answer));
}

asio::awaitable<void> login(Request& r, Response& w) {
    if (isLocal(r)) {
        json::object answer = loginResponse(kLocalMarker);
        co_await writeJSON(w, 200, std::move(answer));
        co_return;
    }
    json::value body;
    std::string serial;
    std::string bodyError = co_await readJSONBody(r, body);
    if (!bodyError.empty() || !RecordDecoder(body).text("auth", serial).ok()) {
        co_await writeError(w, 400, "failed to parse request body");
        co_return;
    }
    SendCommand check{"check_auth", {}};
    check.params["serial"] = serial;
    CommandResult res = co_await communicate(std::move(check));
    if (!res.ok) {
        // Unlike the forwarded routes, a login writes no log line for this.
        co_await writeError(w, 500, kDaemonUnreachable);
        co_return;
    }
    DaemonVerdict verdict;
    std::string parseError;
    if (!decodeVerdict(res.answer, verdict, parseError)) {
        logf("failed to parse auth response: ", parseError);
        co_await writeError(w, 500, "failed to parse auth response");
        co_return;
    }
    // Only "success" counts: the daemon's reason is not passed on.
    json::object answer = verdict.success ? loginResponse(generateToken()) : loginRejected();
    co_await writeJSON(w, verdict.success ? 200 : 401, std::move(answer));
}

void describeTokenCheck(Operation& op) {
    op.area("auth")
        .text(
            "Whether the caller may use the routes that need a token: callers on the board "
            "itself always may, others with a token from login.")
        .answer("200",
                openapi::answer("The caller may", openapi::kJson, openapi::schemaRef("TokenCheck")))
        .answer("401", openapi::answer("The caller may not", openapi::kJson,
                                       openapi::schemaRef("TokenCheck")));
}

void describeLogin(Operation& op) {
    op.area("auth")
        .text(
            "Has the daemon judge the serial and answers a new token for it. A caller on the "
            "board itself needs no token and gets the marker \"HOUSE\", which grants nothing.")
        .set("requestBody",
             openapi::requestBody(openapi::kJson, openapi::schemaRef("LoginRequest")))
        .answer("200",
                openapi::answer("The token", openapi::kJson, openapi::schemaRef("LoginAnswer")))
        .answer("400", openapi::errorAnswer("The body is not a login request"))
        .answer("401", openapi::errorAnswer("The daemon rejected the serial: \"invalid auth\""))
        .answer("500",
                openapi::errorAnswer("The daemon is unreachable or its answer is not understood"));
}

}  // namespace

Endpoint tokenCheckEndpoint() {
    return {isTokenValid, describeTokenCheck};
}

Endpoint loginEndpoint() {
    return {login, describeLogin};
}

}  // namespace qweb
