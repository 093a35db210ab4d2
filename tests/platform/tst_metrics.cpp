// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The metrics file: its text, promtool's view of it, and its atomic replacement.
#include "Metrics.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks the metrics at two levels: formatMetrics(), which turns a set of counts into text, and
// GatewayMetrics, which gathers the counts through its calls and puts that text into a file. The
// text is compared byte for byte for fresh counts, line by line after some sessions, and by
// promtool where it is installed. The file test reads the file back through this helper and
// compares it with the text of the current counts. A file that cannot be opened reads as empty,
// which fails that comparison because even fresh counts give HELP and TYPE lines.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each slot builds its own counts or GatewayMetrics, so none depends on what another has counted.
class TestMetrics : public QObject {
    Q_OBJECT

private slots:
    void freshGateway();
    void afterSessions();
    void promtoolAcceptsIt();
    void replacedWholeAndReadable();
    void unwritableFolderIsToldOnce();
};

// Before anything happened: every family there, telnet and ssh starts at zero, no end time yet.
void TestMetrics::freshGateway()
{
    MetricsCounts counts;
    counts.line = QStringLiteral("COM1");
    // The whole text is compared, which also fixes the order of the families and puts ssh before
    // telnet. The ended family has its HELP and TYPE lines but no sample, since there is no result
    // yet to put in its label.
    QCOMPARE(formatMetrics(counts),
             QByteArray("# HELP kolvane_sessions_started_total Sessions started, by protocol.\n"
                        "# TYPE kolvane_sessions_started_total counter\n"
                        "kolvane_sessions_started_total{line=\"COM1\",protocol=\"ssh\"} 0\n"
                        "kolvane_sessions_started_total{line=\"COM1\",protocol=\"telnet\"} 0\n"
                        "# HELP kolvane_sessions_ended_total Sessions ended, by protocol and result.\n"
                        "# TYPE kolvane_sessions_ended_total counter\n"
                        "# HELP kolvane_session_bytes_total Bytes of the sessions that ended, from the host and to it.\n"
                        "# TYPE kolvane_session_bytes_total counter\n"
                        "kolvane_session_bytes_total{line=\"COM1\",direction=\"from_host\"} 0\n"
                        "kolvane_session_bytes_total{line=\"COM1\",direction=\"to_host\"} 0\n"
                        "# HELP kolvane_device_losses_total Times the serial device went away.\n"
                        "# TYPE kolvane_device_losses_total counter\n"
                        "kolvane_device_losses_total{line=\"COM1\"} 0\n"
                        "# HELP kolvane_device_reopens_total Times the serial device came back and was opened again.\n"
                        "# TYPE kolvane_device_reopens_total counter\n"
                        "kolvane_device_reopens_total{line=\"COM1\"} 0\n"
                        "# HELP kolvane_line_up 1 while the serial link is open with its device present.\n"
                        "# TYPE kolvane_line_up gauge\n"
                        "kolvane_line_up{line=\"COM1\"} 0\n"
                        "# HELP kolvane_session_up 1 while a telnet or ssh session is up.\n"
                        "# TYPE kolvane_session_up gauge\n"
                        "kolvane_session_up{line=\"COM1\"} 0\n"
                        "# HELP kolvane_last_session_end_timestamp_seconds When the last session ended, in seconds since the epoch.\n"
                        "# TYPE kolvane_last_session_end_timestamp_seconds gauge\n"));
}

// The counting API: starts and ends by protocol and result, bytes summed, the end's time; a line
// label with a quote and a backslash escaped.
void TestMetrics::afterSessions()
{
    GatewayMetrics metrics;
    // The label's raw text is C"M\1, five characters; in the output the quote and the backslash
    // each gain a backslash.
    metrics.setLine(QStringLiteral("C\"M\\1"));
    metrics.sessionStarted(QStringLiteral("telnet"));
    // The last two arguments are the bytes from the host and the bytes to it. Over the three ends
    // they add up to 100 + 5 + 0 = 105 and 7 + 1 + 0 = 8.
    metrics.sessionEnded(QStringLiteral("telnet"), QStringLiteral("closed"), 100, 7);
    metrics.sessionStarted(QStringLiteral("telnet"));
    metrics.sessionEnded(QStringLiteral("telnet"), QStringLiteral("error"), 5, 1);
    metrics.sessionStarted(QStringLiteral("ssh"));
    // This gauge is set apart from the session counters: it is still expected to be 1 after the
    // last sessionEnded(), which does not lower it.
    metrics.setSessionUp(true);
    metrics.setLineUp(true);
    metrics.deviceLost();
    metrics.deviceBack();
    // Read just before the last end, as the lower limit for the time that end records.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    metrics.sessionEnded(QStringLiteral("ssh"), QStringLiteral("device-lost"), 0, 0);
    // Split into lines so that contains() compares whole lines; a search in the full text would
    // also accept "} 10" where "} 1" is expected.
    const QByteArrayList lines = formatMetrics(metrics.counts()).split('\n');
    const QByteArray l = "line=\"C\\\"M\\\\1\"";
    for (const QByteArray& expected :
         {"kolvane_sessions_started_total{" + l + ",protocol=\"ssh\"} 1", "kolvane_sessions_started_total{" + l + ",protocol=\"telnet\"} 2",
          "kolvane_sessions_ended_total{" + l + ",protocol=\"ssh\",result=\"device-lost\"} 1",
          "kolvane_sessions_ended_total{" + l + ",protocol=\"telnet\",result=\"closed\"} 1",
          "kolvane_sessions_ended_total{" + l + ",protocol=\"telnet\",result=\"error\"} 1",
          "kolvane_session_bytes_total{" + l + ",direction=\"from_host\"} 105",
          "kolvane_session_bytes_total{" + l + ",direction=\"to_host\"} 8", "kolvane_device_losses_total{" + l + "} 1",
          "kolvane_device_reopens_total{" + l + "} 1", "kolvane_line_up{" + l + "} 1", "kolvane_session_up{" + l + "} 1"})
        QVERIFY2(lines.contains(expected), expected.constData());
    const QByteArray prefix = "kolvane_last_session_end_timestamp_seconds{" + l + "} ";
    // The opening brace and label in the prefix pick the sample; the family's HELP and TYPE lines
    // start with "#" and are passed over.
    const auto end = std::find_if(lines.begin(), lines.end(), [&](const QByteArray& line) { return line.startsWith(prefix); });
    // Must come before the iterator is used: without a matching line it is the list's end and may
    // not be dereferenced.
    QVERIFY(end != lines.end());
    const double seconds = end->mid(prefix.size()).toDouble();
    // The time has been through decimal text in seconds and a double, so one millisecond of slack
    // is allowed on either side.
    QVERIFY2(seconds * 1000 >= double(before) - 1 && seconds * 1000 <= double(QDateTime::currentMSecsSinceEpoch()) + 1,
             end->constData());
}

