// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The gateway's ssh session: the terminal's alternative to a telnet session, opened by
// "ssh [user@]host[:port]" at the prompt. One session at a time, run from the event loop.
//
// Principles of operation:
// - The TCP connect is the one telnet uses too (platform/TcpConnect.h), so a failed connect reads
//   as a failed telnet connect does ("Connection refused"), and the host's addresses are tried in
//   turn, each but the last for the socket component's Timeout. libssh then runs on
//   that socket in non-blocking mode; every socket notification drives the one state machine
//   (step()) one move further. No timer polls: the write notifier is on only while libssh holds
//   output the kernel has not taken (its own "write pending" flag outlives the output), the read
//   notifier is off while a question waits for the terminal's answer. From the TCP connection to
//   the shell the host has the handshake patience (the socket component's Timeout); the time a
//   question waits for the terminal does not count. While the session waits for its host, the
//   terminal's bytes are the command line's (isPending()); the window hands Ctrl-C to cancel().
// - The host key is checked against known_hosts beside the settings file (KnownHosts.h), read by
//   the gateway's own bounded reader (a FIFO is refused, not waited on); libssh opens no file of
//   its own, and no ~/.ssh/config. An unknown key is shown and accepted only by typing yes, a
//   changed key is refused.
// - Authentication: the gateway's own key (ClientKey.h), then the agent when SSH_AUTH_SOCK is
//   set, then keyboard-interactive or password asked on the terminal without echo, three tries.
//   Typed secrets live only in a SecretBuffer and are wiped as soon as the server has them.
// - Once up, the terminal's bytes go to the channel and the channel's to the terminal unchanged:
//   the blocks of one serial read in one channel write, the channel's reads gathered into writes
//   of up to 64 KiB to the terminal. While the terminal's line is full (holdHostData) the channel
//   is not read: its window fills and the host waits, while typed keys still go out.
//
// The texts are a telnet session's (common/Session.h, one byte per character): "Trying to connect
// to host...", "Connected to host", "\r\nSSH session closed..." with the optional clear-screen and
// the prompt, or only "\r\n" + description after a transport error.
#include "Session.h"
#include "SshTarget.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QTimer;
class TcpConnect;
class UniqueFd;

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

struct SshTerminal {
    QString termType = QStringLiteral("VT100");   // the pty's terminal type
    int cols = 80;
    int rows = 24;
    bool clearScreenOnClose = false;
    bool echoAnswers = true;   // echo the yes/no answer (secrets are never echoed)
};

class SshSession : public QObject, public Session {
    Q_OBJECT
public:
    using TerminalWriter = std::function<void(const QByteArray&)>;

    explicit SshSession(TerminalWriter toTerminal, QObject* parent = nullptr);
    ~SshSession() override;
    // The channel's data goes here (SerialLink::writeSessionData); the session's own texts and
    // questions to toTerminal. Without it both go to toTerminal.
    void setHostDataWriter(TerminalWriter hostData) { m_hostData = std::move(hostData); }

    // Where known_hosts and id_ed25519 live: the settings file's folder, made when missing; the two
    // files themselves are made 0600.
    void setKeyDirectory(const QString& dir);
    QString keyDirectory() const { return m_keyDirectory; }
    // How long a connect to one of several addresses may take before the next is tried (the
    // telnet component's Timeout); the last address waits for the network's verdict.
    void setAddressPatience(std::chrono::milliseconds patience) { m_addressPatience = patience; }
    // How long the host may take, once the TCP connection is up, for the SSH handshake, the login
    // and the shell (the telnet component's Timeout, 30 s by default); the time a question waits
    // for the terminal's answer does not count. Past it the terminal gets the reason and the prompt.
    void setHandshakePatience(std::chrono::milliseconds patience) { m_handshakePatience = patience; }

