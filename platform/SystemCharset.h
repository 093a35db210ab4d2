// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The system's own converter asked for the 256 characters of a set of single bytes, by the set's
// name: iconv where the C library has it (SystemCharsetIconv.cpp), the Windows code pages through
// MultiByteToWideChar on Windows (SystemCharsetWin.cpp). Only the OS step lives here; whether a
// name may be a terminal's set, and the texts that say why not, are CharsetTable's.
#include <array>
#include <cstdint>
#include <string>

namespace charset {

inline constexpr char32_t kNoChar = 0xFFFFFFFF;   // a byte the set leaves undefined

enum class SystemAnswer : std::uint8_t {
    Known,            // chars holds the set: a character or kNoChar for every byte
    Unknown,          // the system knows no set of that name
    NotSingleBytes,   // a set of the system's, but some byte is no whole character by itself
};

struct SystemSet {
    SystemAnswer answer = SystemAnswer::Unknown;
    std::array<char32_t, 256> chars{};
};

// The set of that name as the system converts it. The name has no '/' (iconv would read flags).
SystemSet systemSet(const std::string& name);

} // namespace charset
