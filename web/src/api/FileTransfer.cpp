#include "FileTransfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "DaemonLink.hpp"
#include "Json.hpp"
#include "Log.hpp"
#include "Multipart.hpp"
#include "OpenApi.hpp"
#include "PosixFiles.hpp"
#include "Replies.hpp"

namespace qweb {
namespace {

// The answer to a file name that would leave its directory. Nothing on disk
// is examined for such a name.
constexpr unsigned kBadNameStatus = 400;
constexpr std::string_view kBadNameText = "invalid file name";

// Note: GCC 12 may destroy a temporary of a co_await expression twice, so
// every argument of an awaited call here is a named object.

// Copies move this much between yields to other connections.
constexpr std::size_t kCopySlice = 8 * 1024 * 1024;

// The content of the chosen file part: in memory up to kMaxUploadMemory, in
// an unnamed temporary file beyond. The file disappears with the descriptor,
// so it is gone when the request ends, whatever its outcome. It is made in
// the destination's directory when that already exists, so that a complete
// upload can be linked into place without a second copy; elsewhere in the
// system's temporary directory.
class UploadContent {
  public:
    void setSpillDirectory(std::string dir) { spillDir_ = std::move(dir); }

    bool append(std::string_view data, std::string& error) {
        if (!file_ && size_ + data.size() > kMaxUploadMemory && !spill(error)) return false;
        size_ += data.size();
        if (file_) {
            int err = 0;
            if (!writeAll(file_.get(), data.data(), data.size(), err)) {
                error = osError("write", "temporary file", err);
                return false;
            }
            return true;
        }
        if (chunks_.empty() || chunks_.back().size() + data.size() > kChunk) {
            chunks_.emplace_back();
            chunks_.back().reserve(std::max(kChunk, data.size()));
        }
        chunks_.back().append(data);
        return true;
    }

    std::uint64_t size() const { return size_; }
    bool inMemory() const { return !file_; }
    const std::vector<std::string>& chunks() const { return chunks_; }
    int fd() const { return file_.get(); }
    // The directory of the unnamed file, empty when it lies elsewhere.
    const std::string& fileDirectory() const { return fileDir_; }
    UniqueFd releaseFile() { return std::move(file_); }

  private:
    static constexpr std::size_t kChunk = 64 * 1024;

    bool spill(std::string& error) {
        if (!spillDir_.empty()) {
            // rw-rw-rw- before the umask, as the destination will have.
            file_ = UniqueFd(::open(spillDir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
            if (file_) fileDir_ = spillDir_;
        }
        std::string dir = std::filesystem::temp_directory_path().string();
        if (!file_) file_ = UniqueFd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!file_) {
            // No unnamed files on this file system: a named one, unlinked at once.
            std::string pattern = dir + "/quorin-upload-XXXXXX";
            file_ = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
            if (!file_) {
                error = osError("open", pattern, errno);
                return false;
            }
            ::unlink(pattern.c_str());
        }
        for (const std::string& chunk : chunks_) {
            int err = 0;
            if (!writeAll(file_.get(), chunk.data(), chunk.size(), err)) {
                error = osError("write", "temporary file", err);
                return false;
            }
        }
        chunks_.clear();
        chunks_.shrink_to_fit();
        return true;
    }

    std::vector<std::string> chunks_;
    UniqueFd file_;
    std::uint64_t size_ = 0;
    std::string spillDir_;
    std::string fileDir_;
};

// Keeps the content of the first file field (a part with a field name and a
// file name); every other part is read past and dropped.
class FormCollector : public multipart::Events {
  public:
    explicit FormCollector(std::string targetPath) : targetPath_(std::move(targetPath)) {}

    void partBegin(const multipart::PartHeaders& part) override {
        capturing_ = !found_ && !part.name.empty() && part.filename && !part.filename->empty();
        if (capturing_) {
            found_ = true;
            fieldName_ = part.name;
            content_.setSpillDirectory(likelyDirectory());
        }
    }
    void partData(std::string_view data) override {
        if (capturing_ && error_.empty()) content_.append(data, error_);
    }
    void partEnd() override { capturing_ = false; }