    // Starts a session; everything after arrives from the event loop. A host that does not
    // resolve gives "Could not convert hostaddress" and the prompt, as for telnet.
    void open(const SshTarget& target, const SshTerminal& terminal);
    // The terminal's bytes: an answer while a question is asked, channel data while up; dropped
    // otherwise.
    void fromTerminal(std::span<const std::uint8_t> bytes) override;
    // Ends the session in whatever phase it is (also a dropped one): the closing text, the
    // optional clear-screen and the prompt. Nothing when there is no session.
    void disconnect();
    // Ends the session without a word to the terminal: a telnet attempt takes its place, as a
    // second telnet attempt silently replaces a first.
    void abandon();
    // Ends an attempt that has not come up yet (the connect, the handshake, the login, a question):
    // "^C", the reason and the prompt, as Ctrl-C at a question does. Nothing otherwise.
    void cancel();
    // The clear-screen option is read when the session ends, so a change during it counts.
    void setClearScreenOnClose(bool on) { m_terminal.clearScreenOnClose = on; }

    // From open() until the session has ended; a session dropped by a transport error stays
    // active (holding the window's controls) until disconnect().
    bool isActive() const;
    bool isTakingTerminalInput() const override { return m_takesInput; }

    // Session: the same life behind the window's one shape. open() takes the target as the
    // command line gave it and the terminal profile; end() is disconnect(); linkLost() ends it
    // with the host and writes nothing; while the host data is held the channel is not read, so
    // its window fills and the host waits.
    SessionKind kind() const override { return SessionKind::Ssh; }
    void open(const SessionTarget& target, const TerminalProfile& profile) override;
    void end() override { disconnect(); }
    void linkLost() override { abandon(); }
    void holdHostData(bool held) override;
    SessionState state() const override;
    // An attempt waiting for its host (the connect, the handshake, the login, the shell), with no
    // question to the terminal: the terminal's bytes are not this session's then, but the command
    // line's, as during a telnet connect; the window routes Ctrl-C here as cancel().
    bool isPending() const;

signals:
    void statusLine(const QString& line);     // a status log line
    void telStatus(const QString& caption);   // the TelStatus caption
    void sessionUp(bool up);                  // the window's controls as for a telnet session
    void takesTerminalInput(bool takes);      // terminal bytes come here instead of the command line

private:
    struct Connection;
    enum class Question { HostKey, KeyboardInteractive, Password };

    void step();
    void stepHandshake();
    void stepAuthentication();
    void stepChannel();
    void pumpChannel();
    void flushToHost();
    void sendTerminalInput();
    void drainToHostBelowHighWater();
    void tcpConnected(UniqueFd socket, int posixError);
    void watchSocket();
    void startHandshake();
    void handshakeTimedOut();

    void checkHostKey();
    void askNextKeyboardInteractivePrompt();
    void ask(Question question, const QByteArray& prompt, bool echo);
    void takeAnswerByte(std::uint8_t byte);
    void answered();

    void becomeUp();
    void endAtPrompt(const QString& reason);   // before the session was up: the reason and the prompt
    void endClosed();                          // the closing text and the prompt
    void endWithTransportError(const QString& description);
    void release();
    bool isCurrent(quint64 serial) const;
    void setTakesInput(bool takes);
    void updateNotifiers();
    bool outputWaiting();
    void writeTerminal(const QByteArray& bytes);
    void writeHostData(const QByteArray& bytes);
    void writeOnOwnLine(const QByteArray& text);
    void log(const QString& lines);            // one status log line per line of the text
    QString keyFile(const char* name) const;

    TerminalWriter m_toTerminal;
    TerminalWriter m_hostData;
    QString m_keyDirectory;
    std::chrono::milliseconds m_addressPatience;
    TcpConnect* m_connect;
    std::chrono::milliseconds m_handshakePatience;
    QTimer* m_handshakeTimer = nullptr;
    QTimer* m_flushTimer = nullptr;   // the rest of a serial read's blocks, then one channel write
    SshTarget m_target;
    SshTerminal m_terminal;
    std::unique_ptr<Connection> m_conn;
    quint64 m_nextSerial = 1;
    bool m_takesInput = false;
    bool m_dropped = false;        // a transport error after the session was up; controls still held
    bool m_hostHeld = false;       // the terminal's line is full: the channel is not read meanwhile
    bool m_atLineStart = true;     // the terminal's cursor is at the start of a line, as far as we wrote
};
