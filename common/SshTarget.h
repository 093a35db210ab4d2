// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// Where an ssh command of the prompt goes: the command line parses it (serial/SshLine.h), the
// ssh session connects to it. Plain C++, no Qt.
#include <cstdint>
#include <string>

struct SshTarget {
    std::string user;          // empty: the name the gateway runs as
    std::string host;          // as typed, brackets kept: shown on the terminal and in the log
    std::string connectHost;   // what is connected to: brackets stripped
    std::uint16_t port = 22;
};
