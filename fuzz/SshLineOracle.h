// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The fuzz targets' own statement of which typed lines are ssh lines, written apart from the
// parser so that the two can check each other: "ssh" in any case, then a space.
#pragma once

#include <cstddef>
#include <string_view>

inline bool firstWordIsSsh(std::string_view line)
{
    if (line.size() < 4 || line[3] != ' ')
        return false;
    for (std::size_t i = 0; i < 3; ++i)
        if ((line[i] | 0x20) != "ssh"[i])
            return false;
    return true;
}

// The user part of a line that firstWordIsSsh() takes, read apart from the parser: the target is
// the first word after "ssh " and its spaces, the user what stands before its last '@' (empty
// without one). A target is refused as too long exactly when this holds more than 255 bytes.
inline std::string_view typedUser(std::string_view line)
{
    std::string_view rest = line.substr(4);
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    const std::string_view target = rest.substr(0, rest.find(' '));
    const auto at = target.rfind('@');
    return at == std::string_view::npos ? std::string_view() : target.substr(0, at);
}

constexpr std::size_t kMaxSshUserBytes = 255;
