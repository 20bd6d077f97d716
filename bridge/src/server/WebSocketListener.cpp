#include "WebSocketListener.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <sstream>
#include <utility>

#include "VelkorLog.hpp"
#include "WebSocketTransport.hpp"

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;

namespace {

// Time a connection has for its request and the handshake.
constexpr std::chrono::seconds kHandshakeTime{30};

std::string peerOf(const beast::tcp_stream& stream) {
    boost::system::error_code ec;
    const auto peer = stream.socket().remote_endpoint(ec);
    if (ec) return "?";
    std::ostringstream text;
    text << peer;
    return text.str();
}

// One connection from its accept to its upgrade (or refusal).
class Upgrade : public std::enable_shared_from_this<Upgrade> {
  public:
    Upgrade(tcp::socket socket, SessionAdopter& _server, const OriginPolicy& _policy)
        : stream(std::move(socket)), server(_server), policy(_policy) {}

    void start() {
        parser.header_limit(8192);
        parser.body_limit(0);
        stream.expires_after(kHandshakeTime);
        http::async_read(stream, buffer, parser,
                         [self = shared_from_this()](const boost::system::error_code& ec,
                                                     std::size_t) { self->onRequest(ec); });
    }

  private:
    void onRequest(const boost::system::error_code& ec) {
        if (ec) {
            VELKOR_LOG(debug) << "WebSocket request from " << peerOf(stream)
                              << " not read: " << ec.message();
            return;
        }
        const auto& request = parser.get();
        if (!websocket::is_upgrade(request)) {
            refuse(http::status::upgrade_required, "A WebSocket upgrade is expected.\n");
            return;
        }
        const auto origin = request.find(http::field::origin);
        std::optional<std::string> originValue;
        if (origin != request.end()) originValue.emplace(origin->value());
        if (!policy.allows(originValue ? &*originValue : nullptr, request[http::field::host])) {
            VELKOR_LOG(error) << "WebSocket upgrade refused: origin " << *originValue << " (host "
                              << request[http::field::host] << ") from " << peerOf(stream);
            refuse(http::status::forbidden, "This origin may not open a session.\n");
            return;
        }
        ws.emplace(std::move(stream));
        ws->async_accept(request, [self = shared_from_this()](const boost::system::error_code& e) {
            self->onAccepted(e);
        });
    }

    void onAccepted(const boost::system::error_code& ec) {
        if (ec) {
            VELKOR_LOG(debug) << "WebSocket handshake failed: " << ec.message();
            return;
        }
        VELKOR_LOG(info) << "WebSocket session from " << peerOf(beast::get_lowest_layer(*ws));
        server.adopt(std::make_unique<WebSocketTransport>(std::move(*ws)));
    }

    void refuse(http::status status, const char* text) {
        response.emplace(status, parser.get().version());
        response->set(http::field::content_type, "text/plain");
        response->set(http::field::connection, "close");
        if (status == http::status::upgrade_required)
            response->set(http::field::upgrade, "websocket");
        response->body() = text;
        response->prepare_payload();
        http::async_write(
            stream, *response,
            [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                boost::system::error_code ignored;
                self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            });
    }

    beast::tcp_stream stream;
    SessionAdopter& server;
    const OriginPolicy& policy;
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    std::optional<http::response<http::string_body>> response;
    std::optional<WebSocketTransport::Stream> ws;
};

}  // namespace

WebSocketListener::WebSocketListener(const std::string& host, uint16_t port,
                                     boost::asio::io_context& ioContext, SessionAdopter& _server,
                                     OriginPolicy _policy)
    : server(_server), policy(std::move(_policy)), acceptor(ioContext), acceptRetry(ioContext) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(host, ec);
    if (ec) throw boost::system::system_error(ec, "host is not a numeric IPv4 address");
    const tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(tcp::socket::max_listen_connections);
}

void WebSocketListener::listen() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        onAccept(ec, std::move(socket));
    });
}

void WebSocketListener::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) {
        VELKOR_LOG(error) << "Error in WebSocket accept: " << ec.message();
        acceptPause = acceptPause.count() == 0
                          ? std::chrono::milliseconds(5)
                          : std::min(acceptPause * 2, std::chrono::milliseconds(1000));
        acceptRetry.expires_after(acceptPause);
        acceptRetry.async_wait([this](const boost::system::error_code&) { listen(); });
        return;
    }
    acceptPause = {};
    serve(std::move(socket));
    listen();
}

void WebSocketListener::serve(tcp::socket socket) {
    std::make_shared<Upgrade>(std::move(socket), server, policy)->start();
}
