// The file routes of quorin-web, exercised against the real program and the
// stand-in daemon over real sockets: downloads, deletion, uploads and the
// firmware update, with their failures.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "GatewayHarness.hpp"
#include "ProcessProbe.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kFirmwareImage = "/quorin/update/update.tar.gz";

using harness::connectFrom;
using harness::parseClosedReply;
using harness::readFile;
using harness::readToEnd;
using harness::Reply;
using harness::writeFile;
using support::sendAll;

// One request on its own connection ("Connection: close"); the reply is read
// until the server closes.
Reply exchange(int port, const std::string& request, const char* from = "127.0.0.1") {
    int fd = connectFrom(port, from);
    sendAll(fd, request);
    Reply reply = parseClosedReply(readToEnd(fd));
    ::close(fd);
    return reply;
}

std::string get(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string content;
};

const std::string kBoundary = "----form7MA4YWxkTrZu0gW";

std::string formBody(const std::vector<Part>& parts) {
    std::string body = "preamble\r\n";
    for (const Part& p : parts) {
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) body += "; filename=\"" + *p.filename + "\"";
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
    }
    return body + "--" + kBoundary + "--\r\n";
}

std::string post(std::string_view target, const std::string& body,
                 std::string_view extraHeaders = "",
                 std::string contentType = "multipart/form-data; boundary=" + kBoundary) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
           std::string(extraHeaders) + "Content-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string upload(std::string_view ftype, const std::vector<Part>& parts) {
    return post("/api/uploadfile", formBody(parts), "X-Filetype: " + std::string(ftype) + "\r\n");
}

std::string errorBody(std::string_view message) {
    return "{\"success\":false,\"error\":\"" + std::string(message) + "\"}";
}

// The error answer with `error` as its text; an `error` ending in ": " is
// the beginning of a longer text that carries an underlying reason.
void expectError(const std::string& body, const std::string& error) {
    if (!error.ends_with(": ")) {
        EXPECT_EQ(body, errorBody(error));
        return;
    }
    const std::string start = "{\"success\":false,\"error\":\"" + error;
    EXPECT_TRUE(body.starts_with(start) && body.size() > start.size() + 2) << body;
}

// Content that looks like form framing, so a parser that splits it is caught.
std::string trickyContent() {
    std::string content = "line\r\n--" + kBoundary + "x\r\n\r\n--" + kBoundary.substr(0, 10);
    for (int i = 0; i < 256; ++i) content += static_cast<char>(i);
    return content + "\r\n";
}

// One stand-in daemon and one gateway for the whole suite; the daemon's
// behaviour is changed per test through its script.
class FileRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::umask(022);
        sandbox_ = std::make_unique<harness::Sandbox>();
        sandbox_->startDaemon();
        sandbox_->startGateway();
        port_ = sandbox_->port();
    }

    static void TearDownTestSuite() { sandbox_.reset(); }

    void SetUp() override {
        fs::remove(sandbox_->scriptFile());
        fs::remove(sandbox_->recordFile());
        ASSERT_TRUE(sandbox_->gateway().running());
    }

    void TearDown() override { EXPECT_TRUE(sandbox_->gateway().running()) << "the gateway died"; }

    static void script(const std::string& json) { sandbox_->script(json); }
    static fs::path dir(std::string_view sub) { return sandbox_->dir() / "files" / sub; }
    static Reply request(const std::string& raw, const char* from = "127.0.0.1") {
        return exchange(port_, raw, from);
    }
    static std::string recorded() { return readFile(sandbox_->recordFile()); }

    // Sends the first `sent` bytes of `raw`, drops the connection once the
    // gateway holds it, and returns once the gateway has let go of it (its
    // descriptors are back where they were): whatever the dropped request
    // leaves behind is then on disk.
    static void dropAfter(const std::string& raw, std::size_t sent) {
        // Connections of the tests before may still be closing: the count
        // taken is the one once it has settled.
        const pid_t pid = sandbox_->gateway().pid();
        int before = probe::openDescriptors(pid);
        for (int settled = 0, polls = 0; settled < 3 && polls < 200; ++polls) {
            std::this_thread::sleep_for(50ms);
            const int now = probe::openDescriptors(pid);
            settled = now == before ? settled + 1 : 0;
            before = now;
        }
        int fd = connectFrom(port_);
        sendAll(fd, raw.substr(0, sent));
        EXPECT_TRUE(probe::eventually([&] { return probe::openDescriptors(pid) > before; }, 10s));
        ::close(fd);
        EXPECT_TRUE(probe::eventually([&] { return probe::openDescriptors(pid) <= before; }, 10s))
            << "the gateway keeps the dropped connection";
    }

    static inline std::unique_ptr<harness::Sandbox> sandbox_;
    static inline int port_ = 0;
};

