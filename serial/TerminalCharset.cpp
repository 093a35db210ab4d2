// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "TerminalCharset.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>

namespace {

constexpr std::uint8_t kCan = 0x18;   // ZMODEM's ZDLE, and its abort when five come in a row
constexpr int kCansToAbort = 5;

// DEC Special Graphics: the byte a character takes there (the set is designated into G0, so the
// bytes are those of ASCII 0x5F..0x7E).
struct GraphicsChar {
    char32_t c;
    std::uint8_t dec;
};
constexpr GraphicsChar kGraphics[] = {
    {0x25C6, '`'}, {0x2666, '`'},                  // ◆ ♦
    {0x2591, 'a'}, {0x2592, 'a'}, {0x2593, 'a'},   // ░ ▒ ▓: one checkerboard for all shades
    {0x00B0, 'f'}, {0x00B1, 'g'}, {0x00B7, '~'}, {0x2264, 'y'}, {0x2265, 'z'},
    {0x03C0, '{'}, {0x2260, '|'}, {0x00A3, '}'},
    {0x23BA, 'o'}, {0x23BB, 'p'}, {0x23BC, 'r'}, {0x23BD, 's'},   // scan lines 1, 3, 7, 9
};

// The box drawing block U+2500..U+257F as the eleven single-line pieces (DEC letters): light,
// heavy, dashed, double and rounded forms all come out as the light line of the same shape.
// 0: a piece that has no such shape (the diagonals).
constexpr char kBoxShapes[128 + 1] =
    "qqxxqqxxqqxx" "llll" "kkkk" "mmmm" "jjjj" "tttttttt" "uuuuuuuu" "wwwwwwww" "vvvvvvvv"
    "nnnnnnnnnnnnnnnn" "qqxx" "qx" "lll" "kkk" "mmm" "jjj" "ttt" "uuu" "www" "vvv" "nnn"
    "lkjm" "\0\0\0" "qxqxqxqxqxqx";
static_assert(sizeof kBoxShapes == 128 + 1);

// The single light line each DEC letter stands for: the character a system set is asked for
// when it lacks a heavier form.
char32_t lightLine(char dec)
{
    switch (dec) {
    case 'q': return 0x2500;
    case 'x': return 0x2502;
    case 'l': return 0x250C;
    case 'k': return 0x2510;
    case 'm': return 0x2514;
    case 'j': return 0x2518;
    case 't': return 0x251C;
    case 'u': return 0x2524;
    case 'w': return 0x252C;
    case 'v': return 0x2534;
    case 'n': return 0x253C;
    case 'a': return 0x2592;
    default: return 0;
    }
}

// The length of the run from p of bytes below 0x80 without a CAN: eight bytes at a time while no
// byte of the word is either.
std::size_t plainRun(const std::uint8_t* p, const std::uint8_t* end)
{
    const std::uint8_t* const start = p;
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t cans = word ^ (kOnes * kCan);   // a zero byte where a CAN stands
        if ((word & kHigh) | ((cans - kOnes) & ~cans & kHigh))
            break;
        p += 8;
    }
    while (p < end && *p < 0x80 && *p != kCan)
        ++p;
    return static_cast<std::size_t>(p - start);
}

void put(std::uint8_t*& out, std::string_view bytes)
{
    std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
}

// Whether the byte at `at` of the block is preceded by "**" (either inside the block or in the
// two bytes the watch kept from before it).
bool afterTwoStars(const ZmodemWatch& watch, const std::uint8_t* block, const std::uint8_t* at)
{
    const std::ptrdiff_t i = at - block;
    const std::uint8_t b1 = i >= 1 ? at[-1] : watch.before[1];
    const std::uint8_t b2 = i >= 2 ? at[-2] : i == 1 ? watch.before[1] : watch.before[0];
    return b1 == '*' && b2 == '*';
}

void keepLastTwo(ZmodemWatch& watch, std::span<const std::uint8_t> in)
{
    if (in.size() >= 2) {
        watch.before[0] = in[in.size() - 2];
        watch.before[1] = in[in.size() - 1];
    } else if (in.size() == 1) {
        watch.before[0] = watch.before[1];
        watch.before[1] = in[0];
    }
}

void startTransfer(CharsetState& state)
{
    state.transfer = true;
    state.finSeen = false;
    for (ZmodemWatch* w : {&state.fromHost, &state.fromTerminal})
        w->header = w->cans = 0, w->sawO = false;
    // A character the host had begun is lost in the binary data; the transfer starts clean.
    state.partial = 0;
    state.needed = 0;
    state.low = 0x80;
    state.high = 0xBF;
}

