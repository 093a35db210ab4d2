// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// The one-line editor that the serial terminal talks to while no session is up. Its commands are
// "open host[:port]" and "ssh [user@]host[:port]". The telnet host may be a bracketed IPv6 literal,
// whose colons are not the port colon ("open [::1]:2323"); its text keeps the brackets. An ssh line
// is taken as typed, before the telnet steps (port colon, lower-casing) run, and those steps do not
// run on it: Port and IPaddr keep their texts. No Qt here: the window wires the sinks to its
// controls.

#include "Product.h"
#include "SshTarget.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

using product::kCommandLineSize;

struct CommandLineSinks {
    std::function<void(std::span<const std::uint8_t>)> write;  // bytes to the terminal (echo, prompt)
    std::function<void(const std::string&)> setPort;          // the Port edit's new text
    std::function<void(const std::string&)> setHost;          // the IPaddr box's new text
    std::function<void()> connect;                            // ConnectIPClick
    std::function<void(const SshTarget&)> openSsh;            // an ssh line that names a target
};

// One byte typed at the prompt. `line` is the kCommandLineSize-byte zero-terminated buffer.
// Echo is written only when `echo` is set; the prompt and the connect request do not depend on
// it. A full line takes no further characters (nor echoes them) until CR or backspace. An ssh line
// that names no usable target gets its reason and the prompt, and no sink runs.
void handleCommandChar(char* line, std::uint8_t ch, bool echo, const CommandLineSinks& sinks);
