// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The sets of the C library's iconv: each byte converted alone to UTF-32.
#include "SystemCharset.h"

#include <bit>
#include <cerrno>
#include <optional>

#include <iconv.h>

namespace charset {
namespace {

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

// One byte through iconv to UTF-32: the character, kNoChar for a byte the set leaves undefined,
// or nothing when the byte is no whole character (the set has characters of several bytes).
std::optional<char32_t> decodeOne(const IconvHandle& cd, std::uint8_t byte)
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

} // namespace

SystemSet systemSet(const std::string& name)
{
    SystemSet set;
    // UTF-32 in this machine's byte order, so the characters can be read as char32_t.
    const char* const utf32 = std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";
    const IconvHandle cd(utf32, name.c_str());
    if (!cd.valid())
        return set;
    for (int b = 0; b < 0x100; ++b) {
        const std::optional<char32_t> c = decodeOne(cd, static_cast<std::uint8_t>(b));
        if (!c) {
            set.answer = SystemAnswer::NotSingleBytes;
            return set;
        }
        set.chars[static_cast<std::size_t>(b)] = *c;
    }
    set.answer = SystemAnswer::Known;
    return set;
}

} // namespace charset