void TestMetrics::promtoolAcceptsIt()
{
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        QSKIP("promtool is not installed (Debian's prometheus package)");
    MetricsCounts counts;
    counts.line = QStringLiteral("COM2");
    counts.started[QStringLiteral("telnet")] = 3;
    // The key is the pair of protocol and result, the two labels of the ended family besides the
    // line.
    counts.ended[{QStringLiteral("telnet"), QStringLiteral("closed")}] = 3;
    counts.bytesFromHost = 1234;
    // In milliseconds and not a whole second, so the sample in seconds needs a fraction:
    // 1766000000.123.
    counts.lastSessionEndMs = 1766000000123;
    // Fresh counts, here even without a line name, and filled ones: the first covers families that
    // have no sample.
    for (const MetricsCounts& sample : {MetricsCounts{}, counts}) {
        QProcess check;
        check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        QVERIFY(check.waitForStarted(5000));
        check.write(formatMetrics(sample));
        // promtool reads its standard input to the end; with the channel left open it would go on
        // waiting and waitForFinished() would time out.
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(20000));
        const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
        QVERIFY2(check.exitCode() == 0 && said.isEmpty(), said.constData());   // no lint complaint either
    }
}

// Written through a temporary file and a rename: no other file left behind, mode 0644 whatever the umask.
void TestMetrics::replacedWholeAndReadable()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kolvane-COM1.prom"));
    // Under this mask a file created with 0666 or 0644 comes out as 0640, so finding 0644 below
    // shows that the mode does not depend on the mask.
    const mode_t oldMask = ::umask(027);
    GatewayMetrics metrics;
    metrics.setLine(QStringLiteral("COM1"));
    // Comes after setLine() so that the very first file already carries the line's label.
    metrics.setFile(path);   // written at once
    QCOMPARE(fileBytes(path), formatMetrics(metrics.counts()));
    // Keeps the first file's inode number for comparison after the next write.
    struct stat first {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &first), 0);
    metrics.sessionStarted(QStringLiteral("telnet"));
    metrics.sessionEnded(QStringLiteral("telnet"), QStringLiteral("closed"), 1, 2);   // written at a session's end
    ::umask(oldMask);
    // The counts have changed since the first comparison, so a file left as it was would fail
    // here.
    QCOMPARE(fileBytes(path), formatMetrics(metrics.counts()));
    struct stat second {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &second), 0);
    // The old file still exists while the temporary one is created beside it, so the two cannot
    // have the same inode number.
    QVERIFY(second.st_ino != first.st_ino);   // a new file renamed over the old one, never rewritten in place
    // st_mode also holds the file type, which the mask 0777 removes.
    QCOMPARE(second.st_mode & 0777, mode_t(0644));
    // Hidden files are listed too, so a leftover temporary file with a leading dot would be found.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("kolvane-COM1.prom")});
}

void TestMetrics::unwritableFolderIsToldOnce()
{
    GatewayMetrics metrics;
    QStringList problems;
    // Connected before setFile(), because that call already tries to write and reports the first
    // failure.
    connect(&metrics, &GatewayMetrics::writeProblem, this, [&](const QString& text) { problems << text; });
    metrics.setFile(QStringLiteral("/nonexistent-kolvane/metrics.prom"));
    // A second failure with the same cause: the call still returns false, but the list below must
    // hold only the one message from setFile().
    QVERIFY(!metrics.write());
    QCOMPARE(problems, QStringList{QStringLiteral("/nonexistent-kolvane/metrics.prom: cannot be written: No such file or directory")});
}

QTEST_GUILESS_MAIN(TestMetrics)
#include "tst_metrics.moc"
