// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// File descriptors at the level of the OS, for the parts that drive them directly (the tty, the
// pty, the settings and log files, the ssh key and known_hosts): one owner, one write-all loop,
// one reading of errno. POSIX descriptors; on Windows the C library's (_open them with _O_BINARY,
// or its text mode turns every LF written into CR LF). Sockets have their owner in UniqueSocket.h.
#include <QByteArrayView>
#include <QString>

#include <utility>

// Owns one file descriptor; closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1);
    // Closes now and returns close()'s result: it reports a write the disk refused late (NFS,
    // quotas). The descriptor is gone either way.
    int close();

private:
    int m_fd = -1;
};

// Reads fd to its end, going on after EINTR, appending to `bytes`: at most maxBytes + 1 bytes in
// all, so that more than maxBytes says the file is longer than the caller takes. Room `bytes` has
// already is filled before any more is taken: a caller that reserved it wipes a secret from one
// buffer. False on a read error, with errno set.
bool readAllBounded(int fd, QByteArray& bytes, qsizetype maxBytes);

// Writes every byte, going on after EINTR. False on failure, with errno set (EIO for a write of 0).
bool writeAll(int fd, QByteArrayView bytes);

// The OS's reason for an errno value, e.g. "No space left on device".
QString osErrorText(int error);

// "<path>: <what>: <reason>", e.g. "/home/op/.ssh/known_hosts: cannot be written: Permission denied".
QString fileErrorText(const QString& path, const char* what, int error);