    bool found() const { return found_; }
    const std::string& fieldName() const { return fieldName_; }
    UploadContent& content() { return content_; }
    const std::string& error() const { return error_; }

  private:
    // Where the file is likely to be stored; empty when the name is refused.
    std::string likelyDirectory() const {
        if (targetPath_.empty()) return "";
        if (targetPath_.back() != '/') return parentOf(targetPath_);
        auto confined = joinConfined(targetPath_, fieldName_);
        return confined ? parentOf(*confined) : "";
    }

    std::string targetPath_;
    bool capturing_ = false;
    bool found_ = false;
    std::string fieldName_;
    UploadContent content_;
    std::string error_;
};

// Reads the whole form from the request. Returns the error text (without the
// "failed to parse multipart form: " prefix), empty on success.
asio::awaitable<std::string> readForm(Request& r, FormCollector& form) {
    std::string error;
    auto boundary = multipart::boundaryFromContentType(r.header("Content-Type"), error);
    if (!boundary) co_return error;
    multipart::Parser parser(*boundary, form);
    // Larger than the connection's own read buffer, so that each read takes
    // everything buffered there and the socket is then read in large pieces.
    std::vector<char> buffer(256 * 1024);
    while (!parser.done()) {
        boost::system::error_code ec;
        std::size_t n = co_await r.readSome(asio::buffer(buffer), ec);
        if (ec) co_return ec.message();
        if (n == 0) break;
        if (!parser.feed(std::string_view(buffer.data(), n))) co_return parser.error();
        if (!form.error().empty()) co_return form.error();
    }
    if (!parser.finish()) co_return parser.error();
    co_return "";
}

// Copies the upload into `out`, yielding between slices so that one large
// upload does not hold up every other connection.
asio::awaitable<bool> copyContent(UploadContent& content, int out, int& err) {
    auto executor = co_await asio::this_coro::executor;
    if (content.inMemory()) {
        std::size_t sinceYield = 0;
        for (const std::string& chunk : content.chunks()) {
            if (!writeAll(out, chunk.data(), chunk.size(), err)) co_return false;
            if ((sinceYield += chunk.size()) >= kCopySlice) {
                sinceYield = 0;
                co_await asio::post(executor, asio::use_awaitable);
            }
        }
        co_return true;
    }

    off_t offset = 0;
    const off_t total = static_cast<off_t>(content.size());
    bool kernelCopy = true;
    std::vector<char> buffer;
    while (offset < total) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<off_t>(total - offset, kCopySlice));
        if (kernelCopy) {
            off_t from = offset;
            ssize_t n = ::copy_file_range(content.fd(), &from, out, nullptr, want, 0);
            if (n > 0) {
                offset = from;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                                 errno == EOPNOTSUPP)) {
                kernelCopy = false;  // across file systems: copy through user space
                continue;
            } else {
                err = n < 0 ? errno : EIO;
                co_return false;
            }
        } else {
            buffer.resize(std::min(want, std::size_t{1024 * 1024}));
            ssize_t n = ::pread(content.fd(), buffer.data(), buffer.size(), offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n < 0 ? errno : EIO;
                co_return false;
            }
            if (!writeAll(out, buffer.data(), static_cast<std::size_t>(n), err)) co_return false;
            offset += n;
            if (offset % static_cast<off_t>(kCopySlice) != 0) continue;
        }
        co_await asio::post(executor, asio::use_awaitable);
    }
    co_return true;
}

json::object successResponse() {
    json::object answer;
    answer["success"] = true;
    return answer;
}

