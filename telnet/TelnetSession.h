// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// One telnet session's data path, between the socket component and the terminal.
//
// Host to terminal: one receive per read notification (up to 64 KiB, as a byte pump reads), the
// stream filter over it block by block, its replies to the host at once, what is left to the
// terminal in one write. Terminal to host: every byte
// with a 255 doubled. The filter's settings are taken when the session connects (the window locks
// those controls while a session is up), and its sinks are bound once, here.
//
// The session knows the socket component and a terminal writer and nothing of the window: what
// the operator must be shown goes out through the message callback.
#include "Sockets.h"
#include "TelnetFilter.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

// True when the host text is a dotted IPv4 address or a name the resolver finds.
bool HostIsResolvable(const QString& Host);

class TelnetSession {
public:
    using TerminalWriter = std::function<void(std::span<const std::uint8_t>)>;
    // Shows a protocol message to the operator and returns when it has been dismissed.
    using MessageBox = std::function<void(const QString&)>;

    TelnetSession(TSockets& sockets, TerminalWriter toTerminal, MessageBox showMessage);
    TelnetSession(const TelnetSession&) = delete;
    TelnetSession& operator=(const TelnetSession&) = delete;

    // The connection is up: the filter answers with these settings from now on, and starts with
    // no fragment of an earlier session.
    void begin(TelnetFilterSettings settings);
    // A new attempt, or the session is over: the carried fragment goes.
    void end();

    // Most bytes one read notification takes from the host: several filter blocks, so that a
    // burst costs one receive and one terminal write per 64 KiB, not per 8 KiB.
    static constexpr int kReceiveSize = 8 * TelnetStreamFilter::kBlockSize;

    // The read notification of the current socket: one receive, filtered, to the terminal.
    void receiveFromHost(int socket);
    // The terminal's bytes (or the second keyboard's) to the host, zero bytes included.
    void relayToHost(std::span<const std::uint8_t> bytes);

private:
    // What the blocks of the receive under way kept, gathered at its start, not yet written.
    struct TerminalBacklog {
        std::uint8_t* start;
        std::size_t size;
        std::uint64_t generation;   // the session it was received in
    };

    // The receive under way belongs to a session that has ended since (begin() or end() ran in
    // the nested loop of a protocol message): nothing more of it may reach either side.
    bool receiveIsStale() const { return m_backlog && m_backlog->generation != m_generation; }

    void flushToTerminal();
    void sendReply(std::span<const std::uint8_t> reply);
    void showProtocolMessage(const std::string& text);

    TSockets& m_sockets;
    TerminalWriter m_toTerminal;
    MessageBox m_showMessage;
    TelnetStreamFilter m_filter;          // carries a command split across two receives
    TelnetFilterSettings m_settings;
    TelnetFilterSinks m_sinks;
    std::string m_encoded;                // the relay's output when a 255 is doubled, reused
    TerminalBacklog* m_backlog = nullptr; // the receive under way, while one is
    int m_messagesOpen = 0;               // host reading pauses while a protocol message is open
    std::uint64_t m_generation = 0;       // counts begin() and end(): which session a receive is of
};
