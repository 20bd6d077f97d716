// The gateway's file system work below HTTP: error texts in the form the
// answers carry them, full writes, lexical path cleaning and confinement,
// directory creation, and the staged file that appears at its destination
// only once it is complete.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "UniqueFd.hpp"

namespace qweb {

// "op path: reason", the system error text in lower case ("op: reason" when
// `path` is empty).
std::string osError(std::string_view op, std::string_view path, int err);

// Writes all `size` bytes (retrying short writes). False with the error
// number in `err` when the descriptor fails first.
bool writeAll(int fd, const char* data, std::size_t size, int& err);

// The clean form of a slash-separated path, lexically: repeated separators and
// "." dropped, ".." resolved (kept at the start of a relative path, dropped
// at the root), no trailing separator; "." for an empty result.
std::string cleanFilePath(std::string_view path);

// `name` joined to `dir` with the result cleaned; nullopt unless it lies
// strictly inside `dir`.
std::optional<std::string> joinConfined(std::string_view dir, std::string_view name);

// The directory part of a path: "." when it has none, "/" for a file at the root.
std::string parentOf(const std::string& path);

// Creates `dir` and every missing directory above it, rwxr-xr-x before the
// umask. False with "mkdir <dir>: <reason>" in `error`. Written out rather
// than std::filesystem::create_directories, whose errors do not name the
// directory that failed.
bool makeDirectories(const std::string& dir, std::string& error);

// Flushes a directory's entries to disk. Returns false with errno set.
bool syncDirectory(const std::string& dir);

// A file written beside its destination and moved there only when complete.
// Until then nothing exists at the destination; if it is dropped before, the
// temporary file is removed (an unnamed one never had a name at all).
class StagedFile {
  public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Creates the temporary file in the destination's directory,
    // rw-rw-rw- before the umask. Returns false with errno set.
    bool create(const std::string& destination);
    // Takes an unnamed file that already lies in the destination's directory.
    void adopt(const std::string& destination, UniqueFd file);

    int fd() const { return fd_.get(); }

    // Puts the file at the destination: with `exclusive` only if nothing is
    // there (EEXIST otherwise), else replacing what is there in one step.
    // Returns false with errno set.
    bool commit(bool exclusive);

  private:
    std::string temporaryName() const;
    bool linkUnnamed(const std::string& name);

    UniqueFd fd_;
    std::string destination_;
    std::string dir_;
    std::string tempName_;
};

}  // namespace qweb
