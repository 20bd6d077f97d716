// What the transfer benchmarks' own programs share: the piece size they
// read in, and a write that takes a whole piece or fails.
#pragma once

#include <unistd.h>

#include <cstddef>

namespace bench {

constexpr std::size_t kPiece = 256 * 1024;

inline bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace bench