// The path of a name inside the directory of a file type, or nothing once the
// error answer has been written (daemon failure, or a name that leaves it).
asio::awaitable<std::optional<std::string>> confinedPathOrAnswer(const std::string& ftype,
                                                                 const std::string& name,
                                                                 Response& w) {
    std::string error;
    auto dir = co_await getFileSavePath(ftype, error);
    if (!dir) {
        logf("failed to get save path: ", error);
        co_await writeError(w, 500, error);
        co_return std::nullopt;
    }
    auto path = joinConfined(*dir, name);
    if (!path) co_await writeError(w, kBadNameStatus, kBadNameText);
    co_return path;
}

// Only one firmware upload at a time: the image has a single fixed path and
// the daemon installs whatever is there. The flag belongs to the route.
class FirmwareSlot {
  public:
    explicit FirmwareSlot(std::atomic<bool>& busy) : busy_(busy), held_(!busy.exchange(true)) {}
    ~FirmwareSlot() {
        if (held_) busy_.store(false);
    }
    FirmwareSlot(const FirmwareSlot&) = delete;
    FirmwareSlot& operator=(const FirmwareSlot&) = delete;
    bool held() const { return held_; }

  private:
    std::atomic<bool>& busy_;
    bool held_;
};

asio::awaitable<void> deleteFile(Request& r, Response& w) {
    std::string fname = r.queryValue("fname");
    std::string ftype = r.queryValue("ftype");
    if (fname.empty() || ftype.empty()) {
        co_await writeError(w, 400, "missing fname or ftype parameter");
        co_return;
    }
    auto path = co_await confinedPathOrAnswer(ftype, fname, w);
    if (!path) co_return;
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) {
        co_await writeError(w, 400, "file does not exist");
        co_return;
    }
    // remove() unlinks a file (or a symbolic link itself) and removes an
    // empty directory.
    if (std::remove(path->c_str()) != 0) {
        co_await writeError(w, 500, "failed to delete file");
        co_return;
    }
    json::object answer = successResponse();
    co_await writeJSON(w, 200, std::move(answer));
}

asio::awaitable<void> uploadFile(Request& r, Response& w) {
    std::string ftype(r.header("x-filetype"));
    if (ftype.empty()) {
        co_await writeError(w, 400, "missing x-filetype header");
        co_return;
    }
    std::string error;
    auto dir = co_await getFileSavePath(ftype, error);
    if (!dir) {
        logf("failed to get save path: ", error);
        co_await writeError(w, 500, error);
        co_return;
    }
    std::string target = *dir + "/";
    error = co_await handleFileUpload(r, std::move(target), Placement::newFileOnly);
    if (!error.empty()) {
        co_await writeError(w, 400, error);
        co_return;
    }
    json::object answer = successResponse();
    co_await writeJSON(w, 200, std::move(answer));
}

asio::awaitable<void> updateFirmware(Request& r, Response& w, std::atomic<bool>& busy) {
    FirmwareSlot slot(busy);
    if (!slot.held()) {
        co_await writeError(w, 409, "firmware update already in progress");
        co_return;
    }
    std::string image = kFirmwareImagePath;
    std::string error = co_await handleFileUpload(r, std::move(image), Placement::replaceDurably);
    if (!error.empty()) {
        co_await writeError(w, 400, error);
        co_return;
    }
    SendCommand command{"update_fw", {}};
    CommandResult result = co_await communicate(std::move(command));
    if (!result.ok) {
        co_await answerDaemonUnreachable(w);
        co_return;
    }
    DaemonVerdict verdict;
    if (!decodeVerdict(result.answer, verdict, error)) {
        logf("failed to parse fw update response: ", error);
        co_await writeError(w, 500, "failed to parse response");
        co_return;
    }
    if (!verdict.success) {
        co_await writeError(w, 400, verdict.error);
        co_return;
    }
    // Success: nothing written, so the client gets 200 with an empty body.
}

