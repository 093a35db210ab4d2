// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SocatHost.h"

#include "ScriptedHost.h"

#include <QDeadlineTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kTries = 5;
constexpr int kListenWaitMs = 15000;

// Whether something listens on 127.0.0.1:port: a bind as socat makes it (SO_REUSEADDR) fails then.
bool listening(quint16 port)
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const int on = 1;
    (void)::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    ::close(probe);
    return taken;
}

} // namespace

SocatHost::~SocatHost()
{
    m_process.terminate();
    m_process.waitForFinished(3000);
}

bool SocatHost::start(const QString& socat, const QString& listenOptions, const QString& exec)
{
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        m_port = unusedLoopbackPort();
        m_process.start(socat, {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(m_port) + listenOptions, exec});
        if (!m_process.waitForStarted(5000)) {
            m_why = QStringLiteral("socat did not start: ") + m_process.errorString();
            return false;
        }
        const QDeadlineTimer deadline(kListenWaitMs);
        while (!listening(m_port) && !deadline.hasExpired()) {
            if (m_process.waitForFinished(20))
                break;   // it could not have the port: the next one
        }
        if (m_process.state() == QProcess::Running && listening(m_port))
            return true;
        m_why = QStringLiteral("socat on port %1, try %2: %3")
                    .arg(m_port)
                    .arg(attempt)
                    .arg(QString::fromLocal8Bit(m_process.readAllStandardError()).trimmed());
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    m_port = 0;
    return false;
}
