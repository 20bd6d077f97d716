// The static file service on real files, driven in-process through the router.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "InProcess.hpp"
#include "StaticFiles.hpp"

using namespace qweb;
using inprocess::run;
namespace fs = std::filesystem;

namespace {

// Builds a small tree of files in a temporary directory, puts two static file services on one
// router and checks the status, headers and body of requests run through it. "/doc/" serves the
// doc directory and "/" serves dist for everything else. secret.txt lies beside both roots, so a
// path that escaped either of them would find a real file and answer 200 instead of 404. The
// sniffing test at the end needs no tree and calls the content type functions directly.
class StaticFilesTest : public ::testing::Test {
  protected:
    fs::path root;
    Router router;

    void SetUp() override {
        std::string tmpl = "/tmp/quorin-static-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        write("secret.txt", "outside");
        write("dist/index.html", "<p>front</p>");
        write("dist/app.css", "body{}");
        write("dist/ten.bin", "abcdefghij");
        write("dist/noext", "  <HTML><body>x</body></HTML>");
        write("dist/blob", std::string("\x01\x02\x03", 3));
        // The eight bytes of the PNG signature, then filler; the name has no extension that could
        // give the type away.
        write("dist/pic", "\x89PNG\r\n\x1A\n....");
        write("dist/list/a b.txt", "1");
        write("dist/list/<x>.txt", "2");
        fs::create_directories(root / "dist/list/inner");
        write("dist/sub/index.html", "<p>sub</p>");
        fs::create_directories(root / "dist/odd/index.html");  // not a page: listed
        write("doc/guide.html", "<h1>guide</h1>");
        // 3145735 bytes: the odd 7 leave a short last piece if the file is sent in blocks of a
        // power of two.
        write("dist/big.dat", std::string(3 * 1024 * 1024 + 7, 'b'));
        // The prefix is given twice: the router uses it to match, the service to cut it off, so
        // "/doc/guide.html" is looked up as "guide.html" in its root.
        router.handle("/doc/", staticFiles((root / "doc").string(), "/doc/"));
        router.handle("/", staticFiles((root / "dist").string(), "/"));
    }
    void TearDown() override { fs::remove_all(root); }

    // Creates the parent directories first, so entries may be written in any order.
    void write(const std::string& rel, const std::string& content) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << content;
    }
    inprocess::Answer get(const std::string& target, std::map<std::string, std::string> h = {}) {
        return run(router, http::verb::get, target, std::move(h));
    }
};

TEST_F(StaticFilesTest, FilesDirectoriesAndRedirects) {
    // Each page has one address: a request for index.html is sent to its directory, a directory
    // without its slash gains one, and a file with a trailing slash loses it. The encoded slash in
    // "/list%2Findex.html" still separates the names, but comes back undecoded in the Location.
    // "/%2e%2e/secret.txt" decodes to "/../secret.txt" and cleans to "/secret.txt", which dist
    // does not hold.
    struct Case {
        const char* target;
        int status;
        const char* bodyOrLocation;
    } cases[] = {
        {"/", 200, "<p>front</p>"},
        {"/index.html", 301, "/"},
        {"/sub/index.html?x=1", 301, "/sub/?x=1"},
        // The redirect is cut from the path as sent, escapes and all.
        {"/index%2ehtml", 301, "/"},
        {"/sub/index%2Ehtml", 301, "/sub/"},
        {"/s%75b/%69ndex.html", 301, "/s%75b/"},
        {"/doc/index%2Ehtml", 301, "/doc/"},
        {"/list%2Findex.html", 301, "/list%2F"},
        {"/sub", 301, "/sub/"},
        {"/sub?q", 301, "/sub/?q"},
        {"/sub/", 200, "<p>sub</p>"},
        {"/app.css/", 301, "/app.css"},
        {"/missing/", 404, "404 page not found\n"},
        {"/doc/guide.html", 200, "<h1>guide</h1>"},
        {"/missing.js", 404, "404 page not found\n"},
        {"/doc/missing", 404, "404 page not found\n"},
        // Encoded dots are decoded, then cleaned: the look-up stays in the root.
        {"/%2e%2e/secret.txt", 404, "404 page not found\n"},
        {"/doc/..%2fsecret.txt", 404, "404 page not found\n"},
        {"/list%2f..%2f..%2fsecret.txt", 404, "404 page not found\n"},
    };
    for (const auto& c : cases) {
        auto a = get(c.target);
        EXPECT_EQ(a.status, c.status) << c.target;
        EXPECT_EQ(a.status == 301 ? a.header("Location") : a.body, c.bodyOrLocation) << c.target;
    }
}

