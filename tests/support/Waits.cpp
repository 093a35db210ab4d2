// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "Waits.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // A handler the test called itself (not from an event) posts its deleteLater outside any
        // event loop, and processEvents never delivers those: a notifier dropped by Disconnect IP
        // would live on. As QTest::qWait does, deliver them here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::usleep(500);
    }
    return true;
}

void spinFor(int ms)
{
    spinUntil([] { return false; }, ms);
}