Handler DownloadLogFile(std::string ftype) {
    return [ftype = std::move(ftype)](Request& r, Response& w) -> asio::awaitable<void> {
        std::string name = r.pathValue("name");
        if (name.empty()) {
            co_await writeError(w, 400, "missing file name");
            co_return;
        }
        auto path = co_await confinedPathOrAnswer(ftype, name, w);
        if (!path) co_return;
        struct stat st {};
        if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) {
            co_await writeError(w, 404, "file not found");
            co_return;
        }
        // Non-blocking, so that a FIFO cannot stall the server in open().
        UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!file || ::fstat(file.get(), &st) != 0 ||
            !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            co_await writeError(w, 500, "failed to open file");
            co_return;
        }
        std::string disposition = "attachment; filename=" + name;
        for (char& c : disposition)
            if (c == '\r' || c == '\n') c = ' ';
        w.set(http::field::content_type, "application/octet-stream");
        w.set(http::field::content_disposition, disposition);
        if (S_ISDIR(st.st_mode)) {
            // A directory has no content to send.
            co_await w.send(http::status::ok, "");
            co_return;
        }
        co_await w.sendFile(http::status::ok, file.get(), 0,
                            static_cast<std::uint64_t>(st.st_size));
    };
}

Handler FirmwareUpdate() {
    auto busy = std::make_shared<std::atomic<bool>>(false);
    return [busy](Request& r, Response& w) { return updateFirmware(r, w, *busy); };
}

void describeDownload(Operation& op, const std::string& ftype) {
    json::object file =
        openapi::answer("The file's content", openapi::kOctets, openapi::binarySchema());
    json::object disposition;
    disposition["description"] = "attachment; filename=<name>";
    disposition["schema"] = json::object{{"type", "string"}};
    file["headers"] = json::object{{"Content-Disposition", std::move(disposition)}};
    op.id("download_" + ftype)
        .area("files")
        .text(
            "Downloads a file from the directory that the daemon names for the "
            "file type \"" +
            ftype + "\".")
        .set("parameters", json::array{openapi::parameter("name", "path", true, "string",
                                                          "the file's name inside that directory")})
        .answer("200", std::move(file))
        .answer("400", openapi::errorAnswer("The name is empty or leads out of the directory"))
        .answer("404", openapi::errorAnswer("There is no such file"))
        .answer("500", openapi::errorAnswer(
                           "The daemon cannot name the directory, or the file cannot be opened"));
}

void describeDeletion(Operation& op) {
    op.area("files")
        .text(
            "Removes a file (or an empty directory) from the directory that the "
            "daemon names for a file type.")
        .set("parameters", json::array{openapi::parameter("fname", "query", true, "string",
                                                          "the file's name inside that directory"),
                                       openapi::parameter("ftype", "query", true, "string",
                                                          "the file type, such as alog or asc")})
        .answer("200", openapi::answer("Removed", openapi::kJson, openapi::schemaRef("Success")))
        .answer("400", openapi::errorAnswer("A parameter is missing, the name leads out of the "
                                            "directory, or there is no such file"))
        .answer("500", openapi::errorAnswer(
                           "The daemon cannot name the directory, or the removal failed"));
}

void describeUpload(Operation& op) {
    op.area("files")
        .text(
            "Stores one file in the directory that the daemon names for the file "
            "type; an existing file is never replaced.")
        .set("parameters", json::array{openapi::parameter("x-filetype", "header", true, "string",
                                                          "the file type, such as alog or asc")})
        .set("requestBody",
             openapi::requestBody(openapi::kMultipart,
                                  openapi::formWithOneFile(
                                      "One file part: the file is stored under its field's name "
                                      "(not the part's file name)")))
        .answer("200", openapi::answer("Stored", openapi::kJson, openapi::schemaRef("Success")))
        .answer("400", openapi::errorAnswer("No file type, no file, a name that leads out of the "
                                            "directory, or the file exists"))
        .answer("500", openapi::errorAnswer("The daemon cannot name the directory"));
}

