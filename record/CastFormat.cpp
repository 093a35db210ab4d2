// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "CastFormat.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Each byte's JSON text when it is not part of a UTF-8 sequence: itself, a short escape such as
// \n, \u00XX for a control character, or, from 0x80, the Latin-1 character of its number as
// UTF-8 (two bytes: 0xE9 is written C3 A9, é). Eight bytes each, so a piece is stored in one move
// whatever its length.
struct Piece {
    char text[8];
    std::uint8_t size;
};

constexpr std::array<Piece, 256> kPieces = [] {
    std::array<Piece, 256> table{};
    for (int b = 0; b < 256; ++b) {
        Piece& piece = table[b];
        if (b >= 0x20 && b < 0x7F) {
            piece.text[0] = char(b);
            piece.size = 1;
        } else if (b >= 0x80) {
            piece.text[0] = char(0xC0 | b >> 6);
            piece.text[1] = char(0x80 | (b & 0x3F));
            piece.size = 2;
        } else {
            const char* hex = "0123456789abcdef";
            const char escape[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]};
            for (int i = 0; i < 6; ++i)
                piece.text[i] = escape[i];
            piece.size = 6;
        }
    }
    const char shortForms[][2] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
    for (const auto& [byte, letter] : shortForms) {
        Piece& piece = table[std::uint8_t(byte)];
        piece.text[0] = '\\';
        piece.text[1] = letter;
        piece.size = 2;
    }
    return table;
}();

// A byte on its own (a carried byte whose sequence did not complete): its piece.
void appendPiece(std::string& out, std::uint8_t byte)
{
    out.append(kPieces[byte].text, kPieces[byte].size);
}

// Whether x has four bits set or more: three lowest bits cleared, something left. std::popcount
// is a library call where the target has no POPCNT instruction (plain x86-64), and this is asked
// at every stop of the encoder.
template <typename Bits>
bool atLeastFourBits(Bits x)
{
    x &= x - 1;
    x &= x - 1;
    x &= x - 1;
    return x != 0;
}

// Copies the 16 bytes at p to w (room for them is made ahead) and says how many of them, from
// the first, need no more than that copy: printable ASCII but '"' and '\\'. 16 when all do. The
// caller moves on by that many, so a clean run costs one load and one store per 16 bytes.
// `dense` says whether at least four of the bytes looked at need more (a hint: 8-bit data). With
// SSE2, `specials` and `highs` are the masks (a bit per byte) of the bytes that need more and of
// those from 0x80; elsewhere they are left as they are.
int copyPlainPrefix(const std::uint8_t* p, char* w, bool& dense, unsigned& specials, unsigned& highs)
{
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    // As signed bytes, everything from 0x80 is below 0x20 too: one compare finds both.
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))));
    const unsigned mask = unsigned(_mm_movemask_epi8(special));
    specials = mask;
    highs = unsigned(_mm_movemask_epi8(v));
    dense = atLeastFourBits(mask);
    return mask == 0 ? 16 : std::countr_zero(mask);
#else
    // Eight bytes at a time with the usual bit tricks: a byte below 0x20, a zero byte after an
    // XOR, a high bit. The lowest flag is exact, and little-endian order makes it the first byte.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    int plain = 0;
    for (int half = 0; half < 2; ++half) {
        std::uint64_t x;
        std::memcpy(&x, p + 8 * half, sizeof x);
        std::memcpy(w + 8 * half, &x, sizeof x);
        const auto hasZero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
        const std::uint64_t below20 = (x - kOnes * 0x20) & ~x & kHighs;
        const std::uint64_t flags = (x & kHighs) | below20 | hasZero(x ^ (kOnes * '"'))
                                    | hasZero(x ^ (kOnes * '\\')) | hasZero(x ^ (kOnes * 0x7F));
        if (flags != 0) {
            dense = atLeastFourBits(flags);
            return plain + std::countr_zero(flags) / 8;
        }
        plain += 8;
    }
    dense = false;
    return plain;
#endif
}

// Where in the 16 bytes at p a valid UTF-8 sequence can begin, one bit per byte: a lead byte
// (0xC2..0xF4) followed by a continuation byte (0x80..0xBF), or a lead byte last of the 16,
// whose next byte is beyond them. Anywhere else a byte from 0x80 is a character of its own.
unsigned sequenceStarts(const std::uint8_t* p)
{
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lead = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(char(0xC2))), v),
                                       _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(char(0xF4))), v));
    const __m128i continuation = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(char(0xC0))), _mm_set1_epi8(char(0x80)));
    const unsigned leads = unsigned(_mm_movemask_epi8(lead));
    const unsigned continuations = unsigned(_mm_movemask_epi8(continuation));
#else
    unsigned leads = 0, continuations = 0;
    for (int i = 0; i < 16; ++i) {
        leads |= unsigned(p[i] >= 0xC2 && p[i] <= 0xF4) << i;
        continuations |= unsigned((p[i] & 0xC0) == 0x80) << i;
    }
