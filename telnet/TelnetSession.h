// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// One telnet session, from the connect to the close, over the socket component.
//
// Principles of operation:
// - Life: open() resolves the host once, writes "Trying to connect to ...", and starts the socket
//   component's connect; the window forwards the component's four events here (connected(),
//   receiveFromHost(), closed(), errorOccurred()). The session keeps its real state (idle,
//   connecting, up, dropped) and says what the window must show through its signals; it reads
//   no widget.
// - Host to terminal: one receive per read notification (up to 64 KiB, as a byte pump reads), the
//   stream filter over it block by block, its replies to the host at once, what is left to the
//   terminal in one write. Terminal to host: every byte with a 255 doubled.
// - Back-pressure: while the terminal's line is full (holdHostData) or a protocol message is open,
//   the socket's read notifier is off: the host's data waits in the kernel and the TCP window
//   closes, so nothing is lost and nothing piles up here. Typed keys still go out at once.
// - The filter's settings come from the terminal profile handed to open(); its sinks are bound once.
#include "Session.h"
#include "Sockets.h"
#include "TelnetFilter.h"

#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

// True when the host text is a dotted IPv4 address or a name the resolver finds.
bool HostIsResolvable(const QString& Host);

class TelnetSession : public QObject, public Session {
    Q_OBJECT
public:
    using TerminalWriter = std::function<void(std::span<const std::uint8_t>)>;
    // Shows a protocol message to the operator and returns when it has been dismissed.
    using MessageBox = std::function<void(const QString&)>;
    // Shows the socket component's refusal (caption, text) and returns when it has been dismissed.
    using RefusalBox = std::function<void(const QString&, const QString&)>;

    // hostData: the host's filtered bytes (SerialLink::writeSessionData). The session's own texts
    // go to the text writer (SerialLink::write); without one they go nowhere.
    TelnetSession(TSockets& sockets, TerminalWriter hostData, MessageBox showMessage, QObject* parent = nullptr);
    TelnetSession(const TelnetSession&) = delete;
    TelnetSession& operator=(const TelnetSession&) = delete;
    void setTextWriter(TerminalWriter texts) { m_texts = std::move(texts); }
    void setRefusalBox(RefusalBox box) { m_refusalBox = std::move(box); }

    // Session
    SessionKind kind() const override { return SessionKind::Telnet; }
    void open(const SessionTarget& target, const TerminalProfile& profile) override;
    void fromTerminal(std::span<const std::uint8_t> bytes) override;
    void end() override;
    void linkLost() override;
    void holdHostData(bool held) override;
    SessionState state() const override { return m_state; }
    bool isTakingTerminalInput() const override { return m_state == SessionState::Up; }

    // Ends a pending connect or a dropped session without a word to the terminal: an ssh session
    // takes its place, or the serial link closes under a pending connect.
    void abandon();
    // The clear-screen option is read when the session ends, so a change during it counts.
    void setClearScreenOnClose(bool on) { m_profile.clearScreenOnClose = on; }

    // The socket component's events, as the window's handlers forward them.
    void connected();
    void receiveFromHost(int socket);
    void closed();
    void errorOccurred(const QString& description);
    // The component refused the attempt (no port, no host, a port it cannot convert): its box,
    // then the text and the prompt on the terminal.
    void refused(const QString& caption, const QString& text);

    // Most bytes one read notification takes from the host: several filter blocks, so that a
    // burst costs one receive and one terminal write per 64 KiB, not per 8 KiB.
    static constexpr int kReceiveSize = 8 * TelnetStreamFilter::kBlockSize;

signals:
    void statusLine(const QString& line);     // a status log line
    void telStatus(const QString& caption);   // the TelStatus caption
    void attemptPending(bool pending);        // the hourglass over the telnet page
    void sessionUp(bool up);                  // the window's session controls are held, or free again
    void takesTerminalInput(bool takes);      // terminal bytes come here instead of the command line
    void ended(SessionEnd how);               // a session that was up is over

private:
    void close(SessionEnd how);   // the closing texts and the prompt
    // What the blocks of the receive under way kept, gathered at its start, not yet written.
    struct TerminalBacklog {
        std::uint8_t* start;
        std::size_t size;
        std::uint64_t generation;   // the session it was received in
    };

    // The receive under way belongs to a session that has ended since (a new one began or this
    // one ended in the nested loop of a protocol message): nothing more of it may reach either side.
    bool receiveIsStale() const { return m_backlog && m_backlog->generation != m_generation; }
    void newGeneration();
    void setState(SessionState state);
    void releaseControls();
    void writeText(std::string_view text);
    void log(const std::string& line);
    void flushToTerminal();
    void sendReply(std::span<const std::uint8_t> reply);
    void showProtocolMessage(const std::string& text);
    void applyReceivePause();

    TSockets& m_sockets;
    TerminalWriter m_hostData;
    TerminalWriter m_texts;
    MessageBox m_showMessage;
    RefusalBox m_refusalBox;
    TerminalProfile m_profile;
    std::string m_host;                   // as typed, one byte per character: the session's texts name it
    SessionState m_state = SessionState::Idle;
    bool m_holdsControls = false;         // up, or dropped: the window's controls stay held
    TelnetStreamFilter m_filter;          // carries a command split across two receives
    TelnetFilterSettings m_settings;
    TelnetFilterSinks m_sinks;
    std::string m_encoded;                // the relay's output when a 255 is doubled, reused
    TerminalBacklog* m_backlog = nullptr; // the receive under way, while one is
    int m_messagesOpen = 0;               // host reading pauses while a protocol message is open
    bool m_hostHeld = false;              // and while the terminal's line is full
    std::uint64_t m_generation = 0;       // counts session starts and ends: which one a receive is of
    std::uint64_t m_attempts = 0;         // counts open(): a refusal box outlived by a newer attempt
};
