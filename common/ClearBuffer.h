// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstring>

// Empties a zero-terminated character buffer: zero-fills its text and the terminating zero, and never
// a byte past `capacity`, even when the buffer holds no zero at all (its last byte's place then
// counts as the end).
inline void ClearBuffer(char* P, std::size_t capacity)
{
    if (!P || capacity == 0)
        return;
    const void* end = std::memchr(P, 0, capacity);
    const std::size_t length = end ? std::size_t(static_cast<const char*>(end) - P) : capacity - 1;
    std::memset(P, 0, std::min(length + 1, capacity));
}
