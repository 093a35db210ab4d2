// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "TextLines.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::uint8_t kBel = 0x07, kBs = 0x08, kTab = 0x09, kLf = 0x0A, kCr = 0x0D;
constexpr std::uint8_t kCan = 0x18, kSub = 0x1A, kEsc = 0x1B, kDel = 0x7F;

using Escape = TextLineState::Escape;
using LineEnd = TextLineState::LineEnd;

// The state after ESC and `byte`.
Escape afterEsc(std::uint8_t byte)
{
    if (byte == '[')
        return Escape::Csi;
    if (byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_')   // OSC DCS SOS PM APC
        return Escape::String;
    if (byte == kEsc)
        return Escape::Esc;
    if (byte >= 0x20 && byte <= 0x2F)
        return Escape::Intermediate;
    return Escape::None;   // a final byte: ESC 7, ESC =, ESC c ...
}

// The line being written. Within a block it is built in `out` itself, after its stamp, so a line
// that begins and ends in one block is copied once; only the line still open when the block ends
// is moved to the state (and back at the next block).
struct OpenLine {
    std::string& out;
    TextLineState& state;
    char head[TextLineState::kStampSize + 1];   // the block's stamp to its width, and a space
    std::size_t textStart = 0;                   // where the open line's text begins in out

    OpenLine(std::string& out, TextLineState& state, std::string_view stamp) : out(out), state(state)
    {
        std::memset(head, ' ', sizeof head);
        std::memcpy(head, stamp.data(), std::min(stamp.size(), TextLineState::kStampSize));
    }

    std::size_t size() const { return out.size() - textStart; }

    void open()
    {
        if (state.lineOpen)
            return;
        out.append(head, sizeof head);
        textStart = out.size();
        state.lineOpen = true;
    }

    void end()
    {
        out += '\n';
        state.lineOpen = false;
    }

    // Backspace: the last character, with a UTF-8 character's continuation bytes.
    void takeBack()
    {
        while (state.lineOpen && out.size() > textStart) {
            const auto last = std::uint8_t(out.back());
            out.pop_back();
            if ((last & 0xC0) != 0x80)
                break;
        }
    }

    // A block begins: the line the last one left open comes back.
    void resume()
    {
        if (!state.lineOpen)
            return;
        out.append(state.stamp, TextLineState::kStampSize + 1);
        textStart = out.size();
        out.append(state.line);
        state.line.clear();
    }

    // The block ends: the open line waits in the state for the block that ends it.
    void suspend()
    {
        if (!state.lineOpen)
            return;
        std::memcpy(state.stamp, out.data() + textStart - (TextLineState::kStampSize + 1), TextLineState::kStampSize + 1);
        state.line.assign(out, textStart);
        out.resize(textStart - (TextLineState::kStampSize + 1));
    }
};

// The end of the run of text (no control byte below 0x20, no DEL) that begins at p: 16 bytes a
// step where the vector unit has them, eight with the usual bit tricks elsewhere (the lowest flag
// of those is exact; little-endian order makes it the first byte in memory), one by one at the end.
const std::uint8_t* textRunEnd(const std::uint8_t* p, const std::uint8_t* end)
{
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i control = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v),
                                             _mm_cmpeq_epi8(v, _mm_set1_epi8(char(kDel))));
        if (const unsigned mask = unsigned(_mm_movemask_epi8(control)); mask != 0)
            return p + std::countr_zero(mask);
    }
#else
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    for (; end - p >= 8; p += 8) {
        std::uint64_t x;
        std::memcpy(&x, p, sizeof x);
        const std::uint64_t below20 = (x - kOnes * 0x20) & ~x & kHighs;
        const std::uint64_t del = x ^ (kOnes * kDel);
        if (const std::uint64_t flags = below20 | ((del - kOnes) & ~del & kHighs); flags != 0)
            return p + std::countr_zero(flags) / 8;
    }
#endif
    while (p < end && *p >= 0x20 && *p != kDel)
        ++p;
    return p;
}

} // namespace