TEST_F(FileRoutes, DownloadsStreamTheLogFileWithItsNameAndLength) {
    writeFile(dir("can_logs") / "my log.asc", trickyContent());
    struct Row {
        std::string target, name;
        fs::path file;
    } rows[] = {
        {"/api/adc/log/adc_sample.log", "adc_sample.log", dir("adc_logs") / "adc_sample.log"},
        {"/api/can/log/my%20log.asc", "my log.asc", dir("can_logs") / "my log.asc"},
    };
    for (const Row& row : rows) {
        Reply r = request(get(row.target));
        EXPECT_EQ(r.status, 200) << row.target;
        EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
        EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=" + row.name);
        EXPECT_TRUE(r.complete());
        EXPECT_EQ(r.body, readFile(row.file)) << row.target;
        EXPECT_FALSE(r.body.empty());
    }
}

TEST_F(FileRoutes, DownloadFailures) {
    fs::create_directories(dir("adc_logs") / "subdir");
    fs::create_symlink("loop2", dir("adc_logs") / "loop");  // loop -> loop2 -> loop
    fs::create_symlink("loop", dir("adc_logs") / "loop2");

    Reply missing = request(get("/api/adc/log/nothing.log"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, errorBody("file not found"));

    Reply directory = request(get("/api/adc/log/subdir"));
    EXPECT_EQ(directory.status, 200);
    EXPECT_EQ(directory.body, "");
    EXPECT_TRUE(directory.complete());

    Reply unopenable = request(get("/api/adc/log/loop"));
    EXPECT_EQ(unopenable.status, 500);
    EXPECT_EQ(unopenable.body, errorBody("failed to open file"));

    ::mkfifo((dir("adc_logs") / "fifo").c_str(), 0644);
    Reply fifo = request(get("/api/adc/log/fifo"));
    EXPECT_EQ(fifo.status, 500);
    EXPECT_EQ(fifo.body, errorBody("failed to open file"));
}

TEST_F(FileRoutes, SavePathFailuresAnswer500WithTheText) {
    struct Row {
        std::string answer;
        std::string error;  // the whole text, or its beginning when it ends in ": "
    } rows[] = {
        {R"({\"success\":false,\"error\":\"no logs here\"})", "no logs here"},
        {R"({\"success\":false})", ""},
        {R"({\"success\":\"yes\"})", "failed to parse path response: "},
    };
    for (const Row& row : rows) {
        script(R"({"get_file_save_path":{"mode":"raw","raw":")" + row.answer + "\"}}");
        for (const std::string& raw :
             {get("/api/can/log/can_sample.asc"), get("/api/deletefile?fname=x&ftype=asc"),
              upload("asc", {{"f.txt", "f.txt", "x"}})}) {
            Reply r = request(raw);
            EXPECT_EQ(r.status, 500) << raw;
            expectError(r.body, row.error);
        }
    }
    EXPECT_FALSE(fs::exists(dir("can_logs") / "f.txt"));
    script("{}");
    Reply unknown = request(get("/api/deletefile?fname=x&ftype=nope"));
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(unknown.body, errorBody("unknown file type: nope"));
}

