// The request and response objects that every gateway handler works with.
//
// A connection reads a request's header first, routes on it, and then runs the
// handler. The body is NOT read before the handler runs: a handler that needs
// it pulls it in pieces, so an upload of any size is never held in memory.
//
// Reading the body in chunks:
//
//     std::array<char, 64 * 1024> buf;
//     for (;;) {
//         boost::system::error_code ec;
//         std::size_t n = co_await req.readSome(asio::buffer(buf), ec);
//         if (ec) { /* the client broke off or sent a malformed body */ break; }
//         if (n == 0) break;  // end of the body
//         consume(buf.data(), n);
//     }
//
// A handler need not read the body at all: the connection discards what is
// left after the handler returns (or closes the connection when that is the
// sounder choice), so the next request on the connection is read correctly.
//
// Answering:
//   - whole answers: set headers with res.set(...), then `co_await res.send(status, body)`;
//   - streamed answers with a length known up front: `co_await res.sendHeader(status, length)`,
//     then `co_await res.sendBody(chunk)` until `length` bytes are written. When the source
//     fails midway (a file read error), call res.closeConnection() and return: the client
//     sees the body end early and the connection is closed;
//   - a file range: `co_await res.sendFile(status, fd, offset, length)` does the above;
//   - a handler that sends nothing answers status 200 with an empty body.
// For HEAD requests every body is withheld automatically; the handler runs in full.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qweb {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Where a request's body comes from; implemented by the connection.
class BodySource {
  public:
    virtual ~BodySource() = default;
    // Reads the next piece of the body into `buffer`; 0 with no error at the end.
    virtual asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer,
                                                  boost::system::error_code& ec) = 0;
    virtual bool done() const = 0;
};

// Where a response goes; implemented by the connection.
class ResponseSink {
  public:
    virtual ~ResponseSink() = default;
    // Writes the header; the body (if any) follows through writeBody.
    virtual asio::awaitable<bool> writeHeader(http::response_header<>& header) = 0;
    virtual asio::awaitable<bool> writeBody(asio::const_buffer data) = 0;
    // Writes `length` bytes of the open file `fd` from `offset` as body (after
    // the header). False when the file or the connection failed before the end.
    // By default the file is read in pieces and written through writeBody.
    virtual asio::awaitable<bool> writeFile(int fd, std::uint64_t offset, std::uint64_t length);
};

// The other end of a request's connection: its address, or, when the socket
// could not tell it, the reason.
struct Peer {
    std::optional<asio::ip::tcp::endpoint> endpoint;
    std::string error;

    // A peer written as "host:port" ("[v6]:port" for IPv6), for callers that
    // make requests without a connection (tests, fuzzers).
    static Peer fromText(std::string_view addr);
};

class Request {
  public:
    Request(http::request_header<> header, Peer peer, BodySource* body = nullptr);
    Request(http::request_header<> header, std::string_view peerText, BodySource* body = nullptr)
        : Request(std::move(header), Peer::fromText(peerText), body) {}

    http::verb method() const { return header_.method(); }
    std::string_view methodString() const { return header_.method_string(); }
    // The request target as sent: path and query, still percent-encoded.
    std::string_view target() const { return header_.target(); }
    std::string_view rawPath() const;
    std::string_view rawQuery() const;
    // The first value of a form-encoded query parameter ("+" is a blank,
    // percent-escapes decoded); empty when absent.
    std::string queryValue(std::string_view name) const;
    // The first value of a header; names are matched without regard to case.
    std::string_view header(std::string_view name) const;
    const http::request_header<>& headers() const { return header_; }
    // The percent-decoded value of a "{name}" segment of the matched route.
    std::string pathValue(std::string_view name) const;
    // The address the request came from.
    const Peer& peer() const { return peer_; }

    // Reads the next piece of the body; returns 0 at its end. See the top of this file.
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer,
                                          boost::system::error_code& ec);
    bool bodyDone() const;

    // Set by the router.
    void setPathValues(std::vector<std::pair<std::string, std::string>> values) {
        pathValues_ = std::move(values);
    }

  private:
    http::request_header<> header_;
    Peer peer_;
    BodySource* body_;
    std::vector<std::pair<std::string, std::string>> pathValues_;
};

class Response {
  public:
    Response(ResponseSink& sink, bool headRequest) : sink_(sink), head_(headRequest) {}

    void set(http::field name, std::string_view value) { header_.set(name, value); }
    void set(std::string_view name, std::string_view value) { header_.set(name, value); }
    http::response_header<>& header() { return header_; }

    // A whole answer with Content-Length. Returns false when the connection failed.
    asio::awaitable<bool> send(http::status status, std::string_view body);
    // The header of a streamed answer of `contentLength` bytes.
    asio::awaitable<bool> sendHeader(http::status status, std::uint64_t contentLength);
    // One piece of a streamed body (never more than announced).
    asio::awaitable<bool> sendBody(asio::const_buffer data);
    // Streams `length` bytes of the open file `fd` from `offset` as the body,
    // header included. On a read error midway the connection is closed.
    asio::awaitable<bool> sendFile(http::status status, int fd, std::uint64_t offset,
                                   std::uint64_t length);
    // Ends the connection once the handler returns (after a broken stream).
    void closeConnection() { close_ = true; }

    bool headerSent() const { return headerSent_; }
    bool headRequest() const { return head_; }
    bool closeRequested() const { return close_; }
    // True when a streamed body ended short of its announced length.
    bool incomplete() const { return headerSent_ && written_ < announced_; }
    http::status status() const { return header_.result(); }

  private:
    ResponseSink& sink_;
    bool head_;
    http::response_header<> header_;
    bool headerSent_ = false;
    bool close_ = false;
    std::uint64_t announced_ = 0;
    std::uint64_t written_ = 0;
};

using Handler = std::function<asio::awaitable<void>(Request&, Response&)>;

}  // namespace qweb
