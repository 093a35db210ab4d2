// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once

// The settings file and the log file at the level of the OS (platform/WholeFile.h), and the one
// form in which their failures are told.

#include "WholeFile.h"

#include <QString>

// "<path>: <reason>", the form of every detail line for stderr.
QString fileDetail(const QString& path, const QString& reason);
