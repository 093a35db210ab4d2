// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SocatHost.h"

#include "ScriptedHost.h"

#include <QDeadlineTimer>

namespace {

// Each try may wait the full listening time, so a socat that runs but does not listen can hold
// start() for over a minute.
constexpr int kTries = 5;
constexpr int kListenWaitMs = 15000;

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
        // Arguments go to socat as a list, without a shell, so exec needs no shell quoting.
        m_process.start(socat, {QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(m_port) + listenOptions, exec});
        if (!m_process.waitForStarted(5000)) {
            m_why = QStringLiteral("socat did not start: ") + m_process.errorString();
            return false;
        }
        const QDeadlineTimer deadline(kListenWaitMs);
        while (!loopbackPortListening(m_port) && !deadline.hasExpired()) {
            // Doubles as the 20 ms pause between probes.
            if (m_process.waitForFinished(20))
                break;   // it could not have the port: the next one
        }
        // Both tests are needed: the port may be busy because another process took it while this
        // socat exited.
        if (m_process.state() == QProcess::Running && loopbackPortListening(m_port))
            return true;
        m_why = QStringLiteral("socat on port %1, try %2: %3")
                    .arg(m_port)
                    .arg(attempt)
                    .arg(QString::fromLocal8Bit(m_process.readAllStandardError()).trimmed());
        // A socat that timed out is still running, and QProcess refuses to start again until it
        // has finished.
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    m_port = 0;
    return false;
}