#endif
    return leads & ((continuations >> 1) | 0x8000u);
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

#if defined(__SSE2__)
// The 16 bytes at p, which hold no byte from 0x80, with the JSON pieces of the `specials` among
// them (a bit per byte) written in place, at w; returns the end of what was written. Each special
// costs one piece and one 16-byte store of the bytes after it, and the only branch is the loop's
// over the specials: terminal text stops every few dozen bytes (CR LF, ESC, quotes), at places a
// branch predictor cannot learn. Reads 32 bytes from p; writes up to 16 * 6 + 16 beyond w.
char* escapeAsciiChunk(const std::uint8_t* p, char* w, unsigned specials)
{
    int done = 0;   // bytes of the chunk in place before w
    while (specials != 0) {
        const int at = std::countr_zero(specials);
        specials &= specials - 1;
        w += at - done;   // the plain bytes before it were stored by the last store
        const Piece& piece = kPieces[p[at]];
        std::memcpy(w, piece.text, 8);
        w += piece.size;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1)));
        done = at + 1;
    }
    return w + (16 - done);
}
#endif

// Appends the JSON text of data without quotes. With `carry`, a valid sequence cut by the end of
// data is left out and kept there; without it, its bytes are Latin-1 characters like any invalid byte.
void appendJsonText(std::string& out, std::span<const std::uint8_t> data, CastCarry* carry)
{
    // Written through a pointer into room made ahead: as much as data for a start, which text
    // mostly fills one for one, and more as escapes take it. A step stores at most 16 escapes
    // of six bytes and a 16-byte store after the last.
    constexpr std::size_t kStep = 16 * 6 + 16;
    const std::uint8_t* p = data.data();
    const std::uint8_t* const end = p + data.size();
    std::size_t at = out.size();
    out.resize(at + data.size() + 2 * kStep);
    char* w = out.data() + at;
    char* limit = out.data() + out.size() - kStep;
    while (p < end) {
        if (w >= limit) {
            at = std::size_t(w - out.data());
            out.resize(out.size() + 2 * std::size_t(end - p) + 2 * kStep);
            w = out.data() + at;
            limit = out.data() + out.size() - kStep;
        }
        if (end - p >= 16) {
            bool dense = false;
            unsigned specials = 0, highs = 0;
            const int plain = copyPlainPrefix(p, w, dense, specials, highs);
            if (plain == 16) {
                p += 16;
                w += 16;
                continue;
            }
#if defined(__SSE2__)
            if (highs == 0 && end - p >= 32) {
                w = escapeAsciiChunk(p, w, specials);
                p += 16;
                continue;
            }
#endif
            if (dense) {
                // 8-bit data: the 16 bytes one by one, plain ones through the table too. The
                // only branch that depends on the data is for the places where a UTF-8 sequence
                // may begin, which in 8-bit data are few: most lead bytes have no continuation
                // byte after them and are single characters like any other.
                const std::uint8_t* const chunk = p;
                const std::uint8_t* const stop = p + 16;
                const unsigned starts = sequenceStarts(p);
                while (p < stop) {
                    const std::uint8_t byte = *p;
                    if ((starts >> (p - chunk)) & 1) {
                        const int length = sequenceAt(p, std::size_t(end - p));
                        if (length > 1) {
                            std::memcpy(w, p, std::size_t(length));
                            p += length;
                            w += length;
                            continue;
                        }
                        if (length == 0 && carry) {
                            std::copy(p, end, carry->bytes);
                            carry->size = int(end - p);
                            p = end;
                            break;
                        }
                    }
                    const Piece& piece = kPieces[byte];
                    std::memcpy(w, piece.text, 8);
                    w += piece.size;
                    ++p;
                }
                continue;
            }
            p += plain;
            w += plain;
        }
        const std::uint8_t byte = *p;
        if (byte == '\r' && end - p >= 2 && p[1] == '\n') {   // a line end, the most common stop in text
            std::memcpy(w, "\\r\\n", 4);
            p += 2;
            w += 4;
            continue;
        }
        if (byte >= 0xC2 && byte <= 0xF4) {   // a lead byte: a sequence, if what follows fits
            const int length = sequenceAt(p, std::size_t(end - p));
            if (length > 1) {
                std::memcpy(w, p, std::size_t(length));
                p += length;
                w += length;
                continue;
            }
            if (length == 0 && carry) {
                std::copy(p, end, carry->bytes);
                carry->size = int(end - p);
                break;
            }
        }
        const Piece& piece = kPieces[byte];
        std::memcpy(w, piece.text, 8);
        w += piece.size;
        ++p;
    }
    out.resize(std::size_t(w - out.data()));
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
                appendPiece(out, carry.bytes[i]);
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
        appendPiece(out, carry.bytes[i]);
    carry.size = 0;
    out += "\"]\n";
}
