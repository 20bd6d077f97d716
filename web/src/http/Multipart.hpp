#pragma once

// A push-style multipart/form-data parser. The body is fed in whatever chunks
// arrive from the connection; the parser reports each part's headers, its
// content in pieces, and its end, without ever holding more than one chunk
// plus a bounded look-behind. Framing follows MIME multipart: the preamble
// and epilogue are ignored, the line break before a delimiter belongs to the
// delimiter, and spaces or tabs may pad a delimiter line.
//
// Plain C++20 only: the fuzz target builds it without the rest of the gateway.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace multipart {

// A header value of the form `type; name=value; name="quoted value"`.
// The type and the parameter names are lower-cased; values are unquoted.
struct HeaderValue {
    std::string type;
    std::map<std::string, std::string> params;
};

// Parses a header value as above; on malformed syntax (a parameter without
// "=", an unterminated quoted string, a repeated parameter) returns nullopt
// and sets `error`.
std::optional<HeaderValue> parseHeaderValue(std::string_view value, std::string& error);

// The boundary of a request whose Content-Type is `contentType`; nullopt with
// `error` set unless it is multipart/form-data with a valid boundary.
std::optional<std::string> boundaryFromContentType(std::string_view contentType,
                                                   std::string& error);

struct PartHeaders {
    std::string name;                     // Content-Disposition "name"
    std::optional<std::string> filename;  // Content-Disposition "filename", if present
    std::string contentType;              // the part's Content-Type, empty if absent
};

class Events {
  public:
    virtual ~Events() = default;
    virtual void partBegin(const PartHeaders& headers) = 0;
    virtual void partData(std::string_view data) = 0;
    virtual void partEnd() = 0;
};

struct Limits {
    std::size_t maxHeaderBytes = 16 * 1024;  // one part's header block, blank line included
    std::size_t maxParts = 1000;
    std::size_t maxPadding = 256;  // blanks after a delimiter
};

class Parser {
  public:
    Parser(std::string boundary, Events& events, Limits limits = {});

    // Feeds the next piece of the body. Returns false once the body is found
    // malformed; error() tells why and later calls do nothing. Bytes after
    // the close delimiter are ignored.
    bool feed(std::string_view chunk);

    // The body has ended: false unless the close delimiter was seen.
    bool finish();

    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }
    const std::string& error() const { return error_; }

  private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };
    enum class Step { Progress, NeedMore };

    Step preamble();
    Step afterDelimiter();
    Step headers();
    Step body();
    bool bodyFromChunk(std::string_view chunk);
    bool fail(std::string message);
    std::size_t findDelimiter(std::size_t from) const;

    const std::string delimiter_;  // CR LF "--" boundary
    Events& events_;
    const Limits limits_;
    State state_ = State::Preamble;
    bool inPart_ = false;  // the delimiter being examined ends a part
    std::size_t parts_ = 0;
    std::string buffer_;  // bytes received but not yet consumed
    std::string error_;
};

}  // namespace multipart