void endTransfer(CharsetState& state)
{
    state.transfer = false;
    state.finSeen = false;
    for (ZmodemWatch* w : {&state.fromHost, &state.fromTerminal})
        w->header = w->cans = 0, w->sawO = false;
}

// One byte while converting: true when it completed a ZMODEM start. Only CAN and the header
// bytes after it come here; the others reset the header match by the fast path's rule.
bool watchStart(CharsetState& state, ZmodemWatch& watch, const std::uint8_t* block, const std::uint8_t* at)
{
    const std::uint8_t b = *at;
    if (b == kCan) {
        watch.header = afterTwoStars(watch, block, at) ? 1 : 0;
        return false;
    }
    if (watch.header == 1 && b == 'B') {
        watch.header = 2;
        return false;
    }
    if (watch.header == 2 && b == '0') {
        startTransfer(state);
        return true;
    }
    watch.header = 0;
    return false;
}

// One byte of a transfer: true when it ended the transfer.
bool watchEnd(CharsetState& state, ZmodemWatch& watch, const std::uint8_t* block, const std::uint8_t* at)
{
    const std::uint8_t b = *at;
    if (b == kCan) {
        if (++watch.cans >= kCansToAbort) {
            endTransfer(state);
            return true;
        }
        watch.header = afterTwoStars(watch, block, at) ? 1 : 0;
        watch.sawO = false;
        return false;
    }
    watch.cans = 0;
    if (watch.header == 1)
        watch.header = b == 'B' ? 2 : 0;
    else if (watch.header == 2)
        watch.header = b == '0' ? 3 : 0;
    else if (watch.header == 3) {
        if (b == '8')   // ZFIN: the "OO" that closes the session may follow
            state.finSeen = true;
        watch.header = 0;
    }
    if (state.finSeen && b == 'O') {
        if (watch.sawO) {
            endTransfer(state);
            return true;
        }
        watch.sawO = true;
    } else {
        watch.sawO = false;
    }
    return false;
}

std::uint8_t* room(std::vector<std::uint8_t>& scratch, std::size_t need)
{
    if (scratch.size() < need)
        scratch.resize(need);
    return scratch.data();
}

// A transfer under way passes untouched: true when it goes on past the block, which then passes
// whole; otherwise p is left after the byte that ended it (the transfer's own).
bool passTransfer(CharsetState& state, ZmodemWatch& watch, std::span<const std::uint8_t> in, const std::uint8_t*& p)
{
    const std::uint8_t* const end = in.data() + in.size();
    while (p < end && !watchEnd(state, watch, in.data(), p))
        ++p;
    if (p == end) {
        keepLastTwo(watch, in);
        return true;
    }
    ++p;
    return false;
}

} // namespace

CharsetMade TerminalCharset::fromName(std::string_view name)
{
    CharsetMade made;
    charset::TableMade table = charset::tableFor(name);
    made.failure = std::move(table.failure);
    if (table.table)
        made.charset = std::make_unique<TerminalCharset>(*table.table);
    return made;
}

