// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The owner of one socket, as the connect hands it to a session: closed when it goes.
//
// On POSIX a socket is a file descriptor, and its owner is UniqueFd. Winsock sockets are handles
// that only closesocket() ends, so Windows has its own owner with the same calls; the socket
// value is an int there too (see SocketApi.h).
#ifdef _WIN32
#include <utility>

class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(int socket) : m_socket(socket) {}
    UniqueSocket(UniqueSocket&& other) noexcept : m_socket(std::exchange(other.m_socket, -1)) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_socket, -1));
        return *this;
    }
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;
    ~UniqueSocket() { reset(); }

    int get() const { return m_socket; }
    bool valid() const { return m_socket >= 0; }
    // Keeps the last socket error, as UniqueFd keeps errno.
    void reset(int socket = -1);
    // Closes now: 0, or -1 with the error in socketapi::lastError(). The socket is gone either way.
    int close();

private:
    int m_socket = -1;
};
#else
#include "PosixFile.h"

using UniqueSocket = UniqueFd;
#endif
