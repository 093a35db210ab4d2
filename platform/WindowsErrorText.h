// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The system's text for a Win32 error code (GetLastError, a registry call's result), as
// FormatMessage gives it without its line end; "error N" for a code it has no text for. Windows only.
#include <QString>

QString windowsErrorText(unsigned long code);
