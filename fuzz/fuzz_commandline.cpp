// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Fuzzes the serial command line with arbitrary typing.
//
// Input layout: byte 0 bit 0 = echo on; every further byte is one typed byte. Bytes equal to
// 0xFE also flip the echo option before they are typed, so echo changing in mid-line is
// covered too.
//
// Checked against a small model kept beside the real line: every byte written to the terminal,
// every Port/IPaddr text and connect request, in order, and the line's contents. The line lives
// in a heap buffer of exactly its size, so ASan reports any write past it.
//
// The model keeps the rule from before bracketed hosts (the port starts at the last colon) and
// uses it for every line without "[": such a line must give exactly the port, host and echo it
// always gave. Lines with "[" use the bracket rule, written here another way than in the editor.
//
// A line whose first word is "ssh" (any case) followed by a space is the ssh command: the model
// recognises it by its own rule, takes the target or the reason from the ssh parser (fuzzed on its
// own), and checks that no Port or IPaddr text is set for it. Every other line keeps the rules above.

#include "CommandLine.h"
#include "SshLine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kMaxChars = kCommandLineSize - 1;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_commandline: %s\n", what);
    std::abort();
}

// Everything the editor does, in order. Consecutive writes are merged: how the echo is cut
// into calls does not matter to the terminal.
struct Log {
    std::vector<std::pair<std::string, std::string>> entries;   // (what, bytes)
    void write(const std::string& bytes)
    {
        if (!entries.empty() && entries.back().first == "write")
            entries.back().second += bytes;
        else
            entries.emplace_back("write", bytes);
    }
    void call(const char* what, const std::string& arg) { entries.emplace_back(what, arg); }
};

std::string wordFrom(const std::string& line, std::size_t from)
{
    const std::string rest = line.substr(from);
    return rest.substr(0, rest.find(' '));
}

// The rule before bracketed hosts.
std::size_t oldPortColon(const std::string& line)
{
    return line.rfind(':');
}

// A colon is inside brackets when a "[" comes before it with no "]" between the two.
std::size_t bracketPortColon(const std::string& line)
{
    for (std::size_t i = line.size(); i-- > 0;) {
        if (line[i] != ':')
            continue;
        const std::size_t open = line.rfind('[', i);
        const std::size_t close = line.rfind(']', i);
        const bool inside = open != std::string::npos && (close == std::string::npos || close < open);
        if (!inside)
            return i;
    }
    return std::string::npos;
}

bool isSshLine(const std::string& line)
{
    if (line.size() < 4 || line[3] != ' ')
        return false;
    for (std::size_t i = 0; i < 3; ++i)
        if ((line[i] | 0x20) != "ssh"[i])
            return false;
    return true;
}

std::string targetText(const SshTarget& target)
{
    return target.user + "|" + target.host + "|" + target.connectHost + "|" + std::to_string(target.port);
}

void modelChar(std::string& line, std::uint8_t ch, bool echo, Log& log)
{
    const auto typed = static_cast<char>(ch);
    if (ch == 8) {
        if (!line.empty()) {
            line.pop_back();
            if (echo)
                log.write("\b \b");
        }
    } else if (ch == 10) {
    } else if (ch == 13) {
        if (echo)
            log.write("\r\n");
        if (isSshLine(line)) {
            const auto ssh = parseSshLine(line);
            if (!ssh)
                fail("the ssh parser does not take an ssh line");
            if (ssh->error == SshLineError::None) {
                log.call("ssh", targetText(*ssh));
            } else {
                log.write("\r\n" + std::string(sshLineErrorText(ssh->error)));
                log.write("\r\n\r\nTELNET >");
            }
            line.clear();
            return;
        }
        const bool bracketed = line.find('[') != std::string::npos;
        if (!bracketed && bracketPortColon(line) != oldPortColon(line))
            fail("the bracket rule reads a line without [ differently");
        if (const auto colon = bracketed ? bracketPortColon(line) : oldPortColon(line); colon != std::string::npos) {
            log.call("port ", wordFrom(line, colon + 1));
            line.resize(colon);
        }
        for (char& c : line)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (const auto open = line.find("open "); open != std::string::npos) {
            log.call("host ", wordFrom(line, open + 5));
            log.call("connect", "");
        } else {
            log.write("\r\n\r\nTELNET >");
        }
        line.clear();
    } else if (ch == 0) {
        if (echo)
            log.write(std::string(1, '\0'));
    } else if (line.size() < kMaxChars) {
        line.push_back(typed);
        if (echo)
            log.write(std::string(1, typed));
    }
}

void checkLine(const char* line, const std::string& expected)
{
    const void* zero = std::memchr(line, 0, kCommandLineSize);
    if (!zero)
        fail("line lost its terminating zero");
    const auto length = static_cast<std::size_t>(static_cast<const char*>(zero) - line);
    if (length > kMaxChars)
        fail("line holds more than 4095 characters");
    if (std::string(line, length) != expected)
        fail("line differs from the model");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    bool echo = data[0] & 1;

    auto line = std::make_unique<char[]>(kCommandLineSize);   // zero-filled, exactly sized
    Log real;
    const CommandLineSinks sinks{
        [&](std::span<const std::uint8_t> d) { real.write(std::string(d.begin(), d.end())); },
        [&](const std::string& t) { real.call("port ", t); },
        [&](const std::string& t) { real.call("host ", t); },
        [&] {
            real.call("connect", "");
            if (line[0] != 0)
                fail("line not emptied before connecting");
        },
        [&](const SshTarget& target) {
            real.call("ssh", targetText(target));
            if (line[0] != 0)
                fail("line not emptied before the ssh session opens");
        },
    };

    std::string modelLine;
    Log expected;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0xFE)
            echo = !echo;
        handleCommandChar(line.get(), data[i], echo, sinks);
        modelChar(modelLine, data[i], echo, expected);
        // Comparing the whole line after every byte would make long inputs crawl; a line end
        // and the input's end are where its contents matter.
        if (data[i] == 13 || i + 1 == size)
            checkLine(line.get(), modelLine);
    }
    if (real.entries != expected.entries)
        fail("terminal output or window calls differ from the model");
    return 0;
}
