// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The devices COM1..COM4 open when the settings name none: the system's own first four serial
// ports. Read by the serial component and by the settings store, which shows them as the defaults.
#include "Product.h"

#include <array>
#include <string_view>

namespace platform {

#ifdef _WIN32
inline constexpr std::array<std::string_view, product::kComPortCount> kDefaultComDevices{"COM1", "COM2", "COM3", "COM4"};
#else
inline constexpr std::array<std::string_view, product::kComPortCount> kDefaultComDevices{
    "/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
#endif

} // namespace platform
