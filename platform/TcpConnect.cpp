// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "TcpConnect.h"

#include "SocketApi.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <utility>

TcpConnect::TcpConnect(Outcome outcome, QObject* parent)
    : QObject(parent), m_outcome(std::move(outcome)), m_timer(new QTimer(this))
{
    socketapi::startup();
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        if (m_pending)
            addressFailed(socketapi::kTimedOut);
    });
}

TcpConnect::~TcpConnect()
{
    unwatch();
}

void TcpConnect::start(std::vector<nameservice::HostAddress> addresses, std::uint16_t port,
                       std::chrono::milliseconds perAddress)
{
    cancel();
    m_addresses = std::move(addresses);
    m_next = 0;
    m_port = port;
    m_perAddress = std::max(perAddress, std::chrono::milliseconds(1));
    m_lastError = socketapi::kNoDestination;   // the error of an attempt that had no address to try
    m_pending = true;
    tryNext();
}

void TcpConnect::cancel()
{
    ++m_serial;
    m_pending = false;
    unwatch();
    m_fd.reset();
    m_addresses.clear();
}

// Starts the connect to the next address that takes one. A failure known at once moves on to
// the address after it; the last one's outcome, whatever it is, is posted.
void TcpConnect::tryNext()
{
    while (m_next < m_addresses.size()) {
        sockaddr_storage target{};
        const auto size = socklen_t(nameservice::socketAddress(m_addresses[m_next], m_port, target));
        ++m_next;
        const bool last = m_next == m_addresses.size();
        UniqueSocket fd(socketapi::openStream(target.ss_family));
        if (!fd.valid()) {
            m_lastError = socketapi::lastError();
            continue;
        }
        socketapi::setNoDelay(fd.get());
        const quint64 serial = m_serial;
        auto watch = std::make_unique<socketapi::ConnectWatch>(fd.get(), this,
                                                               [this, serial](int reported) { check(serial, reported); });
        int error = 0;
        if (::connect(socketapi::native(fd.get()), reinterpret_cast<const sockaddr*>(&target), size) != 0)
            error = socketapi::lastError();
        if (socketapi::connectUnderway(error)) {
            m_fd = std::move(fd);
            m_watch = std::move(watch);
            if (m_next < m_addresses.size())
                m_timer->start(m_perAddress);
            return;
        }
        watch.reset();
        if (error != 0 && !last) {
            m_lastError = error;
            continue;
        }
        // Known at once (a loopback connect can be); still delivered from the event loop.
        m_fd = std::move(fd);
        post(error);
        return;
    }
    post(m_lastError);   // not one address gave a socket
}

void TcpConnect::unwatch()
{
    m_timer->stop();
    m_watch.reset();   // stops at once; its notifier, which may be the one running now, goes later
}

void TcpConnect::check(quint64 serial, int reportedError)
{
    if (serial != m_serial || !m_pending || !m_fd.valid())
        return;
    int error = reportedError != 0 ? reportedError : socketapi::connectError(m_fd.get());
    if (error == 0) {
        error = socketapi::peerError(m_fd.get());
        if (error == socketapi::kNotConnected)
            return;   // woken before the handshake ended
    }
    if (error != 0) {
        addressFailed(error);
        return;
    }
    finish(0);
}

void TcpConnect::addressFailed(int error)
{
    unwatch();
    m_fd.reset();
    m_lastError = error;
    if (m_next < m_addresses.size()) {
        tryNext();
        return;
    }
    finish(error);
}

void TcpConnect::post(int error)
{
    const quint64 serial = m_serial;
    QMetaObject::invokeMethod(
        this,
        [this, serial, error] {
            if (serial == m_serial && m_pending)
                finish(error);
        },
        Qt::QueuedConnection);
}

// The caller hears of it last: it may start the next attempt from inside its handler.
void TcpConnect::finish(int error)
{
    unwatch();
    UniqueSocket socket = std::move(m_fd);
    if (error != 0)
        socket.reset();
    m_pending = false;
    m_addresses.clear();
    if (m_outcome)
        m_outcome(std::move(socket), error);
}
