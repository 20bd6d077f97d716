// libFuzzer target for the multipart parser. The input's first line is the
// request's Content-Type, the rest is the body. The body is parsed whole, in
// two pieces split at a position derived from the input, and in small equal
// chunks; all three must report the same parts, content and outcome.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Multipart.hpp"

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Turns the parser's events into one text that run() returns for comparison. Neighbouring content
// pieces are joined without a mark, because chunking may move the cuts between them but not change
// their sum.
class Recorder : public multipart::Events {
  public:
    void partBegin(const multipart::PartHeaders& h) override {
        check(!inPart_, "part begins inside a part");
        inPart_ = true;
        log += '[';
        log += h.name;
        log += '|';
        log += h.filename ? *h.filename : "<none>";
        log += '|';
        log += h.contentType;
        log += ']';
    }
    void partData(std::string_view data) override {
        check(inPart_, "content outside a part");
        check(!data.empty(), "empty content piece");
        log += data;
    }
    void partEnd() override {
        check(inPart_, "part ends outside a part");
        inPart_ = false;
        log += "<end>";
    }
    bool inPart() const { return inPart_; }
    std::string log;

  private:
    bool inPart_ = false;
};

// With a chunkSize of 0 the body is fed as two pieces cut at splitAt, which must not exceed the
// body's size or substr throws. Otherwise the body is fed in pieces of chunkSize.
std::string run(const std::string& boundary, std::string_view body, std::size_t splitAt,
                std::size_t chunkSize) {
    multipart::Limits limits;
    // Limits this low let short inputs reach the limit errors too.
    limits.maxHeaderBytes = 256;
    limits.maxParts = 8;
    limits.maxPadding = 16;
    Recorder recorder;
    multipart::Parser parser(boundary, recorder, limits);
    std::string_view head = body.substr(0, splitAt), tail = body.substr(splitAt);
    bool ok = true;
    if (chunkSize == 0) {
        // feed() stands left of && so that it runs even after a failure: a failed parser has to
        // take further input and stay failed.
        ok = parser.feed(head) && ok;
        ok = parser.feed(tail) && ok;
    } else {
        for (std::size_t i = 0; i < body.size(); i += chunkSize)
            ok = parser.feed(body.substr(i, chunkSize)) && ok;
    }
    ok = parser.finish() && ok;
    check(ok == !parser.failed(), "result and state disagree");
    check(ok == parser.done(), "success without the close delimiter");
    check(!ok || !recorder.inPart(), "success with a part left open");
    check(ok == parser.error().empty(), "error text and result disagree");
    // The error text is part of the result, so all three ways of feeding must fail with the same
    // message.
    return recorder.log + (ok ? "\nOK" : "\nERR " + parser.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t eol = input.find('\n');
    if (eol == std::string_view::npos) return 0;
    std::string error;
    auto boundary = multipart::boundaryFromContentType(input.substr(0, eol), error);
    check(boundary.has_value() == error.empty(), "boundary and error disagree");
    if (!boundary) return 0;
    std::string_view body = input.substr(eol + 1);

    // The cuts come from a hash of the input rather than a random draw, so a failing input fails
    // again when replayed.
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : input) hash = (hash ^ c) * 1099511628211ull;
    // The + 1 allows both ends: a body of 10 bytes is cut at 0 to 10. It also keeps the divisor
    // from being zero for an empty body.
    std::size_t splitAt = hash % (body.size() + 1);
    // The hash's upper half gives chunks of 1 to 13 bytes; an upper half of 27 gives 1 + 27 % 13 =
    // 2.
    std::size_t chunkSize = 1 + (hash >> 32) % 13;

    std::string whole = run(*boundary, body, body.size(), 0);
    std::string split = run(*boundary, body, splitAt, 0);
    std::string chunked = run(*boundary, body, 0, chunkSize);
    check(whole == split, "two pieces differ from the whole body");
    check(whole == chunked, "small chunks differ from the whole body");
    return 0;
}
