// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// The ssh command of the serial prompt: "ssh [user@]host[:port]". No Qt here, so it is fuzzed
// and tested on its own. The line is read as typed: it has not been lower-cased, and the telnet
// steps that take the last colon as the port have not run on it.

#include "SshTarget.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class SshLineError {
    None,
    NoHost,          // "ssh " and nothing after it
    EmptyUser,       // "@host"
    LongUser,        // a user name longer than 255 characters
    BadUser,         // a control byte or a byte above 126 in the user name
    BadHost,         // not a host name, a dotted IPv4 address or a bracketed IPv6 address
    UnbracketedIpv6, // more than one colon outside brackets
    BadPort,         // empty, not decimal, 0 or above 65535
    ExtraText,       // a further word after the host
};

struct SshLine : SshTarget {
    SshLineError error = SshLineError::None;   // set: the target fields are empty
};

// std::nullopt: the line is no ssh command (its first word is not "ssh", in any case, followed
// by a space) and belongs to the telnet command line. Otherwise the command, or, when `error` is
// set, an ssh line that cannot be used; sshLineErrorText() then says why in one line.
std::optional<SshLine> parseSshLine(std::string_view typedLine);

std::string_view sshLineErrorText(SshLineError error);
