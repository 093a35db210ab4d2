// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// A typed secret (a password, an answer to a keyboard-interactive prompt): a fixed buffer that
// never reallocates, so no copy of the secret is left behind in freed memory, and that is wiped
// when cleared or destroyed. Always zero-terminated, ready for the C calls that take it.
#include <array>
#include <cstddef>
#include <string.h>   // explicit_bzero

class SecretBuffer {
public:
    static constexpr std::size_t kCapacity = 1024;

    SecretBuffer() = default;
    ~SecretBuffer() { clear(); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    bool append(char c)   // false when full: the character is dropped
    {
        if (m_size + 1 >= kCapacity)
            return false;
        m_bytes[m_size++] = c;
        m_bytes[m_size] = '\0';
        return true;
    }
    bool eraseLast()
    {
        if (m_size == 0)
            return false;
        m_bytes[--m_size] = '\0';
        return true;
    }
    void clear()
    {
        explicit_bzero(m_bytes.data(), m_bytes.size());
        m_size = 0;
    }
    const char* c_str() const { return m_bytes.data(); }
    std::size_t size() const { return m_size; }

private:
    std::array<char, kCapacity> m_bytes{};
    std::size_t m_size = 0;
};
