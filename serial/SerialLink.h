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

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

// The window's choices for the line, as item indexes of its lists (-1: no selection).
struct LineChoice {
    int comPort = -1;
    int speed = -1;
    int dataBits = -1;
    int parity = -1;
    int handshake = -1;
};

class SerialLink {
public:
    using HostRoute = std::function<void(std::span<const std::uint8_t>)>;

    // The command line's sinks are bound once; the link writes its echo and prompt itself.
    SerialLink(TCommPortDriver& port, CommandLineSinks commandLineSinks);
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // Gives the component the line settings and opens the port. False when it did not open, or
    // when no port or no speed is chosen; failure() then says why, for stderr.
    bool open(const LineChoice& choice);
    const QString& failure() const { return m_failure; }
    void close();
    bool isOpen() const { return m_port.Connected(); }

    // What the terminal sees when the link opens: the welcome text, the PC's short host name and
    // the port, and the first prompt.
    void greet(const QString& welcome, const QString& shortHost, const QString& portName);
    void sayClosing();

    // The gateway's own texts to the terminal (greeting, prompts, echo, the sessions' texts).
    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view bytes);
    void write(const QByteArray& bytes) { write(std::string_view(bytes.constData(), std::size_t(bytes.size()))); }
    // The one path of a session's host data to the terminal.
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

private:
    TCommPortDriver& m_port;
    CommandLineSinks m_sinks;
    HostRoute m_hostRoute;
    char* m_line = nullptr;
    bool m_echo = true;
    bool m_delIsBackspace = false;
    QString m_failure;
};
