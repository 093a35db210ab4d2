// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Fuzzes the two record forms with arbitrary terminal streams cut into arbitrary blocks.
//
// Input layout: byte 0 = the number of cuts (low three bits); then two bytes per cut, its place
// in the stream (modulo the stream's length); the rest is the stream the terminal was shown.
//
// Checked, asciicast: every event line has the event's frame, holds valid UTF-8 and no raw
// control byte, and the events' texts joined are the text of the stream encoded whole (a
// sequence cut by a block boundary comes out as if it had not been cut). Text form: the blocks
// give exactly what the whole stream gives; every line has its stamp and holds no control byte
// but TAB.

#include "CastFormat.h"
#include "TextLines.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kFrame = "[2.000000, \"o\", \"";
constexpr std::string_view kStamp = "2026-12-25 13:04:05.123";

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// A plain UTF-8 validator, written apart from the encoder's: code points, not byte ranges.
bool validUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = std::uint8_t(text[i]);
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + std::size_t(length) > text.size())
            return false;
        std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = std::uint8_t(text[i + std::size_t(k)]);
            if ((next & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (next & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += std::size_t(length);
    }
    return true;
}

// The texts of the event lines, joined; each line's frame and content checked on the way.
std::string eventTexts(const std::string& events)
{
    std::string joined;
    std::size_t at = 0;
    while (at < events.size()) {
        const std::size_t end = events.find('\n', at);
        check(end != std::string::npos);
        const std::string_view line(events.data() + at, end - at);
        check(line.substr(0, kFrame.size()) == kFrame && line.size() >= kFrame.size() + 2
              && line.substr(line.size() - 2) == "\"]");
        const std::string_view text = line.substr(kFrame.size(), line.size() - kFrame.size() - 2);
        check(validUtf8(text));
        bool escaped = false;
        for (const char c : text) {
            check(std::uint8_t(c) >= 0x20 && c != 0x7F);
            check(c != '"' || escaped);
            escaped = !escaped && c == '\\';
        }
        check(!escaped);
        joined += text;
        at = end + 1;
    }
    return joined;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const int cuts = data[0] & 7;
    if (size < 1 + 2 * std::size_t(cuts))
        return 0;
    const std::uint8_t* stream = data + 1 + 2 * cuts;
    const std::size_t length = size - 1 - 2 * std::size_t(cuts);
    std::vector<std::size_t> places{0, length};
    for (int i = 0; i < cuts && length > 0; ++i)
        places.push_back((std::size_t(data[1 + 2 * i]) << 8 | data[2 + 2 * i]) % length);
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());

    std::string whole, split, wholeText, splitText;
    CastCarry carry, splitCarry;
    TextLineState state, splitState;
    appendCastEvent(whole, 2.0, {stream, length}, carry);
    finishCastEvents(whole, 2.0, carry);
    appendTextLines(wholeText, state, {stream, length}, kStamp);
    finishTextLines(wholeText, state);
    for (std::size_t i = 0; i + 1 < places.size(); ++i) {
        const std::span<const std::uint8_t> block(stream + places[i], places[i + 1] - places[i]);
        appendCastEvent(split, 2.0, block, splitCarry);
        appendTextLines(splitText, splitState, block, kStamp);
        check(splitState.line.size() < TextLineState::kMaxLine);
    }
    finishCastEvents(split, 2.0, splitCarry);
    finishTextLines(splitText, splitState);

    check(eventTexts(split) == eventTexts(whole));
    check(splitText == wholeText);
    std::size_t at = 0;
    while (at < wholeText.size()) {
        const std::size_t end = wholeText.find('\n', at);
        check(end != std::string::npos);
        const std::string_view line(wholeText.data() + at, end - at);
        check(line.substr(0, kStamp.size()) == kStamp && line.size() > kStamp.size() && line[kStamp.size()] == ' ');
        for (const char c : line)
            check((std::uint8_t(c) >= 0x20 && c != 0x7F) || c == '\t');
        at = end + 1;
    }
    return 0;
}