TEST_F(FileRoutes, DeletionRemovesFilesAndEmptyDirectoriesOnly) {
    writeFile(dir("misc") / "old.txt", "old");
    fs::create_directories(dir("misc") / "empty");
    fs::create_directories(dir("misc") / "full");
    writeFile(dir("misc") / "full" / "keep.txt", "keep");

    struct Row {
        std::string query;
        int status;
        std::string body;
    } rows[] = {
        {"fname=old.txt&ftype=misc", 200, "{\"success\":true}"},
        {"fname=old.txt&ftype=misc", 400, errorBody("file does not exist")},
        {"fname=empty&ftype=misc", 200, "{\"success\":true}"},
        {"fname=full&ftype=misc", 500, errorBody("failed to delete file")},
        {"fname=full%2Fkeep.txt&ftype=misc&fname=other", 200, "{\"success\":true}"},
        {"fname=&ftype=misc", 400, errorBody("missing fname or ftype parameter")},
        {"fname=old.txt", 400, errorBody("missing fname or ftype parameter")},
        {"ftype=misc", 400, errorBody("missing fname or ftype parameter")},
    };
    for (const Row& row : rows) {
        Reply r = request(get("/api/deletefile?" + row.query));
        EXPECT_EQ(r.status, row.status) << row.query;
        EXPECT_EQ(r.body, row.body) << row.query;
    }
    EXPECT_FALSE(fs::exists(dir("misc") / "old.txt"));
    EXPECT_FALSE(fs::exists(dir("misc") / "empty"));
    EXPECT_TRUE(fs::is_directory(dir("misc") / "full"));
    EXPECT_FALSE(fs::exists(dir("misc") / "full" / "keep.txt"));
}

TEST_F(FileRoutes, NamesLeavingTheDirectoryAreRefusedAndTouchNothing) {
    // Files beside and above the type's directory that a name could reach.
    writeFile(dir("") / "secret.txt", "secret");
    writeFile(sandbox_->dir() / "top.txt", "top");
    const std::string refused = errorBody("invalid file name");

    for (const std::string name : {"..%2Fsecret.txt", "..%2F..%2Ftop.txt", "%2E%2E",
                                   "sub%2F..%2F..%2Fsecret.txt", "%2Ftmp%2F..%2F..%2Fsecret.txt"}) {
        Reply r = request(get("/api/adc/log/" + name));
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(r.body, refused) << name;
        Reply d = request(get("/api/deletefile?ftype=alog&fname=" + name));
        EXPECT_EQ(d.status, 400) << name;
        EXPECT_EQ(d.body, refused) << name;
    }
    for (const std::string field :
         {"../secret.txt", "../new.txt", "..", ".", "a/../../b.txt", "../../top.txt"}) {
        Reply u = request(upload("alog", {{field, "x.bin", "overwrite"}}));
        EXPECT_EQ(u.status, 400) << field;
        EXPECT_EQ(u.body, refused) << field;
    }
    EXPECT_EQ(readFile(dir("") / "secret.txt"), "secret");
    EXPECT_EQ(readFile(sandbox_->dir() / "top.txt"), "top");
    EXPECT_FALSE(fs::exists(dir("") / "new.txt"));
    EXPECT_FALSE(fs::exists(sandbox_->dir() / "b.txt"));

    // A name with separators that stays inside is a subdirectory.
    Reply inside = request(upload("alog", {{"sub/./deeper/../in.txt", "x.bin", "inside"}}));
    EXPECT_EQ(inside.status, 200) << inside.body;
    EXPECT_EQ(readFile(dir("adc_logs") / "sub" / "in.txt"), "inside");
    Reply back = request(get("/api/adc/log/sub%2F..%2Fsub%2Fin.txt"));
    EXPECT_EQ(back.body, "inside");
}

