// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// What each byte of a terminal's character set stands for, from the set's name: the one place a
// TerminalCharset name is judged, so the settings store refuses exactly the names the session's
// converter (serial/TerminalCharset) cannot use.
//
// Names: "VT100" (US-ASCII; line drawing through DEC Special Graphics), "VT220" (the DEC
// Multinational set, the same line drawing), or any name the system's converter knows for a set
// of single bytes that keeps ASCII as ASCII (ISO-8859-1, ISO-8859-15, CP437, CP850, KOI8-R ...;
// see SystemCharset.h). A set of several bytes per character (UTF-8, SHIFT_JIS, UTF-16) is
// refused: escape sequences could not pass it untouched, and a terminal of one byte per character
// is what the conversion is for.
#include "SystemCharset.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace charset {

enum class Family : std::uint8_t { System, Vt100, Vt220 };   // System: a set of the system's converter

struct ByteTable {
    Family family = Family::System;
    std::string name;                    // as given
    std::array<char32_t, 256> chars{};   // the character of each byte, or kNoChar
};

struct TableMade {
    std::optional<ByteTable> table;
    std::string failure;                 // why there is none, for the operator
};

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

// ASCII letters compared without case; every other byte as it is.
bool sameName(std::string_view a, std::string_view b);

// The table for a name; an empty name has none and no failure: bytes pass unchanged.
TableMade tableFor(std::string_view name);

// Why a TerminalCharset value cannot be used, or nothing (an empty value included).
std::optional<std::string> nameProblem(std::string_view name);

} // namespace charset
