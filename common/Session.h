// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The shape every session kind has (TelnetSession, SshSession): the window starts it, hands it the
// terminal's bytes while it takes them, ends it, and tells it when the line is gone or full. Each
// kind runs its own life from connect to close and writes its own texts (sessiontext below, the
// same bytes for both) to the terminal. Plain C++, no Qt.
//
// States: Idle -> Connecting (from open) -> Up -> Idle (end, or the host's close), or
// Up -> Dropped (a transport error: no prompt, the window's controls stay held) -> Idle (end).
// A connect that fails goes back to the state it started from. Host data goes to the terminal
// through SerialLink::writeSessionData only; the gateway's own texts through SerialLink::write.
#include "Product.h"
#include "TerminalProfile.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

enum class SessionKind { Telnet, Ssh };
enum class SessionState { Idle, Connecting, Up, Dropped };

// How a session that was up ended.
enum class SessionEnd {
    ClosedByHost,   // the host closed it: closing texts
    Closed,     // the operator (or the serial link's close) ended it, or (ssh) either side: closing texts
    Dropped,    // a transport error: its description only
    Replaced,   // another session took its place, without a word to the terminal
    LinkLost,   // the serial device went away: ended with the host, nothing to the terminal
};

// Where a session goes: the host as typed (bytes, one per character), what is connected to (an
// IPv6 literal without its brackets), the port as text (a number, or a tcp service name for telnet)
// and the user (ssh only; empty: the name the gateway runs as).
// The names the service side (journal, metrics, records) gives a kind and an end.
inline std::string_view protocolName(SessionKind kind) { return kind == SessionKind::Telnet ? "telnet" : "ssh"; }
// The metrics' result label.
inline std::string_view endResult(SessionKind kind, SessionEnd how)
{
    switch (how) {
    case SessionEnd::ClosedByHost: return "host-closed";
    case SessionEnd::Closed: return kind == SessionKind::Telnet ? "disconnected" : "closed";
    case SessionEnd::Dropped: return "error";
    case SessionEnd::Replaced: return "replaced";
    case SessionEnd::LinkLost: return "device-lost";
    }
    return "closed";
}
// How it ended, in words, for the session-end line.
inline std::string_view endDescription(SessionKind kind, SessionEnd how)
{
    switch (how) {
    case SessionEnd::ClosedByHost: return "closed by the host";
    case SessionEnd::Closed: return kind == SessionKind::Telnet ? "disconnected at the gateway" : "closed";
    case SessionEnd::Dropped: return "network error";
    case SessionEnd::Replaced: return "replaced by another session";
    case SessionEnd::LinkLost: return "device lost";
    }
    return "closed";
}

struct SessionTarget {
    std::string host;
    std::string connectHost;
    std::string port;
    std::string user;
};

class Session {
public:
    virtual ~Session() = default;

    virtual SessionKind kind() const = 0;
    // Starts a session; its outcome arrives from the event loop. A host that does not resolve gets
    // "Could not convert hostaddress" and the prompt at once, and the state stays as it was.
    virtual void open(const SessionTarget& target, const TerminalProfile& profile) = 0;
    // The terminal's bytes (both keyboards), while isTakingTerminalInput().
    virtual void fromTerminal(std::span<const std::uint8_t> bytes) = 0;
    // Ends it in whatever state it is, a dropped one included: the closing text, the optional
    // clear-screen and the prompt.
    virtual void end() = 0;
    // The serial device has gone: end with the host, and write nothing to the terminal.
    virtual void linkLost() = 0;
    // While held the session takes nothing more from its host (the terminal's line is full); the
    // other direction keeps flowing.
    virtual void holdHostData(bool held) = 0;

    virtual SessionState state() const = 0;
    virtual bool isTakingTerminalInput() const = 0;
};

// The texts a session writes on the terminal and in the status log, one byte per character.
namespace sessiontext {

inline std::string concat(std::string_view a, std::string_view b, std::string_view c = {})
{
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    out.append(a).append(b).append(c);
    return out;
}

// "Trying to connect to " + host + "...": the terminal gets it on a line of its own.
inline std::string trying(std::string_view host) { return concat(product::kTryingTo, host, "..."); }
inline std::string tryingOnTerminal(std::string_view host) { return concat("\r\n", trying(host), "\r\n"); }
inline std::string connected(std::string_view host) { return concat(product::kConnectedTo, host); }
inline std::string_view closed(SessionKind kind)
{
    return kind == SessionKind::Telnet ? std::string_view("Telnet session closed...")
                                       : std::string_view("SSH session closed...");
}
// A reason (an error's description, a refusal) as the terminal gets it: on a line after the last.
inline std::string onOwnLine(std::string_view text) { return concat("\r\n", text); }

} // namespace sessiontext
