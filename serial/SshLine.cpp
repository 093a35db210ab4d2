// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SshLine.h"

#include <algorithm>

namespace {

// Turns one typed line into an SshLine, or reports that it is no ssh command at all. The command
// word is matched first, then the single target word is cut out and passed down: the user is split
// off at the '@', the rest is divided into host and port, and small character checks judge each
// piece. The first failure met decides the error. The helpers fill the caller's SshLine as they
// go, so a late failure leaves earlier fields set until parseSshLine clears them.
constexpr std::string_view kCommand = "ssh ";
constexpr std::size_t kMaxNameChars = 255;   // a DNS name's limit; also ample for a user name

// Letters match in either case ("SSH host" works), but the space is part of the match: "ssh" alone
// or "sshx" is not an ssh line and falls through to the caller's telnet steps.
bool startsWithCommand(std::string_view line)
{
    if (line.size() < kCommand.size())
        return false;
    for (std::size_t i = 0; i < kCommand.size(); ++i) {
        const char c = line[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
        if (lower != kCommand[i])
            return false;
    }
    return true;
}

bool isHostNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_';
}

// A host name or a dotted IPv4 address: letters, digits, '-', '_' and '.', not starting with
// '-' (it would read as an option to anything that passes it on) and no empty label.
bool isHostName(std::string_view host)
{
    if (host.empty() || host.size() > kMaxNameChars || host.front() == '-' || host.front() == '.')
        return false;
    // Only an empty label in the middle is refused here: "a..b" fails, while one trailing dot, as
    // in "host.", passes.
    if (host.find("..") != std::string_view::npos)
        return false;
    return std::all_of(host.begin(), host.end(), isHostNameChar);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Four decimal parts of 0 to 255, each without a leading zero: the dotted tail an IPv6 address
// may end in ("::ffff:192.0.2.1").
bool isDottedQuad(std::string_view text)
{
    int parts = 0;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t start = pos;
        unsigned value = 0;
        // Reads at most four digits, so the value stays below 10000 and cannot overflow; the
        // fourth digit is what lets the check below refuse "1234".
        while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9')
            value = value * 10 + unsigned(text[pos++] - '0');
        const std::size_t digits = pos - start;
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
        ++parts;
        // The end counts only right after a number: "1.2.3." goes round once more and fails with
        // no digits.
        if (pos == text.size())
            return parts == 4;
        if (text[pos] != '.' || parts == 4)
            return false;
        ++pos;
    }
}

// The textual IPv6 address as the system's address parser takes it: eight groups of one to four
// hex digits split by ':', one "::" standing for one or more zero groups, and optionally the
// last two groups written as a dotted quad.
bool isIpv6Text(std::string_view text)
{
    int groups = 0;      // 16-bit groups written out
    bool gap = false;    // "::" seen
    std::size_t pos = 0;
    // A leading "::" has no group before it, so it is taken here, and the loop may treat an empty
    // group as the second colon of a gap. "::" alone skips the loop and passes with zero groups.
    if (text.substr(0, 2) == "::") {
        gap = true;
        pos = 2;
    } else if (text.empty() || text.front() == ':') {
        return false;
    }
    while (pos < text.size()) {
        const std::size_t colon = text.find(':', pos);
        // Without a further colon the count is huge and substr cuts it to the rest of the text.
        const std::string_view group = text.substr(pos, colon - pos);
        // An empty group means text[pos] is itself a colon, so colon is a real position here.
        // "1:::2" meets a second empty group and is refused.
        if (group.empty()) {   // the second ':' of a "::" after a group
            if (gap)
                return false;
            gap = true;
            pos = colon + 1;
            continue;
        }
        if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
            if (!isDottedQuad(group))
                return false;
            groups += 2;
            break;
        }
        if (group.size() > 4 || !std::all_of(group.begin(), group.end(), isHexDigit))
            return false;
        ++groups;
        if (colon == std::string_view::npos)
            break;
        pos = colon + 1;
        if (pos == text.size())
            return false;      // a lone ':' at the end
    }
    return gap ? groups < 8 : groups == 8;   // "::" stands for at least one group
}

// An IPv6 address, optionally with a zone ("fe80::1%eth0").
bool isIpv6Address(std::string_view text)
{
    const auto percent = text.find('%');
    if (percent != std::string_view::npos) {
        // "fe80::1%" fails for its empty zone, and a second '%' fails as a zone character.
        const auto zone = text.substr(percent + 1);
        if (zone.empty() || !std::all_of(zone.begin(), zone.end(), isHostNameChar))
            return false;
    }
    return isIpv6Text(text.substr(0, percent));
}

