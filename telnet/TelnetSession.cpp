// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "TelnetSession.h"

#include "NameService.h"
#include "TelnetEncode.h"

#include <cstring>
#include <memory>

bool HostIsResolvable(const QString& Host)
{
    // The name services see at most the first 255 characters, as the connect itself does.
    std::array<char, 257> buffer {};
    const QByteArray bytes = Host.left(255).toLatin1();
    std::memcpy(buffer.data(), bytes.constData(), std::size_t(bytes.size()));
    return nameservice::hostIsResolvable(buffer.data());
}

TelnetSession::TelnetSession(TSockets& sockets, TerminalWriter toTerminal, MessageBox showMessage)
    : m_sockets(sockets), m_toTerminal(std::move(toTerminal)), m_showMessage(std::move(showMessage))
{
    // Three-byte answers go as text; subnegotiation answers with their explicit count, since a
    // terminal type may hold a zero byte.
    m_sinks.setText = [this](std::span<const std::uint8_t> reply) { sendReply(reply); };
    m_sinks.sSend = [this](std::span<const std::uint8_t> reply) { sendReply(reply); };
    m_sinks.message = [this](const std::string& text) { showProtocolMessage(text); };
}

void TelnetSession::begin(TelnetFilterSettings settings)
{
    m_settings = std::move(settings);
    m_filter.reset();
}

void TelnetSession::end()
{
    m_filter.reset();
}

void TelnetSession::receiveFromHost(int socket)
{
    // 8192 bytes and room for the zero the filter writes behind what it keeps. Local to the call:
    // a protocol message runs a nested event loop, and this handler must stay correct when the
    // loop enters it again.
    std::array<std::uint8_t, TelnetStreamFilter::kBlockSize + 1> block;
    int size = TelnetStreamFilter::kBlockSize;
    int count = m_sockets.SReceive(socket, block.data(), size);
    m_filter.filter(block.data(), count, m_settings, m_sinks);
    if (count > 0)
        m_toTerminal(std::span(block.data(), std::size_t(count)));
}

// A data byte 255 goes out doubled: sent alone it would start a telnet command at the host.
void TelnetSession::relayToHost(std::span<const std::uint8_t> bytes)
{
    m_encoded.clear();
    appendTelnetData(bytes, m_encoded);
    int length = int(m_encoded.size());
    m_sockets.SSend(m_sockets.socketValue(), m_encoded.data(), length);
}

void TelnetSession::sendReply(std::span<const std::uint8_t> reply)
{
    int length = int(reply.size());
    m_sockets.SSend(m_sockets.socketValue(), reply.data(), length);
}

// While the operator reads a protocol message no further host data is taken: a later block must
// not overtake this one on its way to the terminal, and a hostile host cannot stack boxes.
void TelnetSession::showProtocolMessage(const std::string& text)
{
    if (m_messagesOpen++ == 0)
        m_sockets.setReceivePaused(true);
    if (m_showMessage)
        m_showMessage(QString::fromLatin1(text.data(), qsizetype(text.size())));
    if (--m_messagesOpen == 0)
        m_sockets.setReceivePaused(false);
}
