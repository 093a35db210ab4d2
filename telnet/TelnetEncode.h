// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// The terminal-to-host direction of a telnet session: the terminal's bytes are data to the
// host, so a byte 255 must go out as IAC IAC or the host would read it as a command.

#include <cstdint>
#include <span>
#include <string>

// Appends data to out with every byte 255 doubled (IAC IAC), zero bytes kept.
void appendTelnetData(std::span<const std::uint8_t> data, std::string& out);
