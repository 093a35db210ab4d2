// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "TelnetSession.h"

#include "NameService.h"
#include "TelnetEncode.h"

#include <algorithm>
#include <cstring>
#include <utility>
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
    // Three-byte answers and subnegotiation answers come through separate sinks; both go out with
    // their explicit count, since either may hold a zero byte (option 0, a terminal type's text).
    m_sinks.setText = [this](std::span<const std::uint8_t> reply) { sendReply(reply); };
    m_sinks.sSend = [this](std::span<const std::uint8_t> reply) { sendReply(reply); };
    m_sinks.message = [this](const std::string& text) { showProtocolMessage(text); };
}

void TelnetSession::begin(TelnetFilterSettings settings)
{
    m_settings = std::move(settings);
    m_filter.reset();
    ++m_generation;
}

void TelnetSession::end()
{
    m_filter.reset();
    ++m_generation;
}

void TelnetSession::receiveFromHost(int socket)
{
    // Local to the call: a protocol message runs a nested event loop, and this handler must stay
    // correct when the loop enters it again. One byte more for the zero the filter writes behind
    // what it keeps.
    std::array<std::uint8_t, kReceiveSize + 1> received;
    int size = kReceiveSize;
    const int count = m_sockets.SReceive(socket, received.data(), size);
    if (count <= 0)
        return;   // nothing received, or the host's close: the filter would keep nothing either

    // The filter cleans blocks of its own size, in order, as if each had been a receive of its
    // own; what it keeps is gathered at the front so that the burst reaches the terminal in one
    // write. The gathered bytes go out before any reply or message of a later block (see
    // flushToTerminal), so the host and the terminal see everything in the order of blocks. A
    // socket that went during a block (a failed reply, a disconnect while a message was open)
    // would have delivered no further block: the rest of the receive is dropped with it. So is
    // all of it when a new session began meanwhile, on a socket that may have the same number.
    constexpr int kBlock = TelnetStreamFilter::kBlockSize;
    TerminalBacklog backlog{received.data(), 0, m_generation};
    TerminalBacklog* const outer = std::exchange(m_backlog, &backlog);
    for (int offset = 0; offset < count && m_sockets.socketValue() == socket && !receiveIsStale(); offset += kBlock) {
        std::uint8_t* const block = received.data() + offset;
        const int length = std::min(kBlock, count - offset);
        // The filter writes a zero behind the block: over the next block's first byte, if any.
        const bool last = offset + length == count;
        const std::uint8_t next = last ? 0 : block[length];
        int kept = length;
        m_filter.filter(block, kept, m_settings, m_sinks);
        if (receiveIsStale()) {
            m_filter.reset();   // the ended session's call put its fragment back last
            break;
        }
        block[length] = next;
        std::uint8_t* const end = backlog.start + backlog.size;
        if (end != block && kept > 0)
            std::memmove(end, block, std::size_t(kept));
        backlog.size += std::size_t(kept);
    }
    flushToTerminal();
    m_backlog = outer;
}

// What earlier blocks of this receive kept goes to the terminal before the host is answered or
// the operator is shown anything: as it would have, had each block been a receive of its own.
void TelnetSession::flushToTerminal()
{
    if (!m_backlog || m_backlog->size == 0 || receiveIsStale())
        return;
    const std::span<const std::uint8_t> bytes(m_backlog->start, m_backlog->size);
    m_backlog->size = 0;
    m_toTerminal(bytes);
}

// A data byte 255 goes out doubled: sent alone it would start a telnet command at the host.
void TelnetSession::relayToHost(std::span<const std::uint8_t> bytes)
{
    const std::span<const std::uint8_t> data = telnetData(bytes, m_encoded);
    int length = int(data.size());
    m_sockets.SSend(m_sockets.socketValue(), data.data(), length);
}

void TelnetSession::sendReply(std::span<const std::uint8_t> reply)
{
    if (receiveIsStale())
        return;
    flushToTerminal();
    int length = int(reply.size());
    m_sockets.SSend(m_sockets.socketValue(), reply.data(), length);
}

// While the operator reads a protocol message no further host data is taken: a later block must
// not overtake this one on its way to the terminal, and a hostile host cannot stack boxes.
void TelnetSession::showProtocolMessage(const std::string& text)
{
    if (receiveIsStale())
        return;
    flushToTerminal();
    if (m_messagesOpen++ == 0)
        m_sockets.setReceivePaused(true);
    if (m_showMessage)
        m_showMessage(QString::fromLatin1(text.data(), qsizetype(text.size())));
    if (--m_messagesOpen == 0)
        m_sockets.setReceivePaused(false);
}
