// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// What the terminal is, as the telnet page describes it: read once when a session is asked for and
// handed to the session that starts, telnet or ssh. Plain C++, no Qt.
//
// Texts are bytes, one per character (Latin-1), as every text the gateway sends: "VT100é" is the
// six bytes V T 1 0 0 0xE9 in a terminal-type reply and in an ssh pty request alike.
#include <string>

struct TerminalProfile {
    std::string termType = "VT100";   // TermType
    int width = 80;                   // w and h as numbers, for the ssh pty (80 x 24 when not a number)
    int height = 24;
    std::string widthText = "80";     // w and h as typed: the window size report converts them itself
    std::string heightText = "24";
    std::string speed = "9600";       // the line's speed (BaudRate text), for the speed reply
    bool termOpt = true;              // TermOpt: accept DO TTYPE
    bool echoOpt = true;              // EchoOpt: accept WILL ECHO (ssh: echo the answers typed)
    bool nawsOpt = false;             // NAWSOpt: accept DO NAWS
    bool clearScreenOnClose = false;  // ClearScr when the session started; the window updates it live
};
