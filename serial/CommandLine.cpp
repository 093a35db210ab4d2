// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "CommandLine.h"

#include "SshLine.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace {

constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kLineFeed = 10;
constexpr std::uint8_t kReturn = 13;
constexpr std::size_t kMaxChars = kCommandLineSize - 1;
constexpr std::string_view kOpen = "open ";

void writeBytes(const CommandLineSinks& sinks, std::string_view bytes)
{
    if (sinks.write)
        sinks.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void echoBytes(const CommandLineSinks& sinks, bool echo, std::string_view bytes)
{
    if (echo)
        writeBytes(sinks, bytes);
}

// The word that starts at `from`: up to the first space or the end of the line.
std::string wordFrom(std::string_view line, std::size_t from)
{
    const auto rest = line.substr(from);
    return std::string(rest.substr(0, rest.find(' ')));
}

// The colon that starts the port: the last one outside square brackets. A bracket pair holds an
// IPv6 literal ("open [2001:db8::1]:23"), whose colons are never the port colon, and a "[" that
// does not close holds everything to the end of the line. A line without "[" thus takes its very
// last colon, as it always has.
std::optional<std::size_t> portColon(std::string_view line)
{
    std::optional<std::size_t> colon;
    bool inBrackets = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '[')
            inBrackets = true;
        else if (line[i] == ']')
            inBrackets = false;
        else if (line[i] == ':' && !inBrackets)
            colon = i;
    }
    return colon;
}

void lowerCaseAscii(char* line, std::size_t length)
{
    // Only A..Z: the terminal's other bytes (national characters included) stay as typed.
    for (std::size_t i = 0; i < length; ++i)
        if (line[i] >= 'A' && line[i] <= 'Z')
            line[i] = static_cast<char>(line[i] + ('a' - 'A'));
}

// "ssh [user@]host[:port]": true when the line was one (and is done with).
bool endSshLine(char* line, std::size_t length, const CommandLineSinks& sinks)
{
    const std::optional<SshLine> ssh = parseSshLine(std::string_view(line, length));
    if (!ssh)
        return false;
    std::memset(line, 0, kCommandLineSize);   // as below: before anything reaches the window
    if (ssh->error != SshLineError::None) {
        writeBytes(sinks, "\r\n");
        writeBytes(sinks, sshLineErrorText(ssh->error));
        writeBytes(sinks, product::kPrompt);
    } else if (sinks.openSsh) {
        sinks.openSsh(*ssh);
    }
    return true;
}

void endLine(char* line, std::size_t length, bool echo, const CommandLineSinks& sinks)
{
    echoBytes(sinks, echo, "\r\n");

    // The ssh line first, as typed: its user and host keep their case and its colon is its own,
    // so the telnet steps below never touch Port or IPaddr for it.
    if (endSshLine(line, length, sinks))
        return;

    // The port comes from the port colon, before lower-casing, so it keeps the typed case.
    std::optional<std::string> port;
    if (const auto at = portColon(std::string_view(line, length))) {
        port = wordFrom(std::string_view(line, length), *at + 1);
        length = *at;
    }
    lowerCaseAscii(line, length);

    const std::string_view text(line, length);
    std::optional<std::string> host;
    if (const auto at = text.find(kOpen); at != std::string_view::npos)
        host = wordFrom(text, at + kOpen.size());

    // Empty the line before anything reaches the window: connecting may run a nested event
    // loop that hands us more typed bytes, and those must start a fresh line instead of being
    // wiped afterwards, or of running this command a second time.
    std::memset(line, 0, kCommandLineSize);

    if (port && sinks.setPort)
        sinks.setPort(*port);
    if (host) {
        if (sinks.setHost)
            sinks.setHost(*host);
        if (sinks.connect)
            sinks.connect();
    } else {
        writeBytes(sinks, product::kPrompt);
    }
}

} // namespace

void handleCommandChar(char* line, std::uint8_t ch, bool echo, const CommandLineSinks& sinks)
{
    // Never trust the terminator blindly: a line without one within the buffer counts as full.
    const auto* zero = static_cast<const char*>(std::memchr(line, '\0', kMaxChars));
    const auto length = zero ? static_cast<std::size_t>(zero - line) : kMaxChars;
    line[length] = '\0';

    switch (ch) {
    case kBackspace:
        if (length > 0) {
            line[length - 1] = '\0';
            echoBytes(sinks, echo, "\b \b");
        }
        return;
    case kLineFeed:
        return;   // CR LF terminals then behave as CR ones; LF alone never ends a line
    case kReturn:
        endLine(line, length, echo, sinks);
        return;
    case 0:
        // Echoed, but never stored: it would end the zero-terminated line.
        echoBytes(sinks, echo, std::string_view("\0", 1));
        return;
    default:
        if (length >= kMaxChars)
            return;   // full: the character is dropped, so it is not echoed either
        line[length] = static_cast<char>(ch);
        line[length + 1] = '\0';
        const char typed = static_cast<char>(ch);
        echoBytes(sinks, echo, std::string_view(&typed, 1));
        return;
    }
}
