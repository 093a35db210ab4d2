// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// The one place where the gateway speaks telnet to the host: strips every command from the
// host's data, turns IAC IAC into one data byte 255 and answers option negotiation on the
// terminal's behalf. No Qt here, so the filter builds alone for the fuzzers and benchmarks.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

struct TelnetFilterSettings {          // taken from the window when the session connects
    bool termOpt = true;               // TermOpt  "Terminal type:"
    bool echoOpt = true;               // EchoOpt  "Echo option"
    bool nawsOpt = false;              // NAWSOpt  "NAWS"
    std::string termType = "VT100";    // TermType text
    std::string width = "80";          // w text, converted when DO NAWS is answered
    std::string height = "24";         // h text
    std::string baudRate = "9600";     // selected BaudRate item text
};

struct TelnetFilterSinks {
    std::function<void(std::span<const std::uint8_t>)> setText; // three-byte replies (the socket's SetText)
    std::function<void(std::span<const std::uint8_t>)> sSend;   // subnegotiation replies with explicit count (SSend)
    std::function<void(const std::string&)> message;           // operator's modal message; returns when dismissed
};

class TelnetStreamFilter {
public:
    static constexpr int kBlockSize = 8192;   // most bytes one receive delivers

    // Cleans buf[0..len) in place. buf holds at least kBlockSize + 1 bytes. On entry len is the
    // received count (may be 0 or negative: then len becomes 0, nothing sent; a count above
    // kBlockSize is taken as kBlockSize, since no receive can deliver more into such a buffer);
    // on return len is the kept count and buf[len] == 0. Replies go out through the sinks during
    // the call, in request order. A command cut off by the end of the block is carried over and
    // completed by the next call.
    void filter(std::uint8_t* buf, int& len, const TelnetFilterSettings& settings,
                const TelnetFilterSinks& sinks);

    // Forget a carried command fragment (a session ended).
    void reset() { m_carry = Scan{}; }

    // A subnegotiation whose payload reaches this many bytes without a closing IAC is ended
    // there, as one without SE, so a hostile host cannot make the filter swallow data forever.
    static constexpr int kMaxSubnegotiation = kBlockSize;

private:
    enum class Stage : std::uint8_t {
        Data,        // between commands
        Command,     // IAC read, command byte next
        Option,      // IAC DO/DONT/WILL/WONT read, option byte next
        SubFirst,    // IAC SB read, first payload byte next (taken whatever it is)
        SubPayload,  // inside the payload, looking for the IAC that closes it
        SubClose,    // closing IAC read, the SE (or whatever stands there) next
    };

    // Where the scan stands between two bytes. A subnegotiation is only ever answered when
    // its payload is exactly TTYPE SEND or TSPEED SEND, so its first two bytes and its length
    // are all that has to be kept of it: the carried fragment is bounded by construction.
    struct Scan {
        Stage stage = Stage::Data;
        std::uint8_t verb = 0;             // DO/DONT/WILL/WONT waiting for its option
        std::uint8_t payloadHead[2] = {};  // first two payload bytes
        int payloadLength = 0;
    };

    class Scanner;

    Scan m_carry;
};
