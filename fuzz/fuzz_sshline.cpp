// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Fuzzes the ssh command of the prompt with arbitrary typed lines.
//
// Checked: a line whose first word is not "ssh" (any case) followed by a space is never taken, so
// the telnet command line keeps every line it had; a taken line is either refused with a reason
// or gives a target that is whole (a host, a port from 1 up, brackets only around an IPv6
// address), and writing that target out again parses to the same target. A user name is refused
// as too long exactly when it holds more than 255 bytes. The IPv6 address parser, the ssh line's
// own, takes in brackets exactly what the system's inet_pton takes.

#include "SshLine.h"
#include "SshLineOracle.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_sshline: %s\n", what);
    std::abort();
}

void checkTarget(const SshLine& line)
{
    if (line.host.empty() || line.connectHost.empty() || line.port == 0)
        fail("a taken line without host or port");
    const bool bracketed = line.host.front() == '[';
    if (bracketed) {
        if (line.host != "[" + line.connectHost + "]")
            fail("the connect host is not the typed host without its brackets");
        if (line.connectHost.find(':') == std::string::npos)
            fail("brackets around something that is no IPv6 address");
    } else if (line.host != line.connectHost || line.host.find_first_of(":@ []") != std::string::npos) {
        fail("an unbracketed host with a colon, @, space or bracket");
    }
    for (const char c : line.user)
        if (c < 33 || c > 126)
            fail("a control byte, space or byte above 126 in the user name");

    std::string again = "ssh ";
    if (!line.user.empty())
        again += line.user + "@";
    again += line.host + ":" + std::to_string(line.port);
    const auto reparsed = parseSshLine(again);
    if (!reparsed || reparsed->error != SshLineError::None || reparsed->user != line.user
        || reparsed->host != line.host || reparsed->connectHost != line.connectHost || reparsed->port != line.port)
        fail("the target written out again parses differently");
}

// The input as the text inside the brackets of "ssh [...]": taken exactly when inet_pton takes it.
void checkAddressParser(std::string_view text)
{
    if (text.find_first_of(std::string_view("\0 %@[]", 6)) != std::string_view::npos)
        return;   // zones, users and brackets are the line's own rules, not the address's
    const std::string address(text);
    in6_addr parsed{};
    const bool system = ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
    const auto line = parseSshLine("ssh [" + address + "]");
    if (!line || (line->error == SshLineError::None) != system)
        fail("the IPv6 address parser and inet_pton disagree");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view typed(reinterpret_cast<const char*>(data), size);
    checkAddressParser(typed);
    const auto line = parseSshLine(typed);
    if (!firstWordIsSsh(typed)) {
        if (line)
            fail("a line that is no ssh command was taken");
        return 0;
    }
    if (!line)
        fail("an ssh line was left to the telnet command line");
    if (line->error != SshLineError::NoHost && line->error != SshLineError::ExtraText
        && (typedUser(typed).size() > kMaxSshUserBytes) != (line->error == SshLineError::LongUser))
        fail("a user name over 255 bytes not refused as too long, or one within it refused so");
    if (line->error != SshLineError::None) {
        if (sshLineErrorText(line->error).empty() || !line->host.empty() || !line->user.empty())
            fail("a refused line without a reason, or with a target");
        return 0;
    }
    checkTarget(*line);
    return 0;
}