TerminalCharset::TerminalCharset(const charset::ByteTable& table)
    : m_name(table.name), m_graphicsAllowed(table.family != charset::Family::System)
{
    std::map<char32_t, std::uint16_t> high;
    m_low.assign(0x800, kNone);
    const auto has = [&](char32_t c) { return c < 0x800 ? m_low[c] != kNone : high.count(c) != 0; };
    const auto add = [&](char32_t c, std::uint16_t code) {
        if (has(c))
            return;   // the first byte of a character wins (a set that has one twice)
        if (c < 0x800)
            m_low[c] = code;
        else
            high.emplace(c, code);
    };
    for (int b = 0; b < 0x100; ++b) {
        const char32_t c = table.chars[static_cast<std::size_t>(b)];
        if (c != charset::kNoChar)
            add(c, static_cast<std::uint16_t>(kPlainByte | b));

        // To the host: the UTF-8 of the character; bytes without one, and C1 controls, unchanged.
        if (b < 0x80)
            continue;
        auto& utf8 = m_upperUtf8[static_cast<std::size_t>(b - 0x80)];
        if (c == charset::kNoChar || (c >= 0x80 && c <= 0x9F))
            continue;
        if (c < 0x800) {
            utf8 = {2, std::uint8_t(0xC0 | c >> 6), std::uint8_t(0x80 | (c & 0x3F)), 0};
        } else if (c < 0x10000) {
            utf8 = {3, std::uint8_t(0xE0 | c >> 12), std::uint8_t(0x80 | (c >> 6 & 0x3F)),
                    std::uint8_t(0x80 | (c & 0x3F))};
        }
        // A set of single bytes holds nothing beyond the first plane.
    }

    // What the set lacks: line drawing and the symbols through DEC Special Graphics where the
    // terminal has it, otherwise the set's own light lines for heavier ones.
    const auto viaGraphics = [&](char32_t c, char dec) {
        if (m_graphicsAllowed) {
            add(c, static_cast<std::uint16_t>(kGraphicsByte | static_cast<std::uint8_t>(dec)));
            return;
        }
        const char32_t light = lightLine(dec);
        if (!light || has(c) || !has(light))
            return;
        add(c, light < 0x800 ? m_low[light] : high.at(light));
    };
    for (const GraphicsChar& g : kGraphics)
        if (!has(g.c))
            viaGraphics(g.c, static_cast<char>(g.dec));
    for (char32_t c = 0x2500; c < 0x2580; ++c)
        if (const char dec = kBoxShapes[c - 0x2500]; dec && !has(c))
            viaGraphics(c, dec);
    if (!has(0xA0))
        add(0xA0, kPlainByte | ' ');   // a no-break space is a space to a terminal without one

    m_symbols.assign(kSymbolsEnd - kSymbolsStart, kNone);
    for (const auto& [c, code] : high) {
        if (c >= kSymbolsStart && c < kSymbolsEnd)
            m_symbols[c - kSymbolsStart] = code;
        else
            m_high.emplace_back(c, code);
    }
}

std::uint16_t TerminalCharset::encode(char32_t c) const
{
    if (c < 0x800)
        return m_low[c];
    if (c >= kSymbolsStart && c < kSymbolsEnd)
        return m_symbols[c - kSymbolsStart];
    const auto it = std::lower_bound(m_high.begin(), m_high.end(), c,
                                     [](const auto& entry, char32_t key) { return entry.first < key; });
    return it != m_high.end() && it->first == c ? it->second : std::uint16_t(kNone);
}

std::string_view TerminalCharset::plain(CharsetState& state) const
{
    if (!state.graphics)
        return {};
    state.graphics = false;
    return kToAscii;
}