TEST_F(FileRoutes, UploadStoresTheFirstFileUnderItsFieldName) {
    const std::string content = trickyContent();
    Reply r = request(upload(
        "script", {{"title", std::nullopt, "plain field"}, {"report.csv", "x.bin", content}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"success\":true}");
    EXPECT_EQ(readFile(dir("scripts") / "report.csv"), content);
    EXPECT_FALSE(fs::exists(dir("scripts") / "x.bin"));
    EXPECT_FALSE(fs::exists(dir("scripts") / "title"));
    struct stat st {};
    ASSERT_EQ(::stat((dir("scripts") / "report.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~0022u);  // rw-rw-rw- less the test's umask

    Reply again = request(upload("script", {{"report.csv", "y.bin", "replacement"}}));
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, errorBody("file exists"));
    EXPECT_EQ(readFile(dir("scripts") / "report.csv"), content);

    // Two file fields: exactly one file is stored.
    Reply two = request(upload("media", {{"one.bin", "a", "1"}, {"two.bin", "b", "2"}}));
    EXPECT_EQ(two.status, 200);
    EXPECT_EQ(fs::exists(dir("media") / "one.bin") + fs::exists(dir("media") / "two.bin"), 1);
}

TEST_F(FileRoutes, UploadFailures) {
    writeFile(dir("i2c_csvs") / "plain", "a file, not a directory");
    const std::string longName(300, 'n');
    struct Row {
        const char* what;
        std::string request;
        std::string error;  // the whole error text, or its beginning when it ends in ": "
    } rows[] = {
        {"no file type", post("/api/uploadfile", formBody({{"a", "a", "1"}})),
         "missing x-filetype header"},
        {"no file part", upload("i2c", {{"field", std::nullopt, "value"}}), "no file uploaded"},
        {"file name empty", upload("i2c", {{"field", "", "value"}}), "no file uploaded"},
        {"JSON body",
         post("/api/uploadfile", "{\"name\":\"x\"}", "X-Filetype: i2c\r\n", "application/json"),
         "failed to parse multipart form: "},
        {"no boundary",
         post("/api/uploadfile", formBody({{"a", "a", "1"}}), "X-Filetype: i2c\r\n",
              "multipart/form-data"),
         "failed to parse multipart form: "},
        {"no close delimiter",
         post("/api/uploadfile",
              "--" + kBoundary +
                  "\r\nContent-Disposition: form-data; name=\"cut.csv\"; "
                  "filename=\"c\"\r\n\r\nsome content",
              "X-Filetype: i2c\r\n"),
         "failed to parse multipart form: missing close delimiter at end of body"},
        {"parent is a file", upload("i2c", {{"plain/x.csv", "x", "1"}}),
         "failed to create directory: "},
        {"name too long", upload("i2c", {{longName, "x", "1"}}),
         "failed to create destination file: "},
    };
    for (const Row& row : rows) {
        Reply r = request(row.request);
        EXPECT_EQ(r.status, 400) << row.what;
        expectError(r.body, row.error);
    }
    // Nothing but the prepared file is left in the directory.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir("i2c_csvs")))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"eeprom_dump.csv", "plain"}));
}

TEST_F(FileRoutes, EveryRouteRefusesUnauthenticatedRemoteCallers) {
    writeFile(dir("misc") / "guarded.txt", "guarded");
    for (const std::string& raw :
         {get("/api/adc/log/adc_sample.log"), get("/api/can/log/can_sample.asc"),
          get("/api/deletefile?fname=guarded.txt&ftype=misc"),
          upload("misc", {{"intruder.txt", "x", "1"}}),
          post("/api/fwupdate", formBody({{"fw", "fw.tar.gz", "image"}}))}) {
        Reply r = request(raw, "127.0.0.2");
        EXPECT_EQ(r.status, 401) << raw;
        EXPECT_EQ(r.body, errorBody("unauthorized"));
    }
    EXPECT_TRUE(fs::exists(dir("misc") / "guarded.txt"));
    EXPECT_FALSE(fs::exists(dir("misc") / "intruder.txt"));
    // The table route under the same prefix is not a file.
    Reply start = request(get("/api/can/log/start"));
    EXPECT_EQ(start.status, 200);
    EXPECT_NE(recorded().find("can_start_asc_logging"), std::string::npos);
}

TEST_F(FileRoutes, LargeUploadsGoThroughATemporaryFileIntact) {
    // Above the in-memory limit, sent and checked piece by piece; every 4 KiB
    // block carries its offset, so any lost or moved byte shows. The first
    // name's directory exists, so the temporary file is made there and linked
    // into place; the second one's does not yet, so the content is copied
    // from the system's temporary directory.
    const std::size_t size = 129u * 1024 * 1024 + 17;
    auto block = [](std::size_t offset) {
        std::string b(4096, '\0');
        std::snprintf(b.data(), 32, "%zu\n", offset);
        return b;
    };
    for (const std::string name : {"big.bin", "fresh/big.bin"}) {
        const std::string head = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
                                 name + "\"; filename=\"big.bin\"\r\n\r\n";
        const std::string tail = "\r\n--" + kBoundary + "--\r\n";
        int fd = connectFrom(port_);
        sendAll(fd,
                "POST /api/uploadfile HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                "X-Filetype: media\r\nContent-Type: multipart/form-data; boundary=" +
                    kBoundary + "\r\nContent-Length: " +
                    std::to_string(head.size() + size + tail.size()) + "\r\n\r\n" + head);
        for (std::size_t offset = 0; offset < size; offset += 4096)
            sendAll(fd, std::string_view(block(offset)).substr(0, size - offset));
        sendAll(fd, tail);
        Reply r = parseClosedReply(readToEnd(fd));
        ::close(fd);
        EXPECT_EQ(r.status, 200) << name << ": " << r.body;

        std::ifstream stored(dir("media") / name, std::ios::binary);
        std::string piece(4096, '\0');
        std::size_t offset = 0, mismatches = 0;
        while (stored.read(piece.data(), 4096) || stored.gcount() > 0) {
            const auto n = static_cast<std::size_t>(stored.gcount());
            if (piece.compare(0, n, block(offset), 0, n) != 0) ++mismatches;
            offset += n;
        }
        EXPECT_EQ(offset, size) << name;
        EXPECT_EQ(mismatches, 0u) << name;
        fs::remove(dir("media") / name);
    }
}

// Several uploads of one name reach the gateway together: exactly one is
// stored, whole, and every other one answers "file exists".
TEST_F(FileRoutes, ConcurrentUploadsOfOneNameStoreExactlyOne) {
    constexpr int kClients = 3;
    std::vector<std::string> contents;
    std::vector<int> fds;
    std::vector<std::string> tails;
    for (int i = 0; i < kClients; ++i) {
        contents.push_back(std::string(20 * 1024 * 1024, static_cast<char>('a' + i)));
        std::string raw = upload("audio", {{"same.wav", "s.wav", contents.back()}});
        fds.push_back(connectFrom(port_));
        sendAll(fds.back(), raw.substr(0, raw.size() - 10));
        tails.push_back(raw.substr(raw.size() - 10));
    }
    for (int i = 0; i < kClients; ++i) sendAll(fds[i], tails[i]);
    int stored = 0;
    for (int i = 0; i < kClients; ++i) {
        Reply r = parseClosedReply(readToEnd(fds[i]));
        ::close(fds[i]);
        if (r.status == 200) {
            ++stored;
            EXPECT_TRUE(readFile(dir("audio") / "same.wav") == contents[i]);
        } else {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, errorBody("file exists"));
        }
    }
    EXPECT_EQ(stored, 1);
    fs::remove(dir("audio") / "same.wav");
}

TEST_F(FileRoutes, AnUploadCutOffMidBodyLeavesNothing) {
    std::string raw = upload("shellscript", {{"cut.sh", "cut.sh", std::string(3 << 20, 's')}});
    dropAfter(raw, raw.size() / 2);
    EXPECT_FALSE(fs::exists(dir("shellscripts") / "cut.sh"));
    for (const auto& entry : fs::directory_iterator(dir("shellscripts")))
        EXPECT_EQ(entry.path().filename(), "hello.sh");
    // The name is free for the next, complete upload.
    Reply r = request(upload("shellscript", {{"cut.sh", "cut.sh", "#!/bin/sh\n"}}));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(readFile(dir("shellscripts") / "cut.sh"), "#!/bin/sh\n");
}

TEST_F(FileRoutes, ADownloadWhoseFileShrinksClosesTheConnectionShort) {
    const fs::path file = dir("can_logs") / "shrinking.asc";
    const std::size_t size = 64u * 1024 * 1024;
    writeFile(file, std::string(size, 'c'));
    // A small receive window keeps the gateway waiting with most of the file unsent.
    int fd = connectFrom(port_, "127.0.0.1", 64 * 1024);
    sendAll(fd, get("/api/can/log/shrinking.asc"));
    char first[4096];
    ssize_t n = ::recv(fd, first, sizeof first, 0);
    ASSERT_GT(n, 0);
    std::this_thread::sleep_for(200ms);
    fs::resize_file(file, 1024 * 1024);
    Reply r = parseClosedReply(std::string(first, static_cast<std::size_t>(n)) + readToEnd(fd));
    ::close(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], std::to_string(size));
    EXPECT_LT(r.body.size(), size);  // the connection ended before the announced length
    fs::remove(file);
}

class Firmware : public FileRoutes {
  protected:
    void SetUp() override {
        FileRoutes::SetUp();
        createdRoot_ = !fs::exists("/quorin");
        fs::remove_all(kFirmwareImage.parent_path());
    }
    void TearDown() override {
        if (createdRoot_) fs::remove_all("/quorin");
        FileRoutes::TearDown();
    }
    static std::string fwUpload(const std::string& content) {
        return post("/api/fwupdate",
                    formBody({{"title", std::nullopt, "v2"}, {"any-name", "fw.tar.gz", content}}));
    }
    bool createdRoot_ = false;
};

TEST_F(Firmware, ImageIsReplacedAndTheDaemonAskedToInstallIt) {
    Reply first = request(fwUpload("image one"));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "");
    EXPECT_EQ(readFile(kFirmwareImage), "image one");
    EXPECT_NE(recorded().find("\"update_fw\""), std::string::npos);

    Reply second = request(fwUpload("image two, longer"));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(readFile(kFirmwareImage), "image two, longer");

    // A failed upload leaves the previous image whole and no stray file beside it.
    std::string body = formBody({{"fw", "fw.tar.gz", "image three"}});
    body.resize(body.size() - 8);  // the close delimiter cut short
    Reply broken = request(post("/api/fwupdate", body));
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(broken.body,
              errorBody("failed to parse multipart form: missing close delimiter at end of body"));
    dropAfter(fwUpload(std::string(1 << 20, '3')), 600 * 1024);
    EXPECT_EQ(readFile(kFirmwareImage), "image two, longer");
    EXPECT_EQ(std::distance(fs::directory_iterator(kFirmwareImage.parent_path()),
                            fs::directory_iterator{}),
              1);
}

TEST_F(Firmware, DaemonAnswers) {
    struct Row {
        std::string answer;
        int status;
        std::string body;
    } rows[] = {
        {R"({\"success\":false,\"error\":\"bad image\"})", 400, errorBody("bad image")},
        {R"({\"success\":false})", 400, errorBody("")},
        {R"({\"success\":\"maybe\"})", 500, errorBody("failed to parse response")},
        {R"(not json)", 500, errorBody("failed to parse response")},
    };
    for (const Row& row : rows) {
        script(R"({"update_fw":{"mode":"raw","raw":")" + row.answer + "\"}}");
        Reply r = request(fwUpload("image"));
        EXPECT_EQ(r.status, row.status) << row.answer;
        EXPECT_EQ(r.body, row.body) << row.answer;
        EXPECT_EQ(readFile(kFirmwareImage), "image");  // stays whatever the answer
    }
    // The upload's own failures come first.
    script("{}");
    Reply none = request(post("/api/fwupdate", formBody({{"title", std::nullopt, "v2"}})));
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, errorBody("no file uploaded"));
}

