// Runs a handler (or the router) on one request in-process, capturing the answer.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <string>

#include "HttpTypes.hpp"
#include "Router.hpp"

namespace inprocess {

using namespace qweb;

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    // The name must have the same letter case as in the stored header. A missing header and an
    // empty one both give "".
    std::string header(const std::string& n) const {
        auto it = headers.find(n);
        return it == headers.end() ? std::string() : it->second;
    }
};

class CaptureSink : public ResponseSink {
  public:
    Answer answer;
    asio::awaitable<bool> writeHeader(http::response_header<>& h) override {
        answer.status = h.result_int();
        // A field that occurs more than once keeps only its last value here.
        for (const auto& f : h)
            answer.headers[std::string(f.name_string())] = std::string(f.value());
        co_return true;
    }
    asio::awaitable<bool> writeBody(asio::const_buffer data) override {
        answer.body.append(static_cast<const char*>(data.data()), data.size());
        co_return true;
    }
};

// io.run() returns once the handler has finished and no work is left, so the request, sink and
// response on this stack outlive the coroutine. An exception that escapes it is dropped by
// `detached`, and the status stays 0 if no header was written.
inline Answer run(const Router& router, http::verb method, std::string target,
                  std::map<std::string, std::string> headers = {}) {
    http::request_header<> h;
    h.method(method);
    h.target(target);
    h.version(11);
    for (const auto& [n, v] : headers) h.set(n, v);
    Request req(h, "127.0.0.1:1000");
    CaptureSink sink;
    // The flag tells the response that it answers a HEAD request.
    Response res(sink, method == http::verb::head);
    asio::io_context io;
    asio::co_spawn(io, router.serve(req, res), asio::detached);
    io.run();
    return sink.answer;
}

}  // namespace inprocess