void describeFirmware(Operation& op) {
    json::object done;
    done["description"] = "The daemon installed the image; the body is empty";
    op.area("files")
        .text(
            "Stores the firmware image (one file part, under any field name), "
            "then has the daemon install it. One update at a time.")
        .set("requestBody",
             openapi::requestBody(openapi::kMultipart,
                                  openapi::formWithOneFile("One file part, the image")))
        .answer("200", std::move(done))
        .answer("400",
                openapi::errorAnswer("No file, or the daemon's reason for refusing the image"))
        .answer("409", openapi::errorAnswer("Another firmware update is in progress"))
        .answer("500",
                openapi::errorAnswer("The daemon is unreachable or its answer is not understood"));
}

}  // namespace

asio::awaitable<std::optional<std::string>> getFileSavePath(const std::string& ftype,
                                                            std::string& error) {
    SendCommand command{"get_file_save_path", {}};
    command.params["ftype"] = ftype;
    CommandResult result = co_await communicate(std::move(command));
    if (!result.ok) {
        error = kDaemonUnreachable;
        co_return std::nullopt;
    }
    DaemonVerdict verdict;
    std::string decodeError;
    if (!decodeSavePathVerdict(result.answer, verdict, decodeError)) {
        error = "failed to parse path response: " + decodeError;
        co_return std::nullopt;
    }
    if (!verdict.success) {
        error = std::move(verdict.error);
        co_return std::nullopt;
    }
    co_return std::move(verdict.path);
}

asio::awaitable<std::string> handleFileUpload(Request& r, std::string targetPath,
                                              Placement placement) {
    const bool keepExisting = placement == Placement::newFileOnly;
    FormCollector form(targetPath);
    if (std::string error = co_await readForm(r, form); !error.empty())
        co_return "failed to parse multipart form: " + error;
    if (!form.found()) co_return "no file uploaded";

    std::string destination = targetPath;
    if (!targetPath.empty() && targetPath.back() == '/') {
        auto confined = joinConfined(targetPath, form.fieldName());
        if (!confined) co_return std::string(kBadNameText);
        destination = std::move(*confined);
    }

    struct stat st {};
    if (keepExisting && ::lstat(destination.c_str(), &st) == 0) co_return "file exists";

    std::string error;
    if (!makeDirectories(parentOf(destination), error))
        co_return "failed to create directory: " + error;

    StagedFile staged;
    UploadContent& content = form.content();
    if (!content.inMemory() && content.fileDirectory() == parentOf(destination)) {
        staged.adopt(destination, content.releaseFile());
    } else {
        if (!staged.create(destination))
            co_return "failed to create destination file: " + osError("open", destination, errno);
        int err = 0;
        if (!co_await copyContent(content, staged.fd(), err))
            co_return "failed to save file: " + osError("write", destination, err);
    }
    // The firmware image must be on disk before it replaces the previous one.
    if (!keepExisting && ::fsync(staged.fd()) != 0)
        co_return "failed to save file: " + osError("sync", destination, errno);

    if (!staged.commit(keepExisting)) {
        if (keepExisting && errno == EEXIST) co_return "file exists";
        co_return "failed to create destination file: " + osError("link", destination, errno);
    }
    // The rename is only durable once its directory is on disk: without this
    // a power cut right after the answer can bring back the previous image.
    if (!keepExisting && !syncDirectory(parentOf(destination)))
        co_return "failed to save file: " + osError("sync", parentOf(destination), errno);
    co_return "";
}

Endpoint logDownloadEndpoint(std::string ftype) {
    return {DownloadLogFile(ftype), [ftype](Operation& op) { describeDownload(op, ftype); }};
}

Endpoint deletionEndpoint() {
    return {deleteFile, describeDeletion};
}

Endpoint uploadEndpoint() {
    return {uploadFile, describeUpload};
}

Endpoint firmwareEndpoint() {
    return {FirmwareUpdate(), describeFirmware};
}

}  // namespace qweb