void appendTextLines(std::string& out, TextLineState& state, std::span<const std::uint8_t> data,
                     std::string_view stamp)
{
    const std::uint8_t* p = data.data();
    const std::uint8_t* const end = p + data.size();
    OpenLine line(out, state, stamp);
    line.resume();
    while (p < end) {
        // Fast path: a run of text outside any sequence goes into the line in one piece.
        if (state.escape == Escape::None) {
            const std::uint8_t* const run = textRunEnd(p, end);
            if (run > p) {
                line.open();
                state.lastEnd = LineEnd::None;
                if (line.size() + std::size_t(run - p) < TextLineState::kMaxLine) {   // the usual case
                    out.append(reinterpret_cast<const char*>(p), std::size_t(run - p));
                    p = run;
                    continue;
                }
                while (p < run) {
                    const std::size_t room = TextLineState::kMaxLine - line.size();
                    const std::size_t taken = std::min(room, std::size_t(run - p));
                    out.append(reinterpret_cast<const char*>(p), taken);
                    p += taken;
                    if (line.size() >= TextLineState::kMaxLine) {
                        line.end();
                        if (p < run)
                            line.open();
                    }
                }
                continue;
            }
            // A whole CSI sequence (colours are the most common sequence by far) passed over in
            // one go; one that the block cuts, or that holds a control byte, goes the long way.
            if (*p == kEsc && end - p >= 3 && p[1] == '[') {
                const std::uint8_t* q = p + 2;
                while (q < end && *q >= 0x20 && *q < 0x40)
                    ++q;
                if (q < end && *q >= 0x40 && *q <= 0x7E) {
                    p = q + 1;
                    state.lastEnd = LineEnd::None;
                    continue;
                }
            }
        }
        // A CSI sequence's parameters and intermediates, passed over in one go.
        if (state.escape == Escape::Csi) {
            while (p < end && *p >= 0x20 && *p < 0x40)
                ++p;
            if (p == end)
                break;
        }
        const std::uint8_t byte = *p++;
        // Inside an escape sequence: wait for its end. CAN and SUB abort it.
        if (state.escape != Escape::None) {
            if (byte == kCan || byte == kSub) {
                state.escape = Escape::None;
                continue;
            }
            switch (state.escape) {
            case Escape::Esc:
                state.escape = afterEsc(byte);
                break;
            case Escape::Intermediate:   // ESC ( B and the like: intermediates, then one final byte
                if (byte == kEsc)
                    state.escape = Escape::Esc;
                else if (byte < 0x20 || byte > 0x2F)
                    state.escape = Escape::None;
                break;
            case Escape::Csi:
                if (byte == kEsc)
                    state.escape = Escape::Esc;
                else if (byte >= 0x40 && byte <= 0x7E)
                    state.escape = Escape::None;
                break;
            case Escape::String:
                if (byte == kBel)
                    state.escape = Escape::None;
                else if (byte == kEsc)
                    state.escape = Escape::StringEsc;
                break;
            case Escape::StringEsc:      // ESC \ ends the string; ESC and anything else begins a sequence
                state.escape = byte == '\\' ? Escape::None : afterEsc(byte);
                break;
            case Escape::None:
                break;
            }
            continue;
        }

        // Line ends: CR LF, LF CR and CR CR LF count once; LF LF is an empty line.
        if (byte == kCr && state.lastEnd == LineEnd::None && p < end && *p == kLf) {   // the usual one
            ++p;
            line.open();
            line.end();
            continue;
        }
        if (byte == kCr || byte == kLf) {
            const LineEnd end = byte == kCr ? LineEnd::Cr : LineEnd::Lf;
            if (state.lastEnd == LineEnd::Cr && end == LineEnd::Cr)
                continue;
            if (state.lastEnd != LineEnd::None && state.lastEnd != end) {
                state.lastEnd = LineEnd::None;   // the second half of a pair
                continue;
            }
            line.open();                         // an empty line is a line too
            line.end();
            state.lastEnd = end;
            continue;
        }
        state.lastEnd = LineEnd::None;

        if (byte == kEsc) {
            state.escape = Escape::Esc;
            continue;
        }
        if (byte == kBs) {
            line.takeBack();
            continue;
        }
        if ((byte < 0x20 && byte != kTab) || byte == kDel)
            continue;
        line.open();
        out += char(byte);
        if (line.size() >= TextLineState::kMaxLine)
            line.end();
    }
    line.suspend();
}

void finishTextLines(std::string& out, TextLineState& state)
{
    if (state.lineOpen && !state.line.empty()) {
        out.append(state.stamp, TextLineState::kStampSize + 1);
        out.append(state.line);
        out += '\n';
    }
    state = TextLineState{};
}