TEST_F(Firmware, ASecondUploadWhileOneIsInProgressIsRefused) {
    std::string raw = fwUpload(std::string(1 << 20, 'f'));
    int fd = connectFrom(port_);
    sendAll(fd, raw.substr(0, raw.size() / 2));
    std::this_thread::sleep_for(100ms);

    Reply refused = request(fwUpload("other image"));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, errorBody("firmware update already in progress"));

    sendAll(fd, raw.substr(raw.size() / 2));
    Reply first = parseClosedReply(readToEnd(fd));
    ::close(fd);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(readFile(kFirmwareImage), std::string(1 << 20, 'f'));

    // Free again once the first is done.
    EXPECT_EQ(request(fwUpload("next")).status, 200);
}

// Writes `request` in 64 KiB pieces with short pauses, as a client on a real
// network does, and only then reads the answer. Status 0 when a write failed
// (a reset or a broken pipe): a client library gives up there and never sees
// the answer.
Reply sendWholeThenRead(int port, const std::string& request, const char* from) {
    int fd = connectFrom(port, from);
    std::string_view rest = request;
    while (!rest.empty()) {
        std::string_view piece = rest.substr(0, 64 * 1024);
        ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return {};
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
        std::this_thread::sleep_for(2ms);
    }
    Reply reply = parseClosedReply(readToEnd(fd));
    ::close(fd);
    return reply;
}

