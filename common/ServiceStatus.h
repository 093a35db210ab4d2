// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The one line a service manager shows for the gateway ("systemctl status"): which COM port, which
// device, and what the line is doing. Plain C++, no Qt: the text is built from the facts alone.
#include <string>

enum class LinePhase {
    Closed,             // the serial link is not open
    AtPrompt,           // open, no session: the terminal sees "TELNET >"
    TelnetSession,      // a telnet session to host:port is up
    SshSession,         // an ssh session to user@host is up
    WaitingForDevice,   // the device is gone (or not there yet); the gateway waits for it
};

struct LineStatus {
    std::string line;     // "COM1"; empty when no port is chosen
    std::string device;   // "/dev/ttyUSB0"; may be empty
    LinePhase phase = LinePhase::Closed;
    std::string host;     // sessions: as typed
    std::string port;     // telnet: the port text; ssh: empty for 22
    std::string user;     // ssh: may be empty
};

// "COM1 /dev/ttyUSB0: at the prompt", "COM1 /dev/ttyUSB0: session to host:23 (telnet)",
// "COM1 /dev/ttyUSB0: ssh to user@host", "COM1: waiting for /dev/ttyUSB0", "COM1 /dev/ttyUSB0: link closed".
inline std::string serviceStatusText(const LineStatus& s)
{
    std::string text = s.line.empty() ? std::string("serial line") : s.line;
    // The device is named once: while it is waited for, it is what the line waits for.
    if (!s.device.empty() && s.phase != LinePhase::WaitingForDevice)
        text += ' ' + s.device;
    text += ": ";
    switch (s.phase) {
    case LinePhase::Closed:
        return text + "link closed";
    case LinePhase::AtPrompt:
        return text + "at the prompt";
    case LinePhase::TelnetSession:
        return text + "session to " + s.host + (s.port.empty() ? "" : ":" + s.port) + " (telnet)";
    case LinePhase::SshSession:
        return text + "ssh to " + (s.user.empty() ? "" : s.user + "@") + s.host + (s.port.empty() ? "" : ":" + s.port);
    case LinePhase::WaitingForDevice:
        return text + "waiting for " + (s.device.empty() ? std::string("its device") : s.device);
    }
    return text;
}
