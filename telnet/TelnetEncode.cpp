// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "TelnetEncode.h"

#include <cstring>

// Appends run by run, each up to and including the next 255, then a second 255: 1 255 2 becomes 1
// 255 255 2.
void appendTelnetData(std::span<const std::uint8_t> data, std::string& out)
{
    constexpr std::uint8_t kIac = 255;
    // Leaves out the doubled bytes, so out may still grow.
    out.reserve(out.size() + data.size());
    const auto* p = data.data();
    const auto* const end = p + data.size();
    // Empty data skips the loop, so memchr gets no null pointer.
    while (p < end) {
        const auto* iac = static_cast<const std::uint8_t*>(std::memchr(p, kIac, static_cast<std::size_t>(end - p)));
        const auto* const runEnd = iac ? iac + 1 : end;   // the 255 itself is part of the run
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(runEnd - p));
        if (iac)
            out.push_back(static_cast<char>(kIac));
        p = runEnd;
    }
}