std::optional<std::uint16_t> parsePort(std::string_view text)
{
    // The length limit keeps the value at 99999 or less before the range check. Leading zeros
    // count towards it: "00022" gives 22, "000022" is refused.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

SshLineError parseHostAndPort(std::string_view target, SshLine& out)
{
    std::string_view portText;
    bool hasPort = false;
    if (!target.empty() && target.front() == '[') {
        const auto close = target.find(']');
        if (close == std::string_view::npos)
            return SshLineError::BadHost;
        const auto inside = target.substr(1, close - 1);
        if (!isIpv6Address(inside))
            return SshLineError::BadHost;
        out.host = std::string(target.substr(0, close + 1));
        out.connectHost = std::string(inside);
        const auto rest = target.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return SshLineError::BadHost;
            portText = rest.substr(1);
            // Kept apart from portText so that a colon with nothing after it is a bad port, not an
            // absent one.
            hasPort = true;
        }
    } else {
        const auto colon = target.find(':');
        // Tested before the name, so "::1" gets the hint about brackets instead of the general
        // host error.
        if (colon != std::string_view::npos && target.find(':', colon + 1) != std::string_view::npos)
            return SshLineError::UnbracketedIpv6;
        const auto name = target.substr(0, colon);
        if (!isHostName(name))
            return SshLineError::BadHost;
        out.host = std::string(name);
        out.connectHost = out.host;
        if (colon != std::string_view::npos) {
            portText = target.substr(colon + 1);
            hasPort = true;
        }
    }
    if (hasPort) {
        const auto port = parsePort(portText);
        if (!port)
            return SshLineError::BadPort;
        out.port = *port;
    }
    return SshLineError::None;
}

SshLineError parseTarget(std::string_view target, SshLine& out)
{
    // The last '@' splits, as OpenSSH's client does: a user name may hold an '@', a host never.
    if (const auto at = target.rfind('@'); at != std::string_view::npos) {
        const auto user = target.substr(0, at);
        if (user.empty())
            return SshLineError::EmptyUser;
        if (user.size() > kMaxNameChars)
            return SshLineError::LongUser;
        // Bytes above 127 are refused whether char is signed (negative, below 33) or unsigned
        // (above 126).
        if (std::any_of(user.begin(), user.end(), [](char c) { return c < 33 || c > 126; }))
            return SshLineError::BadUser;
        out.user = std::string(user);
        target = target.substr(at + 1);
    }
    return parseHostAndPort(target, out);
}

} // namespace

std::optional<SshLine> parseSshLine(std::string_view typedLine)
{
    // An empty result means "not an ssh line"; once the command matches, even a faulty line
    // returns a value carrying its error.
    if (!startsWithCommand(typedLine))
        return std::nullopt;
    SshLine line;
    std::string_view rest = typedLine.substr(kCommand.size());
    const auto skipSpaces = [](std::string_view text) {
        const auto first = text.find_first_not_of(' ');
        return first == std::string_view::npos ? std::string_view() : text.substr(first);
    };
    rest = skipSpaces(rest);
    if (rest.empty()) {
        line.error = SshLineError::NoHost;
        return line;
    }
    const auto end = rest.find(' ');
    const auto target = rest.substr(0, end);
    // Trailing spaces are harmless, but "ssh host 22" is refused. The npos test must come first,
    // since substr throws for a start beyond the end.
    if (end != std::string_view::npos && !skipSpaces(rest.substr(end)).empty()) {
        line.error = SshLineError::ExtraText;
        return line;
    }
    line.error = parseTarget(target, line);
    // "bob@host:0" has already stored user and host when its port fails; clearing them keeps a
    // half-parsed target from leaving with the error.
    if (line.error != SshLineError::None) {
        line.user.clear();
        line.host.clear();
        line.connectHost.clear();
        line.port = 22;
    }
    return line;
}

// The views point at string literals, so they stay valid after the call.
std::string_view sshLineErrorText(SshLineError error)
{
    switch (error) {
    case SshLineError::None:
        return {};
    case SshLineError::NoHost:
        return "ssh: no host given; type ssh [user@]host[:port]";
    case SshLineError::EmptyUser:
        return "ssh: empty user name before @";
    case SshLineError::LongUser:
        return "ssh: the user name is too long; at most 255 characters";
    case SshLineError::BadUser:
        return "ssh: the user name holds a character that is not allowed";
    case SshLineError::BadHost:
        return "ssh: not a host name, IPv4 address or bracketed IPv6 address";
    case SshLineError::UnbracketedIpv6:
        return "ssh: put an IPv6 address in brackets, as in [::1]:22";
    case SshLineError::BadPort:
        return "ssh: the port must be a number from 1 to 65535";
    case SshLineError::ExtraText:
        return "ssh: only ssh [user@]host[:port]; nothing may follow the host";
    }
    return {};
}
