// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "TelnetSession.h"

#include "NameService.h"
#include "Product.h"
#include "TelnetEncode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// The name services see at most the first 255 characters, as the connect itself does.
std::vector<nameservice::HostAddress> resolve(const QString& host)
{
    std::array<char, 257> buffer{};
    const QByteArray bytes = host.left(255).toLatin1();
    std::memcpy(buffer.data(), bytes.constData(), std::size_t(bytes.size()));
    return nameservice::resolveHost(buffer.data());
}

QString latin1(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

} // namespace

bool HostIsResolvable(const QString& Host)
{
    return !resolve(Host).empty();
}

TelnetSession::TelnetSession(TSockets& sockets, TerminalWriter hostData, MessageBox showMessage, QObject* parent)
    : QObject(parent), m_sockets(sockets), m_hostData(std::move(hostData)), m_showMessage(std::move(showMessage))
{
    // Three-byte answers and subnegotiation answers come through separate sinks; both go out with
    // their explicit count, since either may hold a zero byte (option 0, a terminal type's text).
    m_sinks.setText = [this](std::span<const std::uint8_t> reply) { sendReply(reply); };
    m_sinks.sSend = [this](std::span<const std::uint8_t> reply) { sendReply(reply); };
    m_sinks.message = [this](const std::string& text) { showProtocolMessage(text); };
}

void TelnetSession::writeText(std::string_view text)
{
    if (m_texts)
        m_texts(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void TelnetSession::log(const std::string& line)
{
    emit statusLine(latin1(line));
}

void TelnetSession::newGeneration()
{
    m_filter.reset();
    ++m_generation;
}

void TelnetSession::setState(SessionState state)
{
    const bool took = isTakingTerminalInput();
    m_state = state;
    if (took != isTakingTerminalInput())
        emit takesTerminalInput(isTakingTerminalInput());
}

void TelnetSession::releaseControls()
{
    if (std::exchange(m_holdsControls, false))
        emit sessionUp(false);
}

void TelnetSession::open(const SessionTarget& target, const TerminalProfile& profile)
{
    const QString host = latin1(target.host);
    // Resolved once: the addresses found here are the ones the connect tries.
    std::vector<nameservice::HostAddress> addresses = resolve(host);
    if (addresses.empty()) {
        writeText(sessiontext::onOwnLine(product::kHostNotResolved));
        log(std::string(product::kHostNotResolved));
        writeText(product::kPrompt);
        return;
    }
    ++m_attempts;
    m_host = target.host;
    m_profile = profile;
    m_sockets.IPAddr = host;
    m_sockets.Port = latin1(target.port);
    writeText(sessiontext::tryingOnTerminal(m_host));
    log(sessiontext::trying(m_host));
    emit telStatus(latin1(product::kTryingCaption));
    emit attemptPending(true);
    newGeneration();   // a fragment of an earlier session must not leak into this one
    setState(SessionState::Connecting);
    m_sockets.SConnect(std::move(addresses));
}

void TelnetSession::refused(const QString& caption, const QString& text)
{
    const std::uint64_t attempt = m_attempts;
    if (m_refusalBox)
        m_refusalBox(caption, text);
    if (attempt != m_attempts)
        return;   // a newer attempt, typed while the box was open, has the terminal now
    writeText(sessiontext::onOwnLine(text.toLatin1().toStdString()));
    writeText(product::kPrompt);
    emit telStatus(latin1(product::kNotConnected));
    emit attemptPending(false);
    if (m_state == SessionState::Connecting)
        setState(m_holdsControls ? SessionState::Dropped : SessionState::Idle);
}

void TelnetSession::connected()
{
    m_settings.termOpt = m_profile.termOpt;
    m_settings.echoOpt = m_profile.echoOpt;
    m_settings.nawsOpt = m_profile.nawsOpt;
    m_settings.termType = m_profile.termType;
    m_settings.width = m_profile.widthText;
    m_settings.height = m_profile.heightText;
    m_settings.baudRate = m_profile.speed;
    newGeneration();
    emit attemptPending(false);
    const std::string line = sessiontext::connected(m_host);
    // Up before its status line, so that the line's journal entry names the session's host.
    m_holdsControls = true;
    emit sessionUp(true);
    log(line);
    emit telStatus(latin1(line));
    setState(SessionState::Up);
}

void TelnetSession::closed()
{
    close(SessionEnd::ClosedByHost);
}

void TelnetSession::close(SessionEnd how)
{
    const bool wasUp = m_state == SessionState::Up || m_state == SessionState::Dropped;
    writeText(sessiontext::onOwnLine(sessiontext::closed(SessionKind::Telnet)));
    log(std::string(sessiontext::closed(SessionKind::Telnet)) + "\r");
    emit telStatus(latin1(product::kNotConnected));
    newGeneration();
    setState(SessionState::Idle);
    // Whoever calls it, and however often: the controls go back to idle and the command line is
    // emptied (the window does both on this signal), then the texts.
    m_holdsControls = false;
    emit sessionUp(false);
    if (wasUp)
        emit ended(how);
    if (m_profile.clearScreenOnClose)
        writeText(product::kClearScreen);
    writeText(product::kPrompt);
}

void TelnetSession::end()
{
    m_sockets.Disconnect();   // a failed close is reported (errorOccurred) before the closing texts
    close(SessionEnd::Closed);
}

void TelnetSession::errorOccurred(const QString& description)
{
    const std::string text = description.toLatin1().toStdString();
    writeText(sessiontext::onOwnLine(text));
    log(text);
    emit telStatus(latin1(product::kNotConnected));
    emit attemptPending(false);
    switch (m_state) {
    case SessionState::Up:
        // Dropped: no prompt, and the window's controls stay as they were until end().
        setState(SessionState::Dropped);
        emit ended(SessionEnd::Dropped);
        break;
    case SessionState::Connecting:
        setState(m_holdsControls ? SessionState::Dropped : SessionState::Idle);
        break;
    default:
        break;
    }
}

void TelnetSession::abandon()
{
    const bool wasUp = m_state == SessionState::Up;
    m_sockets.Disconnect();   // silent: the component reports nothing more of that socket
    newGeneration();
    if (m_state == SessionState::Connecting)
        emit attemptPending(false);
    setState(SessionState::Idle);
    releaseControls();
    if (wasUp)
        emit ended(SessionEnd::Replaced);
}

void TelnetSession::linkLost()
{
    const bool wasUp = m_state == SessionState::Up;
    if (m_state == SessionState::Idle)
        return;
    m_sockets.Disconnect();
    newGeneration();
    log(std::string(sessiontext::closed(SessionKind::Telnet)) + "\r");
    emit telStatus(latin1(product::kNotConnected));
    emit attemptPending(false);
    setState(SessionState::Idle);
    releaseControls();
    if (wasUp)
        emit ended(SessionEnd::LinkLost);
}

void TelnetSession::holdHostData(bool held)
{
    if (m_hostHeld == held)
        return;
    m_hostHeld = held;
    applyReceivePause();
}

void TelnetSession::applyReceivePause()
{
    m_sockets.setReceivePaused(m_hostHeld || m_messagesOpen > 0);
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
    m_hostData(bytes);
}

// A data byte 255 goes out doubled: sent alone it would start a telnet command at the host.
void TelnetSession::fromTerminal(std::span<const std::uint8_t> bytes)
{
    if (m_state != SessionState::Up)
        return;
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
    ++m_messagesOpen;
    applyReceivePause();
    if (m_showMessage)
        m_showMessage(latin1(text));
    --m_messagesOpen;
    applyReceivePause();
}
