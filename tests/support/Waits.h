// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// Bounded waits on the test's thread that keep its events running, so an in-process gateway goes on
// reading and writing while the test waits for what it does, and objects it deleted later go.
#include <functional>

// Processes the calling thread's events until done() holds or timeoutMs passed; the last done().
bool spinUntil(const std::function<bool()>& done, int timeoutMs);
void spinFor(int ms);
