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
