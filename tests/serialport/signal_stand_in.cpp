// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// A process with the real SignalWatcher whose shut-down takes a while, as the gateway's does when
// it writes its closing texts to a slow line. It prints "ready" once the watcher is up and, just
// before it returns from main, what the watcher told: "requests N first S told T repeated R".
#include "SignalWatcher.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    constexpr unsigned long kShutDownMs = 100, kExitTailMs = 200;   // sleeps that signals do not cut short
    int first = 0, told = 0, repeated = 0, requests = 0;
    {
        SignalWatcher watcher;
        QObject::connect(&watcher, &SignalWatcher::terminationRequested, &app, [&](int signalNumber) {
            if (told++ == 0)
                first = signalNumber;
            QThread::msleep(kShutDownMs);   // blocking, like a close that drains output held by flow control
            app.quit();
        });
        QObject::connect(&watcher, &SignalWatcher::repeatedRequestIgnored, &app, [&] { ++repeated; });
        std::printf("ready\n");
        std::fflush(stdout);
        app.exec();
        requests = watcher.requestCount();
    }
    // The rest of an exit (settings, the log file): the watcher is gone, its handler is not.
    QThread::msleep(kExitTailMs);
    std::printf("requests %d first %d told %d repeated %d\n", requests, first, told, repeated);
    return 0;
}
