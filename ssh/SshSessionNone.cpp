// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The ssh session of a build without SSH (the Windows build): `ssh` at the prompt is answered with
// the reason and the prompt, as a host that does not resolve is, and nothing else happens.
#include "SshSession.h"

#include "Product.h"

#include <QTimer>

#include <string_view>

struct SshSession::Connection {};

namespace {

QByteArray bytesOf(std::string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

} // namespace

SshSession::SshSession(TerminalWriter toTerminal, QObject* parent)
    : QObject(parent), m_toTerminal(std::move(toTerminal)), m_addressPatience(0), m_connect(nullptr),
      m_handshakePatience(0)
{
}

SshSession::~SshSession() = default;

void SshSession::setKeyDirectory(const QString& dir)
{
    m_keyDirectory = dir;
}

void SshSession::open(const SshTarget&, const SshTerminal& terminal)
{
    m_terminal = terminal;
    const QString reason = QStringLiteral("ssh: this build has no SSH");
    writeTerminal("\r\n" + reason.toLatin1());
    emit statusLine(reason);
    writeTerminal(bytesOf(product::kPrompt));
}

void SshSession::open(const SessionTarget&, const TerminalProfile&)
{
    open(SshTarget{}, SshTerminal{});
}

void SshSession::fromTerminal(std::span<const std::uint8_t>) {}
void SshSession::disconnect() {}
void SshSession::abandon() {}
void SshSession::cancel() {}
void SshSession::holdHostData(bool held) { m_hostHeld = held; }
bool SshSession::isActive() const { return false; }
bool SshSession::isPending() const { return false; }
SessionState SshSession::state() const { return SessionState::Idle; }

void SshSession::writeTerminal(const QByteArray& bytes)
{
    if (m_toTerminal)
        m_toTerminal(bytes);
}
