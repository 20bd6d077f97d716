/*
 * Picks apart a request's target, query and headers on demand, and sends a response while keeping
 * count of its body. The raw parts of a request are views into its stored header, so they last no
 * longer than the request; decoded values are copies. A response hands its header to the sink
 * first and notes the announced length, against which later body bytes are cut off and counted.
 * File bodies go to the sink in one call, whose default reads the file piece by piece.
 */
#include "HttpTypes.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <system_error>

#include "Url.hpp"

namespace qweb {

namespace beast = boost::beast;

Peer Peer::fromText(std::string_view addr) {
    Peer peer;
    std::string host, port;
    if (!splitHostPort(addr, host, port, peer.error)) return peer;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    unsigned short number = 0;
    auto [end, bad] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first non-digit and rejects numbers too large for the type, so "80x"
    // fails on the end check and "70000" on the error code. The endpoint stays unset on failure.
    if (ec || bad != std::errc() || end != port.data() + port.size()) {
        peer.error = "address " + std::string(addr) + ": not an address and port";
        return peer;
    }
    peer.endpoint.emplace(address, number);
    return peer;
}

Request::Request(http::request_header<> header, Peer peer, BodySource* body)
    : header_(std::move(header)), peer_(std::move(peer)), body_(body) {}

std::string_view Request::rawPath() const {
    // Split by hand rather than with Boost.URL's parsers, which refuse a
    // whole target over one character outside RFC 3986 ("<", "{", a raw
    // "%"), where the gateway routes such a path like any other.
    std::string_view t = target();
    // Absolute form ("http://host/path"): only the path counts.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (t.size() >= scheme.size() && beast::iequals(t.substr(0, scheme.size()), scheme)) {
            t.remove_prefix(scheme.size());
            std::size_t slash = t.find('/');
            t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
            break;
        }
    }
    std::size_t end = t.find_first_of("?#");
    return end == std::string_view::npos ? t : t.substr(0, end);
}

std::string_view Request::rawQuery() const {
    std::string_view t = target();
    std::size_t q = t.find('?');
    if (q == std::string_view::npos) return {};
    t.remove_prefix(q + 1);
    std::size_t hash = t.find('#');
    return hash == std::string_view::npos ? t : t.substr(0, hash);
}

// Boost.URL's query view refuses a whole query over one malformed pair;
// here such a pair is skipped alone, as are pairs holding ";".
std::string Request::queryValue(std::string_view name) const {
    std::string_view q = rawQuery();
    while (!q.empty()) {
        std::size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        // The rest is moved on before any pair is judged, so a skipped pair cannot stall the loop.
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        // A pair without "=" is all key with an empty value, since substr up to npos takes the
        // whole pair.
        std::size_t eq = pair.find('=');
        std::string key, value;
        if (!percentDecode(pair.substr(0, eq), key, true)) continue;
        if (eq != std::string_view::npos && !percentDecode(pair.substr(eq + 1), value, true))
            continue;
        // For "a=1&a=2" the answer to "a" is "1". An empty result can mean either "a=" or no such
        // parameter.
        if (key == name) return value;
    }
    return {};
}

std::string_view Request::header(std::string_view name) const {
    auto it = header_.find(name);
    return it == header_.end() ? std::string_view() : std::string_view(it->value());
}

std::string Request::pathValue(std::string_view name) const {
    for (const auto& [n, v] : pathValues_)
        if (n == name) return v;
    return {};
}

asio::awaitable<std::size_t> Request::readSome(asio::mutable_buffer buffer,
                                               boost::system::error_code& ec) {
    ec = {};
    // A request without a body source reads as one whose body has already ended.
    if (!body_) co_return 0;
    co_return co_await body_->readSome(buffer, ec);
}

bool Request::bodyDone() const {
    return !body_ || body_->done();
}

asio::awaitable<bool> Response::send(http::status status, std::string_view body) {
    // 204 and 304 answers carry no body, so the given one is dropped and no length is announced,
    // which keeps incomplete() false.
    bool bodyAllowed = status != http::status::not_modified && status != http::status::no_content;
    if (!bodyAllowed) {
        header_.result(status);
        headerSent_ = true;
        co_return co_await sink_.writeHeader(header_);
    }
    if (!co_await sendHeader(status, body.size())) co_return false;
    if (body.empty()) co_return true;
    co_return co_await sendBody(asio::buffer(body.data(), body.size()));
}

asio::awaitable<bool> Response::sendHeader(http::status status, std::uint64_t contentLength) {
    header_.result(status);
    header_.set(http::field::content_length, std::to_string(contentLength));
    // Set before the write, so it holds even when the write fails.
    headerSent_ = true;
    announced_ = contentLength;
    // Counting the body as written keeps incomplete() from reporting a HEAD answer as cut short.
    if (head_) written_ = contentLength;  // nothing more goes out for HEAD
    co_return co_await sink_.writeHeader(header_);
}

asio::awaitable<bool> Response::sendBody(asio::const_buffer data) {
    if (head_) co_return true;
    // With 10 bytes announced and 8 written, a chunk of 5 is trimmed to 2 and the call still
    // returns true.
    std::uint64_t room = announced_ - written_;
    if (data.size() > room) data = asio::buffer(data.data(), static_cast<std::size_t>(room));
    if (data.size() == 0) co_return true;
    written_ += data.size();
    co_return co_await sink_.writeBody(data);
}

asio::awaitable<bool> Response::sendFile(http::status status, int fd, std::uint64_t offset,
                                         std::uint64_t length) {
    bool started = co_await sendHeader(status, length);
    if (!started) co_return false;
    if (head_ || length == 0) co_return true;
    // This bypasses sendBody, so the bytes are added to written_ below, and only on success; after
    // a failure incomplete() stays true.
    bool bodySent = co_await sink_.writeFile(fd, offset, length);
    if (!bodySent) {
        // The file failed or shrank, or the client went: the body cannot be completed.
        closeConnection();
        co_return false;
    }
    written_ += length;
    co_return true;
}

asio::awaitable<bool> ResponseSink::writeFile(int fd, std::uint64_t offset, std::uint64_t length) {
    std::array<char, 64 * 1024> buf;
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
        // pread takes an explicit offset and leaves the descriptor's own file position alone.
        ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before the promised length.
        if (n <= 0) co_return false;
        if (!co_await writeBody(asio::buffer(buf.data(), static_cast<std::size_t>(n))))
            co_return false;
        // Advances by what was read, which may be less than asked: 100000 bytes take at least two
        // rounds, 65536 and then 34464.
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    co_return true;
}

}  // namespace qweb