TEST_F(StaticFilesTest, DirectoryListing) {
    auto a = get("/list/");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    // The same name is escaped in two ways: percent-encoded in the link, as HTML entities in the
    // visible text.
    EXPECT_NE(a.body.find("<a href=\"%3Cx%3E.txt\">&lt;x&gt;.txt</a>"), std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("<a href=\"a%20b.txt\">a b.txt</a>"), std::string::npos);
    EXPECT_NE(a.body.find("<a href=\"inner/\">inner/</a>"), std::string::npos);
    // The order follows the raw names, where "<" (0x3C) comes before "a" (0x61).
    EXPECT_LT(a.body.find("%3Cx"), a.body.find("a%20b"));  // sorted by name

    a = get("/odd/");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<a href=\"index.html/\">index.html/</a>"), std::string::npos) << a.body;
}

TEST_F(StaticFilesTest, ContentTypes) {
    // A known extension decides the type; "noext", "blob" and "pic" have none, so their first
    // bytes must. Leading spaces and capital letters do not hide the HTML tag in "noext", and the
    // control bytes of "blob" rule out text.
    struct Case {
        const char* target;
        const char* type;
    } cases[] = {
        {"/app.css", "text/css; charset=utf-8"},
        {"/", "text/html; charset=utf-8"},
        {"/noext", "text/html; charset=utf-8"},
        {"/blob", "application/octet-stream"},
        {"/pic", "image/png"},
        {"/list/a%20b.txt", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(get(c.target).header("Content-Type"), c.type) << c.target;
}

TEST_F(StaticFilesTest, ConditionalAndRangeRequests) {
    auto full = get("/ten.bin");
    ASSERT_EQ(full.status, 200);
    std::string lastModified = full.header("Last-Modified");
    ASSERT_FALSE(lastModified.empty());
    EXPECT_EQ(full.header("Accept-Ranges"), "bytes");
    // Sending back the date just received means the file has not changed since, so no body is
    // needed. An older date gets the whole file, and one that cannot be parsed is ignored.
    EXPECT_EQ(get("/ten.bin", {{"If-Modified-Since", lastModified}}).status, 304);
    EXPECT_EQ(get("/ten.bin", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status,
              200);
    EXPECT_EQ(get("/ten.bin", {{"If-Modified-Since", "garbage"}}).status, 200);

    // The file has ten bytes, at offsets 0 to 9. "-3" asks for the last three, so it starts at 10
    // - 3 = 7, and an end or suffix beyond the file is cut to fit. A start at 10 or an end before
    // the start cannot be met and gives 416 with the size. Two ranges at once are answered with
    // the whole file and status 200.
    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* contentRange;
    } cases[] = {
        {"bytes=2-5", 206, "cdef", "bytes 2-5/10"},
        {"bytes=7-", 206, "hij", "bytes 7-9/10"},
        {"bytes=-3", 206, "hij", "bytes 7-9/10"},
        {"bytes=8-100", 206, "ij", "bytes 8-9/10"},
        {"bytes=-100", 206, "abcdefghij", "bytes 0-9/10"},
        {"bytes=10-", 416, nullptr, "bytes */10"},
        {"bytes=5-2", 416, nullptr, "bytes */10"},
        {"bytes=0-0,2-3", 200, "abcdefghij", ""},
    };
    for (const auto& c : cases) {
        auto a = get("/ten.bin", {{"Range", c.range}});
        EXPECT_EQ(a.status, c.status) << c.range;
        // The 416 cases leave the body null because their text is not checked; comparing a
        // std::string with a null pointer would be undefined.
        if (c.body) {
            EXPECT_EQ(a.body, c.body) << c.range;
        }
        EXPECT_EQ(a.header("Content-Range"), c.contentRange) << c.range;
    }
}

TEST_F(StaticFilesTest, LargeFileAndHead) {
    auto a = get("/big.dat");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), 3u * 1024 * 1024 + 7);
    // Compares the announced length with the bytes that arrived, so a body cut short would show.
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    // HEAD must announce the same size as GET without sending any of the 3 MiB.
    auto h = run(router, http::verb::head, "/big.dat");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("Content-Length"), std::to_string(3u * 1024 * 1024 + 7));
    EXPECT_EQ(h.body, "");
}

TEST(Sniffing, FirstBytes) {
    EXPECT_EQ(sniffContentType("<!DOCTYPE html>"), "text/html; charset=utf-8");
    EXPECT_EQ(sniffContentType("<html"), "text/plain; charset=utf-8");  // tag not finished
    EXPECT_EQ(sniffContentType("<?xml version"), "text/xml; charset=utf-8");
    EXPECT_EQ(sniffContentType("%PDF-1.7"), "application/pdf");
    EXPECT_EQ(sniffContentType("GIF89a"), "image/gif");
    // Empty content counts as text, not as unknown binary data.
    EXPECT_EQ(sniffContentType(""), "text/plain; charset=utf-8");
    EXPECT_EQ(contentTypeByExtension("a.JS"), "text/javascript; charset=utf-8");
    // The dot belongs to the directory, so the file has no extension and the result is empty.
    EXPECT_EQ(contentTypeByExtension("dir.d/file"), "");
}

}  // namespace
