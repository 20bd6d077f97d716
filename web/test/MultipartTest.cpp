/*
 * Checks the streaming multipart parser by turning its callbacks into one line of text and
 * comparing that with a table of expected results. The same table is run with the body whole, byte
 * by byte and split in two at each position, so a result that depends on where the input is cut
 * shows up. Further tests check that large content is passed on as it arrives and that a parser
 * stays finished or failed once it is. The last one covers taking the boundary out of a
 * Content-Type value, which is where the delimiter given to the parser comes from.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Multipart.hpp"

namespace {

// Writes the events as one text: "[name|filename|type]" at a part's start
// (filename "-" when absent), its content, "<end>" at its end, then "OK" or
// "ERR: " and the error. Content pieces are joined, so any chunking of the
// body must give the same text.
class Recorder : public multipart::Events {
  public:
    void partBegin(const multipart::PartHeaders& h) override {
        // The "-" keeps an absent filename apart from an empty one: the table expects [g|-|] for
        // the first and [f||] for the second.
        log += "[" + h.name + "|" + h.filename.value_or("-") + "|" + h.contentType + "]";
    }
    void partData(std::string_view data) override {
        // The parser must not report empty pieces; a part without content gets no partData call.
        ASSERT_FALSE(data.empty());
        log += data;
    }
    void partEnd() override { log += "<end>"; }
    std::string log;
};

// Small enough for short table rows to reach each limit and to step just over it.
multipart::Limits smallLimits() {
    multipart::Limits limits;
    limits.maxHeaderBytes = 128;
    limits.maxParts = 3;
    limits.maxPadding = 8;
    return limits;
}

// Feeds the chunks in order to a parser with the boundary "xyz" and returns the recorded events
// with the outcome. The views must stay valid during the call.
std::string parseChunks(const std::vector<std::string_view>& chunks,
                        multipart::Limits limits = smallLimits()) {
    Recorder recorder;
    multipart::Parser parser("xyz", recorder, limits);
    bool ok = true;
    // feed stands before `&& ok` so that it is still called after a failure. This way the rows
    // also check that later chunks neither add events nor change the error.
    for (auto chunk : chunks) ok = parser.feed(chunk) && ok;
    ok = parser.finish() && ok;
    // An error text must be set exactly when parsing failed.
    EXPECT_EQ(ok, parser.error().empty());
    return recorder.log + (ok ? "OK" : "ERR: " + parser.error());
}

std::string parse(std::string_view body) {
    return parseChunks({body});
}

struct Case {
    const char* what;
    std::string body;
    std::string expected;
};

// The table lives for the whole run, so the tests may keep views into its bodies.
const std::vector<Case>& cases() {
    // The line break before a delimiter belongs to the delimiter, so content "a\r\n\r\n--xyz--"
    // yields "a\r\n". A boundary counts only at a line's start and when followed by "--" or by
    // blanks and a line break; "--xyzz" and "--xyz-x" stay content. The header limit includes the
    // blank line: "X: " is 3 bytes, 121 times 'h' follow and two line breaks add 4, which makes
    // exactly 128. One more 'h' gives 129 and fails. Parts before an error are still reported, as
    // the row with four parts shows.
    static const std::vector<Case> table = {
        {"one file part",
         "--xyz\r\nContent-Disposition: form-data; name=\"report.csv\"; filename=\"x.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\nhello\r\n--xyz--\r\n",
         "[report.csv|x.bin|application/octet-stream]hello<end>OK"},
        {"preamble and epilogue ignored, unquoted parameters",
         "junk --xyz not a line\r\n--xyz\r\ncontent-disposition: form-data; name=a\r\n\r\n1"
         "\r\n--xyz--epilogue\r\n--xyz\r\nnot parsed",
         "[a|-|]1<end>OK"},
        {"two parts, padding after the boundary, empty content",
         "--xyz \t\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\n"
         "\r\n--xyz\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\nv\r\n--xyz--",
         "[f||]<end>[g|-|]v<end>OK"},
        {"text like a delimiter inside content stays content",
         "--xyz\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nA\r\n--xyzz\r\n--xy\r\n"
         "--xyz-x\n--xyz\r\r\n--xyz--",
         "[f|-|]A\r\n--xyzz\r\n--xy\r\n--xyz-x\n--xyz\r<end>OK"},
        {"line breaks inside content are kept",
         "--xyz\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\r\n\r\na\r\n\r\n--xyz--",
         "[f|-|]\r\n\r\na\r\n<end>OK"},
        {"quoted parameter with escapes, semicolons and blanks",
         "--xyz\r\nContent-Disposition: form-data; filename=\"a \\\"b\\\"; c.txt\";name=\"n\"\r\n"
         "\r\nx\r\n--xyz--",
         "[n|a \"b\"; c.txt|]x<end>OK"},
        {"folded header line and a part without headers",
         "--xyz\r\nContent-Disposition: form-data;\r\n name=\"long\"\r\n\r\nx\r\n--xyz\r\n\r\n"
         "y\r\n--xyz--",
         "[long|-|]x<end>[|-|]y<end>OK"},
        {"only a close delimiter", "--xyz--\r\n", "OK"},
        {"empty body", "", "ERR: no boundary found in body"},
        {"no boundary", "hello world\r\n", "ERR: no boundary found in body"},
        {"missing close delimiter",
         "--xyz\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc",
         // the last bytes are held back as a possible delimiter, never delivered
         "[f|-|]ERR: missing close delimiter at end of body"},
        {"body ends at a delimiter",
         "--xyz\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc\r\n--xyz",
         "[f|-|]abcERR: missing close delimiter at end of body"},
        {"body ends in headers", "--xyz\r\nContent-Disposition: form-data",
         "ERR: unexpected end of body in part headers"},
        {"header line without a colon", "--xyz\r\nContent-Disposition form-data\r\n\r\nx",
         "ERR: malformed part header"},
        {"continuation line first", "--xyz\r\n name=x\r\n\r\nx", "ERR: malformed part header"},
        {"unterminated quoted parameter",
         "--xyz\r\nContent-Disposition: form-data; name=\"f\r\n\r\nx\r\n--xyz--",
         "ERR: malformed Content-Disposition in part: malformed header parameter"},
        {"repeated parameter",
         "--xyz\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\nx\r\n--xyz--",
         "ERR: malformed Content-Disposition in part: repeated header parameter"},
        {"repeated Content-Disposition",
         "--xyz\r\nContent-Disposition: form-data; name=a\r\nContent-Disposition: form-data; "
         "name=b\r\n\r\nx\r\n--xyz--",
         "ERR: repeated Content-Disposition in part"},
        {"header block at the limit",
         "--xyz\r\nX: " + std::string(128 - 7, 'h') + "\r\n\r\nx\r\n--xyz--", "[|-|]x<end>OK"},
        {"header block over the limit",
         "--xyz\r\nX: " + std::string(128 - 6, 'h') + "\r\n\r\nx\r\n--xyz--",
         "ERR: part header block too large"},
        {"header block never ending", "--xyz\r\nX: " + std::string(500, 'h'),
         "ERR: part header block too large"},
        {"too many parts",
         "--xyz\r\n\r\n1\r\n--xyz\r\n\r\n2\r\n--xyz\r\n\r\n3\r\n--xyz\r\n\r\n4\r\n--xyz--",
         "[|-|]1<end>[|-|]2<end>[|-|]3<end>ERR: too many parts"},
        {"padding at the limit", "--xyz" + std::string(8, ' ') + "\r\n\r\nx\r\n--xyz--",
         "[|-|]x<end>OK"},
        {"padding over the limit", "--xyz" + std::string(9, ' ') + "\r\n\r\nx\r\n--xyz--",
         "ERR: boundary line padding too long"},
    };
    return table;
}

TEST(MultipartParser, CasesInOneChunk) {
    for (const Case& c : cases()) EXPECT_EQ(parse(c.body), c.expected) << c.what;
}

// The hardest way to cut the input: each delimiter, header line and line break arrives in pieces,
// so the parser has to carry its state over every byte. The empty body makes no feed call at all
// and tests finish() alone.
TEST(MultipartParser, CasesByteByByte) {
    for (const Case& c : cases()) {
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < c.body.size(); ++i)
            bytes.push_back(std::string_view(c.body).substr(i, 1));
        EXPECT_EQ(parseChunks(bytes), c.expected) << c.what;
    }
}

TEST(MultipartParser, EverySplitPositionGivesTheSameParts) {
    for (const Case& c : cases()) {
        std::string_view body = c.body;
        // Both ends are included, so one of the two chunks is empty at the first and last
        // position, and feeding an empty chunk must change nothing. ASSERT stops at the first bad
        // position instead of repeating one failure for each later split.
        for (std::size_t at = 0; at <= body.size(); ++at)
            ASSERT_EQ(parseChunks({body.substr(0, at), body.substr(at)}), c.expected)
                << c.what << ", split at " << at;
    }
}

// Counts the pieces instead of storing them, as only their sizes matter here.
TEST(MultipartParser, LargeContentIsDeliveredInPiecesNotBuffered) {
    // One megabyte in 64 KiB chunks: each chunk is passed on as it arrives,
    // keeping back at most a delimiter's length.
    struct Sizes : multipart::Events {
        void partBegin(const multipart::PartHeaders&) override {}
        void partData(std::string_view d) override {
            total += d.size();
            largest = std::max(largest, d.size());
            pieces++;
        }
        void partEnd() override {}
        std::size_t total = 0, largest = 0, pieces = 0;
    } sizes;
    // No limits are passed, so this runs with the parser's defaults, unlike the table tests.
    multipart::Parser parser("xyz", sizes);
    // The blank line right after the boundary ends an empty header block, so all that follows is
    // content.
    ASSERT_TRUE(parser.feed("--xyz\r\n\r\n"));
    std::string chunk(64 * 1024, 'a');
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(parser.feed(chunk));
    ASSERT_TRUE(parser.feed("\r\n--xyz--"));
    ASSERT_TRUE(parser.finish());
    // The bytes held back must come out in the end, and the closing delimiter must not be counted
    // as content.
    EXPECT_EQ(sizes.total, 16u * chunk.size());
    // The delimiter "\r\n--xyz" is 7 bytes long, so a piece can be at most one chunk plus what was
    // held back before it: 65536 + 7.
    EXPECT_LE(sizes.largest, chunk.size() + 7);
    // A parser that collected the content first would deliver fewer, larger pieces and fail here.
    EXPECT_GE(sizes.pieces, 16u);
}

// Both end states are final. After the close delimiter further input is accepted and ignored;
// after an error each call fails.
TEST(MultipartParser, FeedAfterFailureAndAfterDone) {
    Recorder recorder;
    multipart::Parser parser("xyz", recorder);
    EXPECT_TRUE(parser.feed("--xyz--"));
    EXPECT_TRUE(parser.done());
    EXPECT_TRUE(parser.feed("anything at all"));
    EXPECT_TRUE(parser.finish());

    multipart::Parser bad("xyz", recorder);
    EXPECT_FALSE(bad.feed("--xyz\r\nbroken\r\n\r\n"));
    // Even a valid close delimiter can't revive the failed parser, and the error checked below is
    // still the first one.
    EXPECT_FALSE(bad.feed("--xyz--"));
    EXPECT_FALSE(bad.finish());
    EXPECT_EQ(bad.error(), "malformed part header");
}

TEST(MultipartBoundary, FromContentType) {
    struct Row {
        const char* contentType;
        // The expected boundary when `ok` is true, otherwise the expected error text.
        const char* boundaryOrError;
        bool ok;
    };
    // The type and the parameter name match in any letter case. A blank is allowed inside a quoted
    // boundary but not at its end, and a semicolon is not allowed even in quotes. An empty value
    // fails in two ways: unquoted it is a malformed parameter, quoted it parses but is no valid
    // boundary.
    const Row rows[] = {
        {"multipart/form-data; boundary=abc", "abc", true},
        {"Multipart/Form-Data;BOUNDARY=\"a b:c\"", "a b:c", true},
        {"multipart/form-data; charset=utf-8; boundary=\"----x'()+_,-./:=?\"", "----x'()+_,-./:=?",
         true},
        {"application/json", "request Content-Type isn't multipart/form-data", false},
        {"", "request Content-Type isn't multipart/form-data", false},
        {"multipart/mixed; boundary=abc", "request Content-Type isn't multipart/form-data", false},
        {"multipart/form-data", "no multipart boundary param in Content-Type", false},
        {"multipart/form-data; boundary=", "malformed Content-Type: malformed header parameter",
         false},
        {"multipart/form-data; boundary=\"\"", "invalid multipart boundary", false},
        {"multipart/form-data; boundary=\"ends with blank \"", "invalid multipart boundary", false},
        {"multipart/form-data; boundary=\"semi;colon\"", "invalid multipart boundary", false},
        {"multipart/form-data; boundary=x; boundary=y",
         "malformed Content-Type: repeated header parameter", false},
    };
    for (const Row& row : rows) {
        std::string error;
        auto boundary = multipart::boundaryFromContentType(row.contentType, error);
        EXPECT_EQ(boundary.has_value(), row.ok) << row.contentType;
        // value_or keeps a row that wrongly has no boundary from reading an empty optional; it is
        // reported as a mismatch and the loop goes on.
        EXPECT_EQ(row.ok ? boundary.value_or("") : error, row.boundaryOrError) << row.contentType;
    }
    // The length limit from both sides: 70 characters are accepted and 71 are refused.
    std::string seventy(70, 'b'), error;
    EXPECT_TRUE(
        multipart::boundaryFromContentType("multipart/form-data; boundary=" + seventy, error));
    EXPECT_FALSE(multipart::boundaryFromContentType(
        "multipart/form-data; boundary=" + seventy + "b", error));
}

}  // namespace
