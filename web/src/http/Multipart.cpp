/*
 * Turns a multipart body that arrives in pieces into a stream of part events.
 * boundaryFromContentType() takes the boundary from the request header by way of
 * parseHeaderValue(), which headers() uses again for a part's Content-Disposition. feed() appends
 * the chunk to buffer_ and runs the step for the current state until one needs more bytes; the
 * steps consume the buffer from its front and move state_ on. A part begins in headers() and ends
 * in afterDelimiter(), with inPart_ telling whether bytes belong to a part or to the preamble.
 * finish() has to follow the last chunk, as it is what reports a body cut short.
 */
#include "Multipart.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace multipart {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool isTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

char toLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), toLower);
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool isBoundaryChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Reads the token or quoted string at the front of `rest` into `out`.
bool readParameterValue(std::string_view& rest, std::string& out) {
    // i starts past the opening quote, and success leaves `rest` just behind the closing one,
    // where the caller looks for the next ';'.
    if (!rest.empty() && rest.front() == '"') {
        for (std::size_t i = 1; i < rest.size(); ++i) {
            char c = rest[i];
            if (c == '"') {
                rest.remove_prefix(i + 1);
                return true;
            }
            // A backslash makes the next character literal, so "a\"b" yields a"b; as the last byte
            // it has nothing to escape and the value fails.
            if (c == '\\') {
                if (++i == rest.size()) return false;
                c = rest[i];
            }
            out.push_back(c);
        }
        return false;  // unterminated
    }
    std::size_t n = 0;
    while (n < rest.size() && isTokenChar(rest[n])) ++n;
    out.assign(rest.substr(0, n));
    rest.remove_prefix(n);
    return n > 0;
}

void skipBlanks(std::string_view& rest) {
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
}

}  // namespace

// Cuts the type off at the first ';', then consumes one `;name=value` per round from the front of
// `rest`. The text `Form-Data; Name="A"` gives the type form-data and the parameter name with
// value A.
std::optional<HeaderValue> parseHeaderValue(std::string_view value, std::string& error) {
    HeaderValue result;
    std::string_view rest = value;
    std::size_t typeEnd = std::min(rest.find(';'), rest.size());
    std::string_view type = trimmed(rest.substr(0, typeEnd));
    if (type.empty() ||
        !std::all_of(type.begin(), type.end(), [](char c) { return isTokenChar(c) || c == '/'; })) {
        error = "malformed header value";
        return std::nullopt;
    }
    result.type = lowered(type);
    rest.remove_prefix(typeEnd);

    // After a value, a round must find the end of the text or a ';', so stray text as in `a=b c`
    // is rejected here.
    while (true) {
        skipBlanks(rest);
        if (rest.empty()) break;
        if (rest.front() != ';') {
            error = "malformed header parameter";
            return std::nullopt;
        }
        rest.remove_prefix(1);
        skipBlanks(rest);
        // A second ';' is left in place for the next round to take as its separator, so `a=1;;b=2`
        // and a trailing ';' are both accepted.
        if (rest.empty() || rest.front() == ';') continue;  // an empty parameter

        std::size_t n = 0;
        while (n < rest.size() && isTokenChar(rest[n])) ++n;
        std::string name = lowered(rest.substr(0, n));
        rest.remove_prefix(n);
        skipBlanks(rest);
        if (name.empty() || rest.empty() || rest.front() != '=') {
            error = "malformed header parameter";
            return std::nullopt;
        }
        rest.remove_prefix(1);
        skipBlanks(rest);
        std::string paramValue;
        if (!readParameterValue(rest, paramValue)) {
            error = "malformed header parameter";
            return std::nullopt;
        }
        // Names are already lower-cased, so `Name` and `name` collide; emplace() keeps the first
        // and reports the second.
        if (!result.params.emplace(std::move(name), std::move(paramValue)).second) {
            error = "repeated header parameter";
            return std::nullopt;
        }
    }
    return result;
}

std::optional<std::string> boundaryFromContentType(std::string_view contentType,
                                                   std::string& error) {
    if (trimmed(contentType).empty()) {
        error = "request Content-Type isn't multipart/form-data";
        return std::nullopt;
    }
    auto value = parseHeaderValue(contentType, error);
    if (!value) {
        error = "malformed Content-Type: " + error;
        return std::nullopt;
    }
    if (value->type != "multipart/form-data") {
        error = "request Content-Type isn't multipart/form-data";
        return std::nullopt;
    }
    auto it = value->params.find("boundary");
    if (it == value->params.end()) {
        error = "no multipart boundary param in Content-Type";
        return std::nullopt;
    }
    const std::string& boundary = it->second;
    // A boundary has 1 to 70 characters. A blank may stand inside it but not at its end, where it
    // could not be told from the padding of a delimiter line.
    if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ' ||
        !std::all_of(boundary.begin(), boundary.end(), isBoundaryChar)) {
        error = "invalid multipart boundary";
        return std::nullopt;
    }
    return boundary;
}

