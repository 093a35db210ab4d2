// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The registry key on the Win32 registry API, wide calls throughout (see RegistryKey.h).
#include "RegistryKey.h"

#include "WindowsErrorText.h"

#include <windows.h>

#include <vector>

namespace {

// Reads and writes values of one registry key of the current user. The constructor leaves the
// object in one of three states: an open key, a key absent in read-only mode, or a failure
// explained in m_error. The other methods check that state before calling the system: for an
// absent key reads find nothing and writeText() refuses. The destructor closes a key that was
// opened.
HKEY handle(void* key)
{
    return static_cast<HKEY>(key);
}

// The cast holds because wchar_t has 16 bits on Windows. The pointer is borrowed from the string
// and is good only while that lives unchanged.
const wchar_t* wide(const QString& text)
{
    return reinterpret_cast<const wchar_t*>(text.utf16());
}

} // namespace

QString registryTypeName(std::uint32_t type)
{
    // The type number is the index, so the order must follow the REG_* numbers from 0: 11 gives
    // REG_QWORD, while 12 falls through to "type 12".
    static const char* const kNames[] = {"REG_NONE", "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD",
                                         "REG_DWORD_BIG_ENDIAN", "REG_LINK", "REG_MULTI_SZ", "REG_RESOURCE_LIST",
                                         "REG_FULL_RESOURCE_DESCRIPTOR", "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD"};
    if (type < std::size(kNames))
        return QString::fromLatin1(kNames[type]);
    return QStringLiteral("type %1").arg(type);
}

RegistryKey::RegistryKey(const QString& subKey, Access access)
{
    HKEY key = nullptr;
    const LONG status = access == Access::ReadWrite
                            ? RegCreateKeyExW(HKEY_CURRENT_USER, wide(subKey), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                              KEY_READ | KEY_WRITE, nullptr, &key, nullptr)
                            : RegOpenKeyExW(HKEY_CURRENT_USER, wide(subKey), 0, KEY_READ, &key);
    if (status == ERROR_SUCCESS)
        m_key = key;
    else if (access == Access::ReadOnly && status == ERROR_FILE_NOT_FOUND)
        m_absent = true;
    else
        m_error = windowsErrorText(DWORD(status));
}

RegistryKey::~RegistryKey()
{
    if (m_key)
        RegCloseKey(handle(m_key));
}

RegistryValue RegistryKey::value(const QString& name) const
{
    RegistryValue value;
    // An absent key answers as if only the value were missing: the state stays Missing, without an
    // error.
    if (m_absent)
        return value;
    if (!m_key) {
        value.state = RegistryValue::State::Failed;
        value.error = m_error;
        return value;
    }
    // The value may grow between asking its size and reading it: ask again a few times.
    std::vector<BYTE> data;
    // This start value lets the loop run its first round. A value that still outgrows its buffer
    // in the fourth round is reported as Failed.
    LONG status = ERROR_MORE_DATA;
    DWORD type = 0, size = 0;
    for (int attempt = 0; attempt < 4 && status == ERROR_MORE_DATA; ++attempt) {
        status = RegQueryValueExW(handle(m_key), wide(name), nullptr, &type, nullptr, &size);
        if (status != ERROR_SUCCESS)
            break;
        // The spare wchar_t keeps the buffer from being empty for a value of zero bytes, as a null
        // pointer would only ask for the size again. room leaves the spare out.
        data.assign(size_t(size) + sizeof(wchar_t), 0);
        DWORD room = size;
        status = RegQueryValueExW(handle(m_key), wide(name), nullptr, &type, data.data(), &room);
        // The length of what was read, which is smaller than the one asked for when the value
        // shrank in between.
        size = room;
    }
    // Also reached when the value is deleted between the two queries.
    if (status == ERROR_FILE_NOT_FOUND)
        return value;
    if (status != ERROR_SUCCESS) {
        value.state = RegistryValue::State::Failed;
        value.error = windowsErrorText(DWORD(status));
        return value;
    }
    value.state = RegistryValue::State::Read;
    value.type = type;
    value.size = qsizetype(size);
    // A stored terminating zero counts as a character: 6 bytes holding "ab" and its zero give 3
    // characters, and 7 bytes also give 3.
    if (type == kRegText || type == kRegExpandableText)   // an odd last byte is half a character: left out
        value.text = QString::fromUtf16(reinterpret_cast<const char16_t*>(data.data()), qsizetype(size / sizeof(wchar_t)));
    return value;
}

QStringList RegistryKey::valueNames() const
{
    QStringList names;
    DWORD longest = 0;
    if (!m_key || RegQueryInfoKeyW(handle(m_key), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &longest, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return names;
    // The reported longest length leaves out the terminating zero, which the enumeration needs
    // room for.
    std::vector<wchar_t> name(size_t(longest) + 1);
    for (DWORD index = 0;; ++index) {
        // Set anew each round: it goes in as the buffer's size and comes out as the name's length
        // without the zero.
        DWORD length = DWORD(name.size());
        const LONG status = RegEnumValueW(handle(m_key), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS)   // ERROR_NO_MORE_ITEMS at the end
            break;
        names << QString::fromWCharArray(name.data(), length);
    }
    return names;
}

bool RegistryKey::writeText(const QString& name, QStringView data)
{
    if (!m_key) {
        // A key that failed to open already has its reason in m_error; the absent one has none
        // yet.
        if (m_absent)
            m_error = QStringLiteral("the key was opened for reading only");
        return false;
    }
    // A non-zero character behind the data, so that nothing is counted in that the caller left out.
    std::vector<wchar_t> buffer(size_t(data.size()) + 1, L'*');
    for (qsizetype i = 0; i < data.size(); ++i)
        buffer[size_t(i)] = wchar_t(data[i].unicode());
    // The length is in bytes and leaves out the extra character: 3 characters send 6 bytes from a
    // buffer of 4 elements.
    const LONG status = RegSetValueExW(handle(m_key), wide(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(buffer.data()),
                                       DWORD(data.size() * qsizetype(sizeof(wchar_t))));
    if (status == ERROR_SUCCESS)
        return true;
    m_error = windowsErrorText(DWORD(status));
    return false;
}
