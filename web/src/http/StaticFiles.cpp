/*
 * Serves a directory tree over HTTP through the handler that staticFiles() returns. The handler
 * decodes the request path, strips the mount point, cleans the rest and opens the result below the
 * root. What it finds there decides the answer: serveFile() for a file or an index page,
 * listDirectory() for a directory without one, a redirect when the trailing slash doesn't suit,
 * openError() when opening fails. serveFile() settles the conditional request first, then the
 * content type, then the range. Descriptors belong to the handler's coroutine, and the helpers
 * borrow them while it waits.
 */
#include "StaticFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

#include "UniqueFd.hpp"
#include "Url.hpp"

namespace qweb {

namespace {

// Formats in UTC, as the literal GMT demands; time 0 gives `Thu, 01 Jan 1970 00:00:00 GMT`.
std::string httpDate(std::time_t t) {
    std::tm gmt{};
    gmtime_r(&t, &gmt);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    return std::string(buf, n);
}

// Tries the three date forms in turn, each with a fresh tm so that fields from a failed attempt
// don't carry over. A form counts when it uses up the whole text; `out` is left alone if none
// does.
bool parseHttpDate(std::string_view text, std::time_t& out) {
    std::string s(text);
    for (const char* fmt :
         {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
        std::tm tm{};
        const char* end = strptime(s.c_str(), fmt, &tm);
        if (end && *end == '\0') {
            out = timegm(&tm);
            return true;
        }
    }
    return false;
}

// Percent-encodes a file name for use as a relative link.
std::string escapeLink(std::string_view name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // As unsigned char a byte from 0x80 up stays positive, which isalnum() and the hex index need;
    // a blank (0x20) becomes %20.
    for (unsigned char c : name) {
        if (std::isalnum(c) || std::string_view("-_.~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                                   std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // A name with a colon would read as a scheme.
    if (out.find(':') != std::string::npos) out = "./" + out;
    return out;
}

// How many bytes of the percent-encoded `raw` decode to its first `decoded`
// bytes (an escape counts as one decoded byte).
std::size_t rawPrefixLength(std::string_view raw, std::size_t decoded) {
    // For `/doc/index%2Ehtml` and 5 decoded bytes the result is 5, the length of `/doc/`; for
    // `/a%20b/` and 5 it is 7, because the escape takes three bytes.
    std::size_t pos = 0;
    for (std::size_t n = 0; n < decoded && pos < raw.size(); ++n) pos += raw[pos] == '%' ? 3 : 1;
    return std::min(pos, raw.size());
}

asio::awaitable<void> plain(Response& res, http::status status, std::string_view text) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    co_await res.send(status, text);
}

asio::awaitable<void> redirect(Response& res, const Request& req, std::string_view target) {
    std::string location(target);
    if (!req.rawQuery().empty()) location += "?" + std::string(req.rawQuery());
    res.set(http::field::location, location);
    co_await res.send(http::status::moved_permanently, {});
}

asio::awaitable<void> openError(Response& res, int err) {
    // ENOTDIR arises when a path leads through a plain file, as in `/a.txt/b`, which to the client
    // is just a missing page.
    if (err == ENOENT || err == ENOTDIR)
        co_await plain(res, http::status::not_found, "404 page not found\n");
    else if (err == EACCES || err == EPERM)
        co_await plain(res, http::status::forbidden, "403 Forbidden\n");
    else
        co_await plain(res, http::status::internal_server_error, "500 Internal Server Error\n");
}

asio::awaitable<void> listDirectory(Response& res, int dirFd) {
    // closedir() also closes the descriptor under the stream, so the stream gets a duplicate and
    // the caller's dirFd stays open.
    int copy = ::dup(dirFd);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        // When fdopendir() fails it has not taken over the duplicate, which would leak without
        // this.
        if (copy >= 0) ::close(copy);
        co_await plain(res, http::status::internal_server_error, "Error reading directory\n");
        co_return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Flags of 0 follow symbolic links, so a link to a directory is marked as one; an entry
        // that can't be examined is still listed, without a slash.
        if (::fstatat(dirFd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) name += '/';
        names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    std::string body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& n : names) {
        bool dirEntry = n.back() == '/';
        // The slash is taken off before encoding and put back after it, because escapeLink() would
        // turn it into %2F.
        std::string link = escapeLink(dirEntry ? n.substr(0, n.size() - 1) : n);
        if (dirEntry) link += '/';
        body += "<a href=\"" + htmlEscape(link) + "\">" + htmlEscape(n) + "</a>\n";
    }
    body += "</pre>\n";
    res.set(http::field::content_type, "text/html; charset=utf-8");
    co_await res.send(http::status::ok, body);
}

// Holds an offset and a count, not the inclusive end that the header uses: `100-199` becomes {100,
// 100}.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

enum class RangeResult { None, One, Many, Unsatisfiable, Invalid };

// Reads each comma-separated range and cuts it to the file. For a size of 1000, `-200` gives {800,
// 200}, `500-` gives {500, 500} and `990-2000` gives {990, 10}. A syntax error in one range
// rejects the whole header.
RangeResult parseRange(std::string_view header, std::uint64_t size, ByteRange& out) {
    if (header.empty()) return RangeResult::None;
    if (header.substr(0, 6) != "bytes=") return RangeResult::Invalid;
    header.remove_prefix(6);
    std::vector<ByteRange> ranges;
    bool overlapMissing = false;
    auto number = [](std::string_view s, std::uint64_t& v) {
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        // All the text must be digits: a sign or trailing characters leave p short of the end, and
        // a number too large for 64 bits sets ec.
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return !s.empty() && ec == std::errc() && p == s.data() + s.size();
    };
    while (!header.empty()) {
        std::size_t comma = header.find(',');
        std::string_view oneRange = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        while (!oneRange.empty() && oneRange.front() == ' ') oneRange.remove_prefix(1);
        while (!oneRange.empty() && oneRange.back() == ' ') oneRange.remove_suffix(1);
        if (oneRange.empty()) continue;
        std::size_t dash = oneRange.find('-');
        if (dash == std::string_view::npos) return RangeResult::Invalid;
        std::string_view first = oneRange.substr(0, dash), last = oneRange.substr(dash + 1);
        ByteRange r;
        if (first.empty()) {  // the last N bytes
            std::uint64_t n;
            if (!number(last, n)) return RangeResult::Invalid;
            if (n == 0 || size == 0) {
                overlapMissing = true;
                continue;
            }
            // A suffix longer than the file means the whole file, and the subtraction below can't
            // wrap.
            n = std::min(n, size);
            r = {size - n, n};
        } else {
            std::uint64_t a, b = 0;
            if (!number(first, a)) return RangeResult::Invalid;
            if (!last.empty() && (!number(last, b) || b < a)) return RangeResult::Invalid;
            // For an empty file this holds for every a, so size - 1 below is never computed from
            // 0.
            if (a >= size) {
                overlapMissing = true;
                continue;
            }
            if (last.empty() || b >= size) b = size - 1;
            r = {a, b - a + 1};
        }
        ranges.push_back(r);
    }
    // Ranges beyond the end were skipped, so `0-9,5000-` on 1000 bytes counts as one range.
    // Nothing left means unsatisfiable if some were skipped that way, else invalid, as for a
    // header of commas alone.
    if (ranges.empty()) return overlapMissing ? RangeResult::Unsatisfiable : RangeResult::Invalid;
    if (ranges.size() > 1) return RangeResult::Many;
    out = ranges.front();
    return RangeResult::One;
}

// `st` must describe `fd`, since it supplies the size and the date. `name` serves just to find the
// content type.
asio::awaitable<void> serveFile(Request& req, Response& res, int fd, const struct stat& st,
                                std::string_view name) {
    std::time_t mtime = st.st_mtim.tv_sec;
    res.set(http::field::last_modified, httpDate(mtime));
    std::string_view ims = req.header("If-Modified-Since");
    std::time_t since;
    // An If-None-Match header switches the date test off. `since` has no value until
    // parseHttpDate() succeeds, so the comparison has to come last. Dates are in whole seconds, as
    // is mtime, so an unchanged file compares equal.
    if (!ims.empty() && req.header("If-None-Match").empty() &&
        (req.method() == http::verb::get || req.method() == http::verb::head) &&
        parseHttpDate(ims, since) && mtime <= since) {
        co_await res.send(http::status::not_modified, {});
        co_return;
    }
    std::string type(contentTypeByExtension(name));
    if (type.empty()) {
        char head[512];
        // A failed read and an empty file both give an empty head, which sniffContentType()
        // reports as plain text.
        ssize_t n = ::pread(fd, head, sizeof head, 0);
        type = sniffContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    res.set(http::field::content_type, type);
    res.set(http::field::accept_ranges, "bytes");
    auto size = static_cast<std::uint64_t>(st.st_size);
    ByteRange range;
    switch (parseRange(req.header("Range"), size, range)) {
        case RangeResult::Unsatisfiable:
        case RangeResult::Invalid:
            res.set(http::field::content_range, "bytes */" + std::to_string(size));
            co_await plain(res, http::status::range_not_satisfiable,
                           "invalid range: failed to overlap\n");
            co_return;
        case RangeResult::One:
            // The header wants the last byte's position, not the count: {800, 200} of 1000 is sent
            // as `bytes 800-999/1000`.
            res.set(http::field::content_range, "bytes " + std::to_string(range.start) + "-" +
                                                    std::to_string(range.start + range.length - 1) +
                                                    "/" + std::to_string(size));
            co_await res.sendFile(http::status::partial_content, fd, range.start, range.length);
            co_return;
        case RangeResult::None:
        // A request for several ranges is answered with the whole file and status 200.
        case RangeResult::Many:
            co_await res.sendFile(http::status::ok, fd, 0, size);
            co_return;
    }
}

}  // namespace

std::string_view contentTypeByExtension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    std::size_t slash = name.rfind('/');
    // A dot ahead of the last slash belongs to a directory, so `/v1.2/readme` has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<const char*, const char*> types[] = {
        {"avif", "image/avif"},
        {"css", "text/css; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"gif", "image/gif"},
        {"gz", "application/gzip"},
        {"htm", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"ico", "image/vnd.microsoft.icon"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"js", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"md", "text/markdown; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"tar", "application/x-tar"},
        {"ttf", "font/ttf"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
        {"webm", "video/webm"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"xml", "text/xml; charset=utf-8"},
        {"zip", "application/zip"},
    };
    for (const auto& [e, t] : types)
        if (ext == e) return t;
    return {};
}

// Markup is tested first, then signatures at the very first byte, then the text check as the last
// resort. The results are string literals, so the view outlives `head`.
std::string_view sniffContentType(std::string_view head) {
    auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
    // Markup is recognised after leading white space, without regard to case,
    // when the tag name is followed by a blank or ">".
    std::string_view ws = head;
    while (!ws.empty() && std::string_view("\t\n\f\r ").find(ws.front()) != std::string_view::npos)
        ws.remove_prefix(1);
    static const char* tags[] = {"<!DOCTYPE HTML",
                                 "<HTML",
                                 "<HEAD",
                                 "<SCRIPT",
                                 "<IFRAME",
                                 "<H1",
                                 "<DIV",
                                 "<FONT",
                                 "<TABLE",
                                 "<A",
                                 "<STYLE",
                                 "<TITLE",
                                 "<B",
                                 "<BODY",
                                 "<BR",
                                 "<P",
                                 "<!--"};
    for (std::string_view tag : tags) {
        // Demands one byte beyond the tag, so that reading the byte after it stays within the
        // text.
        if (ws.size() <= tag.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < tag.size() && same; ++i)
            same = std::toupper(static_cast<unsigned char>(ws[i])) == tag[i];
        char next = ws[tag.size()];
        // The byte after the tag keeps `<B` from matching `<BODY>`: the O ends that attempt, and
        // the longer entry matches later in the list.
        if (same && (next == ' ' || next == '>')) return "text/html; charset=utf-8";
    }
    if (ws.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
    if (starts("%PDF-")) return "application/pdf";
    if (starts("%!PS-Adobe-")) return "application/postscript";
    if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
    if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
    if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts("BM")) return "image/bmp";
    if (starts("RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";
    // The length is given because a view made from the bare literal would stop at its first zero
    // byte.
    if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
    if (starts(std::string_view("OggS\x00", 5))) return "application/ogg";
    if (starts("\x1F\x8B\x08")) return "application/x-gzip";
    if (starts("PK\x03\x04")) return "application/zip";
    // The literal is split because a hex escape takes in all hex digits after it and would swallow
    // the `a` of `asm`.
    if (starts(std::string_view("\x00"
                                "asm",
                                4)))
        return "application/wasm";
    if (starts("ID3")) return "audio/mpeg";
    // Control bytes that text doesn't use mark binary data; tab, line breaks, form feed and escape
    // are let through, as are bytes from 0x80 up, so UTF-8 text passes.
    for (unsigned char c : head) {
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

// `prefix` must not be empty and should end in a slash, as its last character is cut off below.
// The coroutine reads root and prefix from the closure, so the returned handler must outlive its
// running requests.
Handler staticFiles(std::string root, std::string prefix) {
    return [root = std::move(root), prefix = std::move(prefix)](
               Request& req, Response& res) -> asio::awaitable<void> {
        std::string urlPath;
        if (!percentDecode(req.rawPath(), urlPath, false)) {
            co_await plain(res, http::status::bad_request, "invalid URL escape\n");
            co_return;
        }
        // Strip the mount point, keeping the leading slash.
        std::string_view mount(prefix);
        // With the prefix `/doc/` the mount is `/doc`, and `/doc/a.css` leaves `/a.css`. With `/`
        // the mount is empty and nothing is stripped.
        mount.remove_suffix(1);
        if (urlPath.compare(0, mount.size(), mount) != 0) {
            co_await plain(res, http::status::not_found, "404 page not found\n");
            co_return;
        }
        std::string upath = urlPath.substr(mount.size());
        if (upath.empty() || upath.front() != '/') upath.insert(0, "/");
        // open() reads its path up to the first zero byte, so a decoded %00 would make it open a
        // different, shorter name.
        if (upath.find('\0') != std::string::npos) {
            co_await plain(res, http::status::bad_request, "invalid character in file path\n");
            co_return;
        }
        std::string requested(req.rawPath());
        if (upath.ends_with("/index.html")) {
            // Cut in the path as sent: "index.html" may have arrived escaped.
            std::string dir = requested.substr(0, rawPrefixLength(requested, urlPath.size() - 10));
            co_await redirect(res, req, dir);
            co_return;
        }
        // Lexical cleaning keeps every look-up inside the root.
        std::string name = cleanPath(upath);
        // With the slash left on, opening a plain file would fail with ENOTDIR, and the redirect
        // for `/a.txt/` further down would not be reached.
        if (name.size() > 1 && name.back() == '/') name.pop_back();
        std::string full = root + name;
        if (requested.ends_with("/")) {
            // Most requests for a directory are for its index page: open it
            // at once, and go the long way (listing, redirect, error) only
            // when there is none.
            std::string index = full + (full.back() == '/' ? "index.html" : "/index.html");
            UniqueFd page(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
            struct stat pst {};
            if (page && ::fstat(page.get(), &pst) == 0 && S_ISREG(pst.st_mode)) {
                co_await serveFile(req, res, page.get(), pst, "index.html");
                co_return;
            }
        }
        UniqueFd file(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) {
            co_await openError(res, errno);
            co_return;
        }
        struct stat st {};
        // Asks the open descriptor, not the path, so type and size belong to the very file that is
        // sent even if the name is replaced meanwhile.
        if (::fstat(file.get(), &st) != 0) {
            co_await openError(res, errno);
            co_return;
        }
        if (S_ISDIR(st.st_mode)) {
            // The listing's links are relative, and without the slash a browser would resolve them
            // against the parent directory.
            if (!requested.ends_with("/")) {
                std::string withSlash = requested + "/";
                co_await redirect(res, req, withSlash);
                co_return;
            }
            // Looks inside the directory already open, whatever its path may lead to by now.
            UniqueFd index(::openat(file.get(), "index.html", O_RDONLY | O_CLOEXEC));
            struct stat ist {};
            if (index && ::fstat(index.get(), &ist) == 0 && !S_ISDIR(ist.st_mode)) {
                co_await serveFile(req, res, index.get(), ist, "index.html");
                co_return;
            }
            res.set(http::field::last_modified, httpDate(st.st_mtim.tv_sec));
            co_await listDirectory(res, file.get());
            co_return;
        }
        if (requested.ends_with("/")) {  // a file asked for as a directory
            // `requested` is still in its encoded form, so the shortened path can go into the
            // Location header without encoding it again.
            requested.pop_back();
            co_await redirect(res, req, std::string_view(requested));
            co_return;
        }
        co_await serveFile(req, res, file.get(), st, name);
    };
}

}  // namespace qweb
