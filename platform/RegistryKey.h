// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// One registry key under HKEY_CURRENT_USER at the level of the OS, for the settings store: opened
// with read and write access (and created when it does not exist), its values asked for by name,
// written as REG_SZ with an exact data length, closed when the object goes.
//
// Principles of operation
//  - Data are characters: the registry holds text as UTF-16 whatever interface wrote it, and the
//    wide calls (RegCreateKeyExW, RegQueryValueExW, RegSetValueExW) give and take it unconverted,
//    so no character is lost to an ANSI code page. For the gateway's ASCII texts the stored bytes
//    are those an ANSI writer leaves, and RegQueryValueExA reports one byte per character.
//  - writeText stores exactly the characters it is given: a zero character at their end only when
//    the caller put one there. RegSetValueEx counts in a terminating zero that the caller "forgot"
//    whenever the character behind the data is zero, so the data go out from a buffer with a
//    non-zero character behind them.
//  - On a system without a registry every key fails to open.
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>

// The types of registry data the store tells apart (winnt.h's REG_* numbers).
inline constexpr std::uint32_t kRegText = 1;            // REG_SZ
inline constexpr std::uint32_t kRegExpandableText = 2;  // REG_EXPAND_SZ

// "REG_DWORD" for 4, "type 99" for a number that has no name.
QString registryTypeName(std::uint32_t type);

struct RegistryValue {
    enum class State { Missing, Read, Failed };
    State state = State::Missing;
    std::uint32_t type = 0;
    qsizetype size = 0;  // the data's length in bytes
    QString text;        // for the text types: every stored character, zeros included, unexpanded
    QString error;       // Failed: the OS's reason
};

class RegistryKey {
public:
    enum class Access {
        ReadWrite,   // created when missing
        ReadOnly,    // nothing created: a missing key opens as one without values
    };
    // HKEY_CURRENT_USER\<subKey>, e.g. "Software\Hadrell\Kolvane\v1.0".
    explicit RegistryKey(const QString& subKey, Access access = Access::ReadWrite);
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    bool isOpen() const { return m_key != nullptr || m_absent; }
    const QString& error() const { return m_error; }   // why the key did not open

    RegistryValue value(const QString& name) const;
    QStringList valueNames() const;   // every value the key holds, in the registry's order

    // Stores `data` as a REG_SZ value of exactly data.size() characters. False with error() set on
    // failure.
    bool writeText(const QString& name, QStringView data);

private:
    void* m_key = nullptr;   // the HKEY
    bool m_absent = false;   // ReadOnly, and there is no such key
    mutable QString m_error;
};
