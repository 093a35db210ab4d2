// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The short English phrase of a network error, as the terminal and the status log show it. The
// phrases are those of the Winsock error list, by its codes; a system error number is read through
// its Winsock counterpart. One table for every session kind.
#include <QString>

// The Winsock code of a system error number (errno); a number without a counterpart stays as it
// is. On Windows the system's socket errors are Winsock codes already: each stays as it is.
int winsockCode(int posixError);
// The phrase of a Winsock code, "Not a WinSock error" for one the list does not hold.
QString winsockErrorText(int wsaCode);
// The phrase of a system error number: winsockErrorText(winsockCode(posixError)).
QString networkErrorText(int posixError);