TEST_F(Firmware, RefusalsBeforeTheBodyReachAClientThatSendsItsWholeBodyFirst) {
    // Another firmware upload holds the route.
    std::string held = fwUpload(std::string(1 << 20, 'f'));
    int holder = connectFrom(port_);
    sendAll(holder, held.substr(0, held.size() / 2));
    std::this_thread::sleep_for(100ms);

    const std::string body = formBody({{"fw", "fw.tar.gz", std::string(4 << 20, 'x')}});
    struct Case {
        std::string request;
        const char* from;
        int status;
        const char* error;
    } cases[] = {
        {post("/api/fwupdate", body), "127.0.0.1", 409, "firmware update already in progress"},
        {post("/api/fwupdate", body), "127.0.0.2", 401, "unauthorized"},
        {post("/api/uploadfile", body), "127.0.0.1", 400, "missing x-filetype header"},
        {post("/api/uploadfile", body, "Expect: 100-continue\r\n"), "127.0.0.1", 400,
         "missing x-filetype header"},
    };
    for (const Case& c : cases) {
        Reply r = sendWholeThenRead(port_, c.request, c.from);
        EXPECT_EQ(r.status, c.status) << c.error;
        EXPECT_EQ(r.body, errorBody(c.error));
    }

    sendAll(holder, held.substr(held.size() / 2));
    EXPECT_EQ(parseClosedReply(readToEnd(holder)).status, 200);
    ::close(holder);
    EXPECT_EQ(readFile(kFirmwareImage), std::string(1 << 20, 'f'));
}

TEST_F(FileRoutes, DaemonUnreachable) {
    sandbox_->stopDaemon();
    const bool createdRoot = !fs::exists("/quorin");
    for (const std::string& raw :
         {get("/api/adc/log/adc_sample.log"), get("/api/deletefile?fname=a&ftype=alog"),
          upload("alog", {{"a.txt", "a", "1"}})}) {
        Reply r = request(raw);
        EXPECT_EQ(r.status, 500) << raw;
        EXPECT_EQ(r.body, errorBody("communication with daemon failed"));
    }
    Reply fw = request(post("/api/fwupdate", formBody({{"fw", "fw.tar.gz", "image"}})));
    EXPECT_EQ(fw.status, 500);
    EXPECT_EQ(fw.body, errorBody("communication with daemon failed"));
    EXPECT_EQ(readFile(kFirmwareImage), "image");
    if (createdRoot) fs::remove_all("/quorin");
    sandbox_->startDaemon();  // for the next test of this process, if any
}

}  // namespace
