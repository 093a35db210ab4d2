// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// What each byte of a terminal's character set stands for, from the set's name: the one place a
// TerminalCharset name is judged, so the settings store refuses exactly the names the session's
// converter (serial/TerminalCharset) cannot use.
//
// Names: "VT100" (US-ASCII; line drawing through DEC Special Graphics), "VT220" (the DEC
// Multinational set, the same line drawing), or any name iconv knows for a set of single bytes
// that keeps ASCII as ASCII (ISO-8859-1, ISO-8859-15, CP437, CP850, KOI8-R ...). A set of several
// bytes per character (UTF-8, SHIFT_JIS, UTF-16) is refused: escape sequences could not pass it
// untouched, and a terminal of one byte per character is what the conversion is for.
//
// iconv comes with the C library: no library beyond it, so every folder may use this header. Where
// there is no iconv.h (a Windows build without libiconv), VT100 and VT220 are the only names known.
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#if __has_include(<iconv.h>)
#include <iconv.h>
#define KOLVANE_HAS_ICONV 1
#endif

namespace charset {

inline constexpr char32_t kNoChar = 0xFFFFFFFF;   // a byte the set leaves undefined

enum class Family : std::uint8_t { Iconv, Vt100, Vt220 };

struct ByteTable {
    Family family = Family::Iconv;
    std::string name;                    // as given
    std::array<char32_t, 256> chars{};   // the character of each byte, or kNoChar
};

struct TableMade {
    std::optional<ByteTable> table;
    std::string failure;                 // why there is none, for the operator
};

#ifdef KOLVANE_HAS_ICONV
// Owns one iconv descriptor; closed when it goes.
class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~IconvHandle()
    {
        if (valid())
            iconv_close(m_cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

#endif

// The DEC Multinational set's upper half from 0xA0; kNoChar where DEC left a position reserved.
inline constexpr char32_t kDecMultinationalA0[96] = {
    kNoChar, 0xA1, 0xA2, 0xA3, kNoChar, 0xA5, kNoChar, 0xA7, 0xA4, 0xA9, 0xAA, 0xAB,
    kNoChar, kNoChar, kNoChar, kNoChar,
    0xB0, 0xB1, 0xB2, 0xB3, kNoChar, 0xB5, 0xB6, 0xB7, kNoChar, 0xB9, 0xBA, 0xBB,
    0xBC, 0xBD, kNoChar, 0xBF,
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    kNoChar, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0x152, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0x178, kNoChar, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    kNoChar, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0x153, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFF, kNoChar, kNoChar,
};

inline bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
        if (up(a[i]) != up(b[i]))
            return false;
    }
    return true;
}

#ifdef KOLVANE_HAS_ICONV
// One byte through iconv to UTF-32: the character, kNoChar for a byte the set leaves undefined,
// or nothing when the byte is no whole character (the set has characters of several bytes).
inline std::optional<char32_t> decodeOne(const IconvHandle& cd, std::uint8_t byte)
{
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);   // back to the initial shift state
    char in = static_cast<char>(byte);
    char* inPtr = &in;
    std::size_t inLeft = 1;
    char32_t out[2] = {};
    char* outPtr = reinterpret_cast<char*>(out);
    std::size_t outLeft = sizeof out;
    const std::size_t done = iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft);
    const std::size_t produced = (sizeof out - outLeft) / sizeof(char32_t);
    if (done == static_cast<std::size_t>(-1)) {
        if (errno == EINVAL)
            return std::nullopt;   // the start of a longer sequence
        return kNoChar;            // EILSEQ: undefined in this set
    }
    if (produced != 1)
        return std::nullopt;       // a shift byte, or a byte of two characters
    return out[0];
}

#endif

// The table for a name; an empty name has none and no failure: bytes pass unchanged.
inline TableMade tableFor(std::string_view name)
{
    TableMade made;
    if (name.empty())
        return made;
    ByteTable table;
    table.name = std::string(name);
    for (std::size_t b = 0; b < 0x80; ++b)
        table.chars[b] = static_cast<char32_t>(b);
    if (sameName(name, "VT100") || sameName(name, "VT220")) {
        const bool vt220 = sameName(name, "VT220");
        table.family = vt220 ? Family::Vt220 : Family::Vt100;
        for (std::size_t b = 0x80; b < 0x100; ++b)
            table.chars[b] = !vt220 ? kNoChar : b < 0xA0 ? static_cast<char32_t>(b) : kDecMultinationalA0[b - 0xA0];
        made.table = std::move(table);
        return made;
    }
    if (name.find('/') != std::string_view::npos) {
        // iconv reads "//TRANSLIT" and the like as conversion flags, not as part of a set's name.
        made.failure = "TerminalCharset '" + std::string(name) + "' is not a character set name";
        return made;
    }
#ifndef KOLVANE_HAS_ICONV
    made.failure = "TerminalCharset '" + std::string(name) + "' is not a character set this system knows";
    return made;
#else
    // UTF-32 in this machine's byte order, so the characters can be read as char32_t.
    const char* const utf32 = std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";
    const IconvHandle cd(utf32, table.name.c_str());
    if (!cd.valid()) {
        made.failure = "TerminalCharset '" + std::string(name) + "' is not a character set this system knows";
        return made;
    }
    for (int b = 0; b < 0x100; ++b) {
        const std::optional<char32_t> c = decodeOne(cd, static_cast<std::uint8_t>(b));
        if (!c || (b < 0x80 && *c != static_cast<char32_t>(b))) {
            made.failure = "TerminalCharset '" + std::string(name)
                           + "' is not a set of single bytes that keeps ASCII as it is";
            return made;
        }
        table.chars[b] = *c;
    }
    made.table = std::move(table);
    return made;
#endif
}

// Why a TerminalCharset value cannot be used, or nothing (an empty value included).
inline std::optional<std::string> nameProblem(std::string_view name)
{
    TableMade made = tableFor(name);
    if (made.failure.empty())
        return std::nullopt;
    return std::move(made.failure);
}

} // namespace charset
