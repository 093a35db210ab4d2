// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The local host's name as the system's host-name query (gethostname) gives it into a buffer of
// 128 characters; empty when the query fails. On Windows that is Winsock's query, which answers
// only once Winsock is started: the call starts it for the rest of the run.
#include <QString>

QString localHostName();
