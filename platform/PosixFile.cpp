// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "PosixFile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

// Keeps errno: a caller that reads it after a failed open must find the open's reason, not the
// close's of the descriptor this one replaces.
void UniqueFd::reset(int fd)
{
    const int savedErrno = errno;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    errno = savedErrno;
}

int UniqueFd::close()
{
    // The owner is emptied before the close, so the destructor cannot close the same number again
    // after another open has been given it.
    return ::close(std::exchange(m_fd, -1));
}

bool readAllBounded(int fd, QByteArray& bytes, qsizetype maxBytes)
{
    constexpr qsizetype kBlock = 64 * 1024;
    for (;;) {
        const qsizetype have = bytes.size();
        if (have > maxBytes)
            return true;
        // Near the limit it asks for one byte more than is allowed: with maxBytes 100 and nothing
        // read yet, 101. A file of exactly 100 bytes then ends normally, and a longer one leaves
        // 101 bytes for the caller to see.
        const qsizetype want = maxBytes - have < kBlock ? maxBytes - have + 1 : kBlock;
        bytes.resize(have + want);
        const ssize_t n = ::read(fd, bytes.data() + have, size_t(want));
        // Saved because the resize that cuts off the unread part may change errno.
        const int error = errno;
        bytes.resize(have + qMax<qsizetype>(n, 0));
        if (n < 0 && error == EINTR)
            continue;
        if (n <= 0) {
            errno = error;
            return n == 0;
        }
    }
}

bool writeAll(int fd, QByteArrayView bytes)
{
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 sets no errno, and trying again could loop forever.
            if (n == 0)
                errno = EIO;
            return false;
        }
        // write() may take only part of the bytes; the loop goes on with the rest.
        data += n;
        left -= n;
    }
    return true;
}

QString osErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString fileErrorText(const QString& path, const char* what, int error)
{
    return QStringLiteral("%1: %2: %3").arg(path, QString::fromLatin1(what), osErrorText(error));
}