std::span<const std::uint8_t> TerminalCharset::toTerminal(CharsetState& state, std::span<const std::uint8_t> in,
                                                          std::vector<std::uint8_t>& scratch) const
{
    const std::uint8_t* const block = in.data();
    const std::uint8_t* const end = block + in.size();
    const std::uint8_t* p = block;
    ZmodemWatch& watch = state.fromHost;

    // Text with nothing to do, or a transfer that goes on past the block: the block itself.
    if (state.transfer) {
        if (passTransfer(state, watch, in, p))
            return in;
    } else if (state.needed == 0 && !state.graphics && watch.header == 0 && plainRun(p, end) == in.size()) {
        keepLastTwo(watch, in);
        return in;
    }

    // Each input byte gives at most five output bytes (a shift, a replacement for the sequence
    // it ended, itself); a character left pending from the block before adds one replacement.
    std::uint8_t* const first = room(scratch, 5 * in.size() + 8);
    std::uint8_t* out = first;
    const auto copy = [&](const std::uint8_t* from, const std::uint8_t* to) {
        std::memcpy(out, from, static_cast<std::size_t>(to - from));
        out += to - from;
    };
    copy(block, p);

    // The decoder's state in locals for the loop: the output's bytes may alias anything, and the
    // compiler would otherwise reload the state after every byte written.
    char32_t partial = state.partial;
    std::uint8_t needed = state.needed, low = state.low, high = state.high;
    bool graphics = state.graphics;
    const auto toAscii = [&] {
        if (graphics) {
            put(out, kToAscii);
            graphics = false;
        }
    };
    const auto character = [&](char32_t c) {
        const std::uint16_t code = c < 0x800 ? m_low[c] : encode(c);
        if (code & kGraphicsByte) {
            if (!graphics) {
                put(out, kToGraphics);
                graphics = true;
            }
            *out++ = static_cast<std::uint8_t>(code);
            return;
        }
        const auto byte = static_cast<std::uint8_t>(code & kPlainByte ? code : kReplacement);
        if (byte != ' ')   // a blank looks the same in both sets: a box's sides are mostly blanks
            toAscii();
        *out++ = byte;
    };
    const auto endSequence = [&] {   // the sequence under way is ill-formed: one replacement
        needed = 0;
        low = 0x80;
        high = 0xBF;
        character(charset::kNoChar);
    };
    const auto isContinuation = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };

    while (p < end) {
        if (state.transfer) {
            const std::uint8_t* const from = p;
            while (p < end && !watchEnd(state, watch, block, p))
                ++p;
            if (p < end)
                ++p;
            copy(from, p);
            // What follows the transfer starts clean (startTransfer dropped the sequence).
            partial = 0, needed = 0, low = 0x80, high = 0xBF;
            continue;
        }
        if (needed == 0 && !graphics && watch.header == 0 && *p < 0x80 && *p != kCan) {
            const std::uint8_t* const from = p;
            p += plainRun(p, end);
            copy(from, p);
            if (p == end)
                break;
        }
        const std::uint8_t b = *p;
        if (b < 0x80) {
            if (needed)
                endSequence();
            if (b != ' ')
                toAscii();
            *out++ = b;
            if (watchStart(state, watch, block, p))
                partial = 0, needed = 0, low = 0x80, high = 0xBF;
            ++p;
            continue;
        }
        // UTF-8, one byte at a time (the decoder of WHATWG's Encoding standard), with whole
        // two- and three-byte characters taken at once where the block holds them.
        watch.header = 0;
        if (needed) {
            if (b < low || b > high) {
                endSequence();
                continue;   // the byte starts afresh
            }
            low = 0x80;
            high = 0xBF;
            partial = partial << 6 | (b & 0x3F);
            if (--needed == 0)
                character(partial);
        } else if (b >= 0xC2 && b <= 0xDF) {
            if (end - p >= 2 && isContinuation(p[1])) {
                character(char32_t(b & 0x1F) << 6 | (p[1] & 0x3F));
                p += 2;
                continue;
            }
            needed = 1;
            partial = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            low = b == 0xE0 ? 0xA0 : 0x80;    // no overlong forms
            high = b == 0xED ? 0x9F : 0xBF;   // no surrogates
            if (end - p >= 3 && p[1] >= low && p[1] <= high && isContinuation(p[2])) {
                character(char32_t(b & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F));
                low = 0x80;
                high = 0xBF;
                p += 3;
                continue;
            }
            needed = 2;
            partial = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            needed = 3;
            partial = b & 0x07;
            low = b == 0xF0 ? 0x90 : 0x80;
            high = b == 0xF4 ? 0x8F : 0xBF;   // nothing beyond U+10FFFF
        } else {
            character(charset::kNoChar);
        }
        ++p;
    }
    state.partial = partial;
    state.needed = needed;
    state.low = low;
    state.high = high;
    state.graphics = graphics;
    keepLastTwo(watch, in);
    return {first, static_cast<std::size_t>(out - first)};
}

std::span<const std::uint8_t> TerminalCharset::toHost(CharsetState& state, std::span<const std::uint8_t> in,
                                                      std::vector<std::uint8_t>& scratch) const
{
    const std::uint8_t* const block = in.data();
    const std::uint8_t* const end = block + in.size();
    const std::uint8_t* p = block;
    ZmodemWatch& watch = state.fromTerminal;

    if (state.transfer) {
        if (passTransfer(state, watch, in, p))
            return in;
    } else if (watch.header == 0 && plainRun(p, end) == in.size()) {
        keepLastTwo(watch, in);
        return in;
    }

    std::uint8_t* const first = room(scratch, 3 * in.size());   // no byte of a set is more than three in UTF-8
    std::uint8_t* out = first;
    const auto copy = [&](const std::uint8_t* from, const std::uint8_t* to) {
        std::memcpy(out, from, static_cast<std::size_t>(to - from));
        out += to - from;
    };
    copy(block, p);

    while (p < end) {
        const std::uint8_t* const from = p;
        if (state.transfer) {
            while (p < end && !watchEnd(state, watch, block, p))
                ++p;
            if (p < end)
                ++p;
            copy(from, p);
            continue;
        }
        if (watch.header == 0) {
            p += plainRun(p, end);
            copy(from, p);
            if (p == end)
                break;
        }
        const std::uint8_t b = *p;
        if (b < 0x80) {
            *out++ = b;
            (void)watchStart(state, watch, block, p);
        } else {
            watch.header = 0;
            const auto& utf8 = m_upperUtf8[b - 0x80];
            if (utf8[0] == 0) {
                *out++ = b;
            } else {
                std::memcpy(out, &utf8[1], utf8[0]);
                out += utf8[0];
            }
        }
        ++p;
    }
    keepLastTwo(watch, in);
    return {first, static_cast<std::size_t>(out - first)};
}
