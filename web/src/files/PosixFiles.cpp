#include "PosixFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace qweb {

namespace {

std::string randomSuffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(generator()));  // NOLINT
    return text;
}

}  // namespace

std::string osError(std::string_view op, std::string_view path, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    std::string out(op);
    if (!path.empty()) out.append(" ").append(path);
    return out.append(": ").append(reason);
}

bool writeAll(int fd, const char* data, std::size_t size, int& err) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string cleanFilePath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> elements;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view element = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            if (!elements.empty() && elements.back() != "..") {
                elements.pop_back();
            } else if (!rooted) {
                elements.push_back(element);
            }
            continue;
        }
        elements.push_back(element);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += '/';
        out += elements[i];
    }
    return out.empty() ? "." : out;
}

std::optional<std::string> joinConfined(std::string_view dir, std::string_view name) {
    if (name.empty()) return std::nullopt;
    const std::string base = cleanFilePath(dir);
    const std::string joined =
        cleanFilePath(dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name));
    bool inside = false;
    if (base == "/") {
        inside = joined.size() > 1 && joined.front() == '/';
    } else if (base == ".") {
        inside =
            joined != "." && joined != ".." && joined.front() != '/' && !joined.starts_with("../");
    } else {
        inside = joined.size() > base.size() + 1 && joined.starts_with(base) &&
                 joined[base.size()] == '/';
    }
    if (!inside) return std::nullopt;
    return joined;
}

std::string parentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool makeDirectories(const std::string& dir, std::string& error) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        error = osError("mkdir", dir, ENOTDIR);
        return false;
    }
    std::string parent = parentOf(dir);
    if (parent != dir && !makeDirectories(parent, error)) return false;
    if (::mkdir(dir.c_str(), 0755) != 0) {
        int err = errno;
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
        error = osError("mkdir", dir, err);
        return false;
    }
    return true;
}

bool syncDirectory(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

StagedFile::~StagedFile() {
    if (!tempName_.empty()) ::unlink(tempName_.c_str());
}

bool StagedFile::create(const std::string& destination) {
    destination_ = destination;
    dir_ = parentOf(destination);
    fd_ = UniqueFd(::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd_) return true;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = temporaryName();
        fd_ = UniqueFd(::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
        if (fd_) {
            tempName_ = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

void StagedFile::adopt(const std::string& destination, UniqueFd file) {
    destination_ = destination;
    dir_ = parentOf(destination);
    fd_ = std::move(file);
}

bool StagedFile::commit(bool exclusive) {
    if (tempName_.empty()) {
        // Give the unnamed file a name: the destination itself when
        // exclusive, a temporary one that is renamed over it otherwise.
        std::string name = exclusive ? destination_ : temporaryName();
        if (!linkUnnamed(name)) return false;
        if (exclusive) return true;
        tempName_ = std::move(name);
    }
    if (exclusive) {
        if (::link(tempName_.c_str(), destination_.c_str()) != 0) return false;
    } else if (::rename(tempName_.c_str(), destination_.c_str()) != 0) {
        return false;
    }
    if (exclusive) ::unlink(tempName_.c_str());
    tempName_.clear();
    return true;
}

std::string StagedFile::temporaryName() const {
    std::string base = destination_.substr(destination_.rfind('/') + 1);
    return dir_ + "/." + base + ".upload-" + randomSuffix();
}

bool StagedFile::linkUnnamed(const std::string& name) {
    std::string procPath = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != ENOENT) return false;
    // No /proc: link the descriptor itself.
    return ::linkat(fd_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace qweb
