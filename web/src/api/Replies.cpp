#include "Replies.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>

#include "DaemonLink.hpp"
#include "Log.hpp"

namespace qweb {

json::object makeRecord(std::initializer_list<std::pair<std::string_view, json::value>> members) {
    json::object record;
    for (const auto& [name, value] : members) record[name] = value;
    return record;
}

asio::awaitable<void> writeError(Response& w, unsigned status, std::string_view errMsg) {
    return writeJSON(w, status, makeRecord({{"success", false}, {"error", json::string(errMsg)}}));
}

asio::awaitable<void> writeJSON(Response& w, unsigned status, json::object v) {
    w.set(http::field::content_type, "application/json");
    std::string body = encodeRecord(v);
    co_await w.send(static_cast<http::status>(status), body);
}

asio::awaitable<void> answerDaemonUnreachable(Response& w) {
    logf("Communication with daemon failed");
    return writeError(w, 500, kDaemonUnreachable);
}

asio::awaitable<std::string> readJSONBody(Request& r, json::value& v) {
    std::string body;
    std::array<char, 16 * 1024> chunk;
    while (body.size() < kMaxJsonBody) {
        boost::system::error_code ec;
        std::size_t want = std::min(chunk.size(), kMaxJsonBody - body.size());
        std::size_t n = co_await r.readSome(asio::buffer(chunk.data(), want), ec);
        if (ec) co_return "failed to read body: " + ec.message();
        if (n == 0) break;
        body.append(chunk.data(), n);
    }
    std::string error;
    if (!parseJson(body, v, error)) co_return "invalid json: " + error;
    co_return std::string();
}

}  // namespace qweb
