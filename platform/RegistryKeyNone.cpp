// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The registry key on a system that has no registry: it never opens.
#include "RegistryKey.h"

QString registryTypeName(std::uint32_t type)
{
    return QStringLiteral("type %1").arg(type);
}

RegistryKey::RegistryKey(const QString&, Access) : m_error(QStringLiteral("this system has no registry")) {}

RegistryKey::~RegistryKey() = default;

RegistryValue RegistryKey::value(const QString&) const
{
    return {RegistryValue::State::Failed, 0, 0, {}, m_error};
}

QStringList RegistryKey::valueNames() const
{
    return {};
}

bool RegistryKey::writeText(const QString&, QStringView)
{
    return false;
}