// Keeps a reference to `events`, which must outlive the parser.
Parser::Parser(std::string boundary, Events& events, Limits limits)
    : delimiter_("\r\n--" + boundary), events_(events), limits_(limits) {
    // The opening delimiter may begin the body without a line break before
    // it; a line break put in front lets one search find both forms.
    buffer_ = kCrlf;
}

// The false result lets finish() fail in one statement. The step functions ignore it and return
// Progress, which brings feed() round to its Failed case. The buffered bytes are dropped, as no
// later call reads them.
bool Parser::fail(std::string message) {
    state_ = State::Failed;
    error_ = std::move(message);
    buffer_.clear();
    buffer_.shrink_to_fit();
    return false;
}

std::size_t Parser::findDelimiter(std::size_t from) const {
    if (buffer_.size() < from + delimiter_.size()) return std::string::npos;
    const void* hit =
        memmem(buffer_.data() + from, buffer_.size() - from, delimiter_.data(), delimiter_.size());
    if (hit == nullptr) return std::string::npos;
    return static_cast<std::size_t>(static_cast<const char*>(hit) - buffer_.data());
}

bool Parser::feed(std::string_view chunk) {
    if (state_ == State::Failed) return false;
    if (state_ == State::Done) return true;
    if (state_ == State::Body && bodyFromChunk(chunk)) return true;
    buffer_.append(chunk);
    // One chunk may hold several short parts, so steps run until one asks for more. Progress must
    // mean that the state changed or bytes were consumed, or this loop would not end.
    while (true) {
        Step step = Step::NeedMore;
        switch (state_) {
            case State::Preamble:
                step = preamble();
                break;
            case State::AfterDelimiter:
                step = afterDelimiter();
                break;
            case State::Headers:
                step = headers();
                break;
            case State::Body:
                step = body();
                break;
            case State::Done:
                buffer_.clear();
                return true;
            case State::Failed:
                return false;
        }
        if (step == Step::NeedMore) return true;
    }
}

bool Parser::finish() {
    switch (state_) {
        case State::Done:
            return true;
        case State::Failed:
            return false;
        case State::Preamble:
            return fail("no boundary found in body");
        case State::Headers:
            return fail("unexpected end of body in part headers");
        // A body that stops right after a delimiter, or after the first '-' of a close delimiter,
        // ends up here too.
        case State::AfterDelimiter:
        case State::Body:
            return fail("missing close delimiter at end of body");
    }
    return false;
}

Parser::Step Parser::preamble() {
    std::size_t at = findDelimiter(0);
    if (at == std::string::npos) {
        // Keep only what could still begin a delimiter.
        std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
        // With the boundary XYZ the delimiter has 7 bytes, so at most 6 are kept: 7 could only be
        // a full match, which the search has ruled out.
        buffer_.erase(0, buffer_.size() - keep);
        return Step::NeedMore;
    }
    // The delimiter itself stays at the front of the buffer, where afterDelimiter() expects it.
    buffer_.erase(0, at);
    state_ = State::AfterDelimiter;
    return Step::Progress;
}

// The buffer begins with a delimiter; what follows decides whether it is a
// close delimiter ("--"), a delimiter line (blanks then CR LF), or merely
// text that happens to start like one.
Parser::Step Parser::afterDelimiter() {
    const std::size_t end = delimiter_.size();
    // A close delimiter and the shortest delimiter line both need two bytes more, so the decision
    // waits for them.
    if (buffer_.size() < end + 2) return Step::NeedMore;
    bool isDelimiter = false;
    if (buffer_[end] == '-' && buffer_[end + 1] == '-') {
        if (inPart_) events_.partEnd();
        inPart_ = false;
        state_ = State::Done;
        buffer_.clear();
        return Step::Progress;
    }
    std::size_t i = end;
    while (i < buffer_.size() && isBlank(buffer_[i])) ++i;
    // Tested before more bytes are asked for, so a long run of blanks fails instead of filling the
    // buffer. With the default limit 256 blanks pass and 257 fail.
    if (i - end > limits_.maxPadding) {
        fail("boundary line padding too long");
        return Step::Progress;
    }
    if (i + 1 >= buffer_.size()) return Step::NeedMore;
    isDelimiter = buffer_[i] == '\r' && buffer_[i + 1] == '\n';
    if (!isDelimiter) {
        // Not a boundary line: its first byte is content (or preamble), and
        // the search resumes right after it.
        if (inPart_) events_.partData(std::string_view(buffer_).substr(0, 1));
        buffer_.erase(0, 1);
        state_ = inPart_ ? State::Body : State::Preamble;
        return Step::Progress;
    }
    // The old part is closed before the headers of the next one are read, so parts never overlap
    // for the receiver.
    if (inPart_) events_.partEnd();
    inPart_ = false;
    buffer_.erase(0, i + 2);
    state_ = State::Headers;
    return Step::Progress;
}

