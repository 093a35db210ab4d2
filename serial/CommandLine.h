// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// The one-line editor that the serial terminal talks to while no telnet session is up. Its
// only command is "open host[:port]". The host may be a bracketed IPv6 literal, whose colons are
// not the port colon ("open [::1]:2323"); its text keeps the brackets. No Qt here: the window
// wires the sinks to its controls.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

constexpr int kCommandLineSize = 4096;   // the command line buffer: at most 4095 characters and a zero

struct CommandLineSinks {
    std::function<void(std::span<const std::uint8_t>)> write;  // bytes to the terminal (echo, prompt)
    std::function<void(const std::string&)> setPort;          // the Port edit's new text
    std::function<void(const std::string&)> setHost;          // the IPaddr box's new text
    std::function<void()> connect;                            // ConnectIPClick
};

// One byte typed at the prompt. `line` is the kCommandLineSize-byte zero-terminated buffer.
// Echo is written only when `echo` is set; the prompt and the connect request do not depend on
// it. A full line takes no further characters (nor echoes them) until CR or backspace.
void handleCommandChar(char* line, std::uint8_t ch, bool echo, const CommandLineSinks& sinks);
