// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "CastFormat.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr char kHex[] = "0123456789abcdef";

// \u00XX: a control character, or an invalid byte as the Latin-1 character of its number.
void appendUnicodeEscape(std::string& out, std::uint8_t byte)
{
    const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
    out.append(escape, sizeof escape);
}

// One byte below 0x80, as JSON text: the short escapes where JSON has them.
void appendAscii(std::string& out, std::uint8_t byte)
{
    switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (byte < 0x20 || byte == 0x7F)
        appendUnicodeEscape(out, byte);
    else
        out += char(byte);
}

// The UTF-8 sequence at p: its length when complete and valid, 0 when the n bytes there are a valid
// start of one that needs more, -1 when it is not valid UTF-8 (overlong forms, surrogates and
// values above U+10FFFF included).
int sequenceAt(const std::uint8_t* p, std::size_t n)
{
    const std::uint8_t lead = p[0];
    if (lead < 0x80)
        return 1;
    int length = 0;
    std::uint8_t low = 0x80, high = 0xBF;   // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;                     // overlong below U+0800
        else if (lead == 0xED)
            high = 0x9F;                    // U+D800..U+DFFF, the surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;                     // overlong below U+10000
        else if (lead == 0xF4)
            high = 0x8F;                    // above U+10FFFF
    } else {
        return -1;                          // a continuation byte, C0/C1, F5..FF
    }
    for (int i = 1; i < length; ++i) {
        if (std::size_t(i) >= n)
            return 0;
        const std::uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (p[i] < lo || p[i] > hi)
            return -1;
    }
    return length;
}

// Appends the JSON text of data without quotes. With `carry`, a valid sequence cut by the end of
// data is left out and kept there; without it, its bytes are Latin-1 characters like any invalid byte.
void appendJsonText(std::string& out, std::span<const std::uint8_t> data, CastCarry* carry)
{
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n > 0) {
        // Fast path: a run of printable ASCII that needs no escape.
        std::size_t run = 0;
        while (run < n && p[run] >= 0x20 && p[run] < 0x7F && p[run] != '"' && p[run] != '\\')
            ++run;
        if (run > 0) {
            out.append(reinterpret_cast<const char*>(p), run);
            p += run;
            n -= run;
            continue;
        }
        const int length = sequenceAt(p, n);
        if (length == 1) {
            appendAscii(out, *p);
        } else if (length > 1) {
            out.append(reinterpret_cast<const char*>(p), std::size_t(length));
        } else if (length == 0 && carry) {
            std::copy(p, p + n, carry->bytes);
            carry->size = int(n);
            return;
        } else {
            appendUnicodeEscape(out, *p);
            p += 1;
            n -= 1;
            continue;
        }
        p += length;
        n -= std::size_t(length);
    }
}

void appendEventStart(std::string& out, double seconds)
{
    char stamp[48];
    const int size = std::snprintf(stamp, sizeof stamp, "[%.6f, \"o\", \"", std::max(seconds, 0.0));
    out.append(stamp, std::size_t(std::clamp(size, 0, int(sizeof stamp) - 1)));
}

} // namespace

void appendJsonString(std::string& out, std::span<const std::uint8_t> text)
{
    out += '"';
    appendJsonText(out, text, nullptr);
    out += '"';
}

void appendCastHeader(std::string& out, const CastHeader& header)
{
    out += "{\"version\": 2, \"width\": " + std::to_string(std::max(header.width, 1))
           + ", \"height\": " + std::to_string(std::max(header.height, 1))
           + ", \"timestamp\": " + std::to_string(header.timestamp) + ", \"title\": ";
    appendJsonString(out, header.title);
    out += "}\n";
}

void appendCastEvent(std::string& out, double seconds, std::span<const std::uint8_t> data, CastCarry& carry)
{
    const std::size_t eventStart = out.size();
    appendEventStart(out, seconds);
    const std::size_t textStart = out.size();
    if (carry.size > 0) {
        // Complete the cut sequence with the first bytes of this block.
        std::uint8_t joined[4];
        std::copy(carry.bytes, carry.bytes + carry.size, joined);
        const std::size_t taken = std::min<std::size_t>(data.size(), 4 - std::size_t(carry.size));
        std::copy(data.begin(), data.begin() + std::ptrdiff_t(taken), joined + carry.size);
        const std::size_t joinedSize = std::size_t(carry.size) + taken;
        const int length = sequenceAt(joined, joinedSize);
        if (length == 0) {                  // still cut: this block was a part of it too
            std::copy(joined, joined + joinedSize, carry.bytes);
            carry.size = int(joinedSize);
            out.resize(eventStart);
            return;
        }
        if (length > 0) {
            out.append(reinterpret_cast<const char*>(joined), std::size_t(length));
            data = data.subspan(std::size_t(length - carry.size));
        } else {
            // Not UTF-8 after all: the carried bytes are Latin-1 characters, and this block is
            // read from its own first byte, as if the two had come in one.
            for (int i = 0; i < carry.size; ++i)
                appendUnicodeEscape(out, carry.bytes[i]);
        }
        carry.size = 0;
    }
    appendJsonText(out, data, &carry);
    if (out.size() == textStart) {          // nothing complete to show yet
        out.resize(eventStart);
        return;
    }
    out += "\"]\n";
}

void finishCastEvents(std::string& out, double seconds, CastCarry& carry)
{
    if (carry.size == 0)
        return;
    appendEventStart(out, seconds);
    for (int i = 0; i < carry.size; ++i)
        appendUnicodeEscape(out, carry.bytes[i]);
    carry.size = 0;
    out += "\"]\n";
}