Parser::Step Parser::headers() {
    std::size_t blockLength = 0;  // header lines and the blank line ending them
    // A part without headers. The line break of the delimiter line is already consumed, so the
    // blank line comes first and a search for two line breaks in a row would miss it.
    if (buffer_.starts_with(kCrlf)) {
        blockLength = 2;
    } else {
        std::size_t at = buffer_.find("\r\n\r\n");
        if (at == std::string::npos) {
            // The block ends at least one byte beyond what is buffered.
            if (buffer_.size() >= limits_.maxHeaderBytes) {
                fail("part header block too large");
                return Step::Progress;
            }
            return Step::NeedMore;
        }
        blockLength = at + 4;
    }
    // A block that arrived complete did not go through the size test above, so it is measured
    // here.
    if (blockLength > limits_.maxHeaderBytes) {
        fail("part header block too large");
        return Step::Progress;
    }
    // Counted once the block is complete, because headers() starts again from the top for each
    // chunk until then.
    if (++parts_ > limits_.maxParts) {
        fail("too many parts");
        return Step::Progress;
    }

    // Split into logical lines, joining folded continuation lines.
    std::vector<std::string> lines;
    // Leaves out the blank line but keeps the line break of the last header; for a part without
    // headers the view is empty.
    std::string_view block(buffer_.data(), blockLength - 2);
    while (!block.empty()) {
        std::size_t eol = block.find(kCrlf);
        std::string_view line = block.substr(0, eol);
        block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
        if (!line.empty() && isBlank(line.front())) {
            if (lines.empty()) {
                fail("malformed part header");
                return Step::Progress;
            }
            lines.back().append(" ").append(trimmed(line));
        } else {
            lines.emplace_back(line);
        }
    }

    PartHeaders part;
    bool sawDisposition = false;
    for (const std::string& line : lines) {
        std::size_t colon = line.find(':');
        std::string_view name = std::string_view(line).substr(0, colon);
        if (colon == std::string::npos || name.empty() ||
            !std::all_of(name.begin(), name.end(), isTokenChar)) {
            fail("malformed part header");
            return Step::Progress;
        }
        std::string key = lowered(name);
        std::string_view value = trimmed(std::string_view(line).substr(colon + 1));
        if (key == "content-disposition") {
            if (sawDisposition) {
                fail("repeated Content-Disposition in part");
                return Step::Progress;
            }
            sawDisposition = true;
            std::string error;
            auto disposition = parseHeaderValue(value, error);
            if (!disposition) {
                fail("malformed Content-Disposition in part: " + error);
                return Step::Progress;
            }
            if (disposition->type == "form-data") {
                auto& params = disposition->params;
                if (auto it = params.find("name"); it != params.end()) part.name = it->second;
                if (auto it = params.find("filename"); it != params.end())
                    part.filename = it->second;
            }
        } else if (key == "content-type") {
            part.contentType = value;
        }
    }

    // The buffer now starts with the content, or with the next delimiter's line break if the part
    // is empty.
    buffer_.erase(0, blockLength);
    inPart_ = true;
    state_ = State::Body;
    events_.partBegin(part);
    return Step::Progress;
}

// The common case inside a large part: no delimiter begins in the kept bytes
// or in the chunk. The content then goes out straight from the chunk, without
// passing through the buffer, which keeps only the chunk's last bytes (they
// could begin a delimiter). Returns false, having changed nothing, otherwise.
bool Parser::bodyFromChunk(std::string_view chunk) {
    const std::size_t keep = delimiter_.size() - 1;
    const std::size_t kept = buffer_.size();
    // A chunk this short has nothing to pass on and could not fill the look-behind by itself, so
    // it goes through body().
    if (chunk.size() <= keep || kept > keep) return false;
    // A delimiter that begins in the kept bytes ends within the chunk's first `keep`.
    buffer_.append(chunk.substr(0, keep));
    const bool straddles = findDelimiter(0) != std::string::npos;
    buffer_.resize(kept);
    if (straddles ||
        memmem(chunk.data(), chunk.size(), delimiter_.data(), delimiter_.size()) != nullptr)
        return false;
    // The kept bytes are older than the chunk and go out first. With a 7-byte delimiter, 6 kept
    // bytes and a chunk of 100, the receiver gets 6 bytes, then 94, and the last 6 are kept.
    if (kept > 0) events_.partData(buffer_);
    events_.partData(chunk.substr(0, chunk.size() - keep));
    buffer_.assign(chunk.substr(chunk.size() - keep));
    return true;
}

Parser::Step Parser::body() {
    std::size_t at = findDelimiter(0);
    if (at == std::string::npos) {
        // These last bytes are held back because content already handed out could not be recalled
        // if they turned out to begin a delimiter.
        std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
        std::size_t emit = buffer_.size() - keep;
        if (emit > 0) {
            // The view points into buffer_ and goes stale with the erase below, so a receiver must
            // use or copy the bytes during the call.
            events_.partData(std::string_view(buffer_).substr(0, emit));
            buffer_.erase(0, emit);
        }
        return Step::NeedMore;
    }
    // A delimiter at offset 0 means there is no content left to report, so an empty part gets no
    // partData() from here.
    if (at > 0) {
        events_.partData(std::string_view(buffer_).substr(0, at));
        buffer_.erase(0, at);
    }
    state_ = State::AfterDelimiter;
    return Step::Progress;
}

}  // namespace multipart
