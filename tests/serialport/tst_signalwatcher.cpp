// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The stop-signal watcher: in this process with raise(), and in a child process whose shut-down
// takes a while and that gets a burst of SIGTERMs.
#include "SignalWatcher.h"

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <optional>

class TestSignalWatcher : public QObject {
    Q_OBJECT

private slots:
    void requestsInProcess();
    void burstDuringShutDown_data();
    void burstDuringShutDown();
};

// Requests that come together are told as one; requests while the slots run (a box's nested event
// loop here) are told once, after them, as ignored; a later request is a new one. The count is right
// before the event loop ran; the handler outlives the watcher; a new watcher starts from nothing.
void TestSignalWatcher::requestsInProcess()
{
    std::optional<SignalWatcher> watcher(std::in_place);
    QSignalSpy terminations(&*watcher, &SignalWatcher::terminationRequested);
    QSignalSpy repeats(&*watcher, &SignalWatcher::repeatedRequestIgnored);
    int nestedTerminations = -1;
    connect(&*watcher, &SignalWatcher::terminationRequested, this, [&] {
        if (terminations.size() != 2)
            return;
        ::raise(SIGTERM);
        ::raise(SIGTERM);
        QTest::qWait(50);
        nestedTerminations = int(terminations.size());
    });
    QVERIFY(!watcher->stopRequested());

    QCOMPARE(::raise(SIGINT), 0);
    QCOMPARE(::raise(SIGTERM), 0);
    QCOMPARE(watcher->requestCount(), 2);
    QVERIFY(watcher->stopRequested());
    QTRY_COMPARE_WITH_TIMEOUT(terminations.size(), 1, 5000);
    QCOMPARE(terminations.at(0).at(0).toInt(), SIGINT);
    QTest::qWait(50);
    QCOMPARE(terminations.size(), 1);
    QCOMPARE(repeats.size(), 0);

    QCOMPARE(::raise(SIGHUP), 0);   // after a shut-down that was abandoned
    QTRY_COMPARE_WITH_TIMEOUT(terminations.size(), 2, 5000);
    QCOMPARE(terminations.at(1).at(0).toInt(), SIGHUP);
    QCOMPARE(nestedTerminations, 2);
    QTRY_COMPARE_WITH_TIMEOUT(repeats.size(), 1, 5000);
    QCOMPARE(repeats.at(0).at(0).toInt(), SIGTERM);
    QTest::qWait(50);
    QCOMPARE(terminations.size(), 2);
    QCOMPARE(repeats.size(), 1);
    QCOMPARE(watcher->requestCount(), 5);

    watcher.reset();
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        QCOMPARE(::sigaction(signalNumber, nullptr, &current), 0);
        QVERIFY2(current.sa_handler != SIG_DFL, "a stop signal was left to its default: the next one would kill");
    }
    QCOMPARE(::raise(SIGTERM), 0);   // still alive afterwards

    SignalWatcher fresh;
    QSignalSpy freshTerminations(&fresh, &SignalWatcher::terminationRequested);
    QTest::qWait(50);
    QCOMPARE(fresh.requestCount(), 0);
    QCOMPARE(freshTerminations.size(), 0);   // the request made while no watcher was up is not told
}

void TestSignalWatcher::burstDuringShutDown_data()
{
    QTest::addColumn<int>("gapMs");
    QTest::newRow("ten SIGTERMs 1 ms apart") << 1;
    QTest::newRow("ten SIGTERMs 35 ms apart, into the exit") << 35;
}

// The child's shut-down blocks for 100 ms and its exit goes on for 200 ms after the watcher is
// gone. Whenever the later SIGTERMs land, it shuts down once and ends with status 0, not by the
// signal.
void TestSignalWatcher::burstDuringShutDown()
{
    QFETCH(int, gapMs);
    QProcess child;
    child.start(QCoreApplication::applicationDirPath() + "/signal_stand_in", {});
    QVERIFY2(child.waitForStarted(5000), qPrintable(child.errorString()));
    QVERIFY(child.waitForReadyRead(5000));
    QCOMPARE(child.readLine().trimmed(), QByteArray("ready"));

    for (int i = 0; i < 10; ++i) {
        ::kill(pid_t(child.processId()), SIGTERM);
        QThread::msleep(gapMs);
    }
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    const QList<QByteArray> report = child.readAllStandardOutput().trimmed().split(' ');
    QCOMPARE(report.size(), 8);
    const int requests = report[1].toInt(), first = report[3].toInt(), told = report[5].toInt(),
              repeated = report[7].toInt();
    QCOMPARE(first, SIGTERM);
    QCOMPARE(told, 1);   // one shut-down, however many requests
    QVERIFY2(repeated <= 1, qPrintable(QString("the repeat was told %1 times").arg(repeated)));
    // Signals that meet while one is pending merge into one, so fewer than ten may be counted.
    QVERIFY2(requests >= 1 && requests <= 10, qPrintable(QString::number(requests)));
}

QTEST_GUILESS_MAIN(TestSignalWatcher)
#include "tst_signalwatcher.moc"
