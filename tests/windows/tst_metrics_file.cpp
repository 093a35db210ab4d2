// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The metrics file on Windows: written whole over the file it replaces (MoveFileEx), the text
// format's LF line ends kept, no temporary file left behind, and a folder that is not there named
// in the problem.
#include "Metrics.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class TestMetricsFile : public QObject {
    Q_OBJECT
private slots:
    void replacedWhole()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/kolvane.prom");
        GatewayMetrics metrics;
        metrics.setLine(QStringLiteral("COM1"));
        metrics.setFile(path);   // writes once
        QVERIFY2(metrics.lastError().isEmpty(), qPrintable(metrics.lastError()));
        metrics.sessionStarted(QStringLiteral("telnet"));
        metrics.sessionEnded(QStringLiteral("telnet"), QStringLiteral("closed"), 10, 20);   // over the first file
        QVERIFY2(metrics.lastError().isEmpty(), qPrintable(metrics.lastError()));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QCOMPARE(text, formatMetrics(metrics.counts()));
        QVERIFY(!text.contains('\r'));
        QVERIFY(text.contains("kolvane_sessions_ended_total{line=\"COM1\",protocol=\"telnet\",result=\"closed\"} 1\n"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{QStringLiteral("kolvane.prom")});
    }

    void missingFolderIsNamed()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/absent/kolvane.prom");
        GatewayMetrics metrics;
        QSignalSpy problems(&metrics, &GatewayMetrics::writeProblem);
        metrics.setFile(path);
        QVERIFY(!metrics.write());
        QVERIFY2(metrics.lastError().startsWith(path + QStringLiteral(": cannot be written: ")), qPrintable(metrics.lastError()));
        QCOMPARE(problems.count(), 1);   // told once, not at every try
    }
};

QTEST_GUILESS_MAIN(TestMetricsFile)
#include "tst_metrics_file.moc"
