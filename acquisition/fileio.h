// Whole reads and writes at a file offset: pread and pwrite until every byte
// is through, over interrupted calls and short counts.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace acquisition {

namespace detail {

template <class Call, class Byte>
bool allAt(Call call, int fd, Byte *p, size_t bytes, uint64_t at)
{
    while (bytes > 0) {
        const ssize_t n = call(fd, p, bytes, off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        bytes -= size_t(n);
        at += uint64_t(n);
    }
    return true;
}

} // namespace detail

// False with errno set when not every byte went through.
inline bool writeAllAt(int fd, const void *data, size_t bytes, uint64_t at)
{
    return detail::allAt(::pwrite, fd, static_cast<const uint8_t *>(data), bytes, at);
}

inline bool readAllAt(int fd, void *data, size_t bytes, uint64_t at)
{
    return detail::allAt(::pread, fd, static_cast<uint8_t *>(data), bytes, at);
}

} // namespace acquisition
