// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The serial link to the terminal: opening and closing the port with the chosen line settings,
// the texts the terminal gets when the link opens and closes, and where the terminal's bytes go.
//
// Terminal input goes to the command line while no session is up, and to the session's route
// while one is: dispatch() is the one place that rule is written, and both keyboards (the
// terminal's and the second one on the PC) come through it.
#include "CommPortDriver.h"
#include "CommandLine.h"
#include "TerminalCharset.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

// The window's choices for the line, as item indexes of its lists (-1: no selection), and the
// stored values beside them.
struct LineChoice {
    int comPort = -1;
    int speed = -1;
    int dataBits = -1;
    int parity = -1;
    int handshake = -1;
    int baud = 0;       // a speed in bits/s that the settings gave as a number; when > 0 it is used instead of `speed`
    int stopBits = 1;   // 1 or 2
};

class SerialLink {
public:
    using HostRoute = std::function<void(std::span<const std::uint8_t>)>;

    // The command line's sinks are bound once; the link writes its echo and prompt itself.
    SerialLink(TCommPortDriver& port, CommandLineSinks commandLineSinks);
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // Gives the component the line settings and opens the port. False when it did not open, or
    // when no port or no speed (neither a list item nor a number) is chosen; failure() then says
    // why, for stderr.
    bool open(const LineChoice& choice);
    const QString& failure() const { return m_failure; }
    void close();
    bool isOpen() const { return m_port.Connected(); }

    // What the terminal sees when the link opens: the welcome text, the PC's short host name and
    // the port, and the first prompt.
    void greet(const QString& welcome, const QString& shortHost, const QString& portName);
    void sayClosing();

    // Sees every block written to the terminal (the session recorder keeps what a session showed).
    using WriteObserver = std::function<void(std::span<const std::uint8_t>)>;
    void setWriteObserver(WriteObserver observer) { m_writeObserver = std::move(observer); }

    // The gateway's own texts: never converted; an open DEC graphics run of the session's data is
    // ended first, so they show as plain text.
    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view bytes);
    void write(const QByteArray& bytes) { write(std::string_view(bytes.constData(), std::size_t(bytes.size()))); }
    // The one path of a session's host data to the terminal (after the telnet filter, or an ssh
    // channel's data), converted to the terminal's character set while one is set.
    void writeSessionData(std::span<const std::uint8_t> bytes);
    // The line has a block's worth queued that the terminal has not taken (XOFF, CTS low, a slow
    // line): sessions take no more from their hosts until the component reports it drained.
    bool outputFull() const { return m_port.OutputFull(); }

    // The buffer the command line edits (the controller's; null once shut-down released it) and
    // whether typed characters are echoed.
    void setCommandLine(char* line) { m_line = line; }
    void setEcho(bool echo) { m_echo = echo; }
    // Terminals (and picocom) send DEL for their Backspace key: when asked, DEL edits as backspace.
    void setDelIsBackspace(bool on) { m_delIsBackspace = on; }

    // While a route is set the terminal's bytes go there; without one, to the command line.
    void setHostRoute(HostRoute route) { m_hostRoute = std::move(route); }
    bool routesToHost() const { return bool(m_hostRoute); }
    void dispatch(std::span<const std::uint8_t> bytes);

    // The terminal's character set for the session that starts (none: bytes unchanged). While one
    // is set, a session's host data goes through writeSessionData converted, and the terminal's
    // bytes are converted before they reach the host route. endSessionCharset() puts the terminal
    // back to plain text and forgets the stream's state.
    void beginSessionCharset(std::unique_ptr<TerminalCharset> charset);
    void endSessionCharset();

private:
    void endGraphicsRun();
    void toPort(std::string_view bytes);
    TCommPortDriver& m_port;
    CommandLineSinks m_sinks;
    HostRoute m_hostRoute;
    WriteObserver m_writeObserver;
    char* m_line = nullptr;
    bool m_echo = true;
    bool m_delIsBackspace = false;
    QString m_failure;
    std::unique_ptr<TerminalCharset> m_charset;
    CharsetState m_charsetState;
    std::vector<std::uint8_t> m_toTerminalScratch;
    std::vector<std::uint8_t> m_toHostScratch;
};
