// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// TcpConnect: the gateway's one TCP connect, under the telnet socket component and the ssh session
// alike, on POSIX sockets and on Winsock (the calls that differ are SocketApi's).
//
// Principles of operation:
// - The caller resolves the host once and hands over its addresses; they are tried in the
//   resolver's order, one non-blocking socket each. Every address but the last gets the caller's
//   time-out; the last waits for the network's verdict, as a host with one address does.
// - A non-blocking connect that returns EINTR goes on in the kernel exactly as after EINPROGRESS,
//   so both mean "watch it" (on Winsock, WSAEWOULDBLOCK does). TCP_NODELAY is set on every socket: a typed key goes out at once,
//   whichever session carries it.
// - The system's word that the connect has ended (a write notification; FD_CONNECT on Winsock)
//   ends the wait only when its error, or SO_ERROR, says so and getpeername agrees: a wake while
//   getpeername still says ENOTCONN is early, and the wait goes on.
// - Error numbers are the system's: errno on POSIX, the WSA code on Windows (NetErrorText reads
//   both).
// - The outcome arrives once, always from the event loop (also when it was known inside start()),
//   so the caller has finished its own steps first: the connected descriptor, handed over, or the
//   error of the last address tried. A new start() or cancel() drops the attempt without a word.
#include "NameService.h"
#include "UniqueSocket.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QTimer;
namespace socketapi {
class ConnectWatch;
}

class TcpConnect : public QObject {
    Q_OBJECT
public:
    // socket is valid on success (error 0); on failure it is empty and error says why.
    using Outcome = std::function<void(UniqueSocket socket, int error)>;

    explicit TcpConnect(Outcome outcome, QObject* parent = nullptr);
    ~TcpConnect() override;
    TcpConnect(const TcpConnect&) = delete;
    TcpConnect& operator=(const TcpConnect&) = delete;

    void start(std::vector<nameservice::HostAddress> addresses, std::uint16_t port,
               std::chrono::milliseconds perAddress);
    void cancel();
    bool pending() const { return m_pending; }
    int socket() const { return m_fd.get(); }   // the socket being connected; -1 while none

private:
    void tryNext();
    void check(quint64 serial, int reportedError);
    void addressFailed(int error);
    void post(int error);
    void finish(int error);
    void unwatch();

    Outcome m_outcome;
    std::vector<nameservice::HostAddress> m_addresses;
    std::size_t m_next = 0;
    std::uint16_t m_port = 0;
    std::chrono::milliseconds m_perAddress{0};
    UniqueSocket m_fd;
    std::unique_ptr<socketapi::ConnectWatch> m_watch;
    QTimer* m_timer = nullptr;
    quint64 m_serial = 0;      // counts attempts: a queued outcome of a dropped one is stale
    int m_lastError = 0;
    bool m_pending = false;
};
