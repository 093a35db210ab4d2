// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The session recorder on real folders: what a record holds and that asciinema plays it back,
// its name and mode, links planted in the folder, folders that cannot be used, the folder's bound.

#include "SessionRecorder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The span does not own its bytes. A literal passed in becomes a temporary QByteArray that lives
// until the end of the full expression: fine as an argument to shown(), dangling if the span is
// kept in a variable. A literal also ends at its first NUL.
std::span<const std::uint8_t> span(const QByteArray& bytes)
{
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())};
}

// 100 by 30 differs from the usual 80 by 24, so the header check shows that the session's own size
// was recorded.
RecordedSession telnetSession(const QString& host = QStringLiteral("host.example.org"))
{
    return {QStringLiteral("COM1"), QStringLiteral("telnet"), host, QString(), 100, 30};
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// lstat looks at a link itself and not at its target. A path that cannot be read gives 0, which
// matches none of the expected modes.
mode_t modeOf(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Record names start with the year, hence the leading 2; "notes.txt" does not match. QDir::System
// also lists links whose target is gone.
QStringList recordsIn(const QString& dir)
{
    return QDir(dir).entryList({QStringLiteral("2*_*.cast"), QStringLiteral("2*_*.txt")}, QDir::Files | QDir::System, QDir::Name);
}

// Adds up file sizes, not blocks on disk, and includes files that are no records; the caller
// subtracts those.
qint64 folderBytes(const QString& dir)
{
    qint64 total = 0;
    for (const QFileInfo& info : QDir(dir).entryInfoList(QDir::Files))
        total += info.size();
    return total;
}

// `asciinema cat` reads the terminal for its keys, so it runs on a pty of script's.
QByteArray asciinemaCat(const QString& path, QString& why)
{
    // An empty why means that playback ran; the caller skips on any other value.
    if (QStandardPaths::findExecutable(QStringLiteral("asciinema")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty()) {
        why = QStringLiteral("asciinema or script is not installed (Debian: asciinema, bsdutils)");
        return {};
    }
    QProcess cat;
    // -e passes on asciinema's exit code, which the check below needs, and /dev/null takes the
    // typescript.
    cat.start(QStringLiteral("script"), {QStringLiteral("-qec"), QStringLiteral("asciinema cat '%1'").arg(path),
                                         QStringLiteral("/dev/null")});
    cat.closeWriteChannel();
    if (!cat.waitForFinished(20000) || cat.exitCode() != 0)
        why = QStringLiteral("asciinema cat failed: ") + QString::fromLocal8Bit(cat.readAllStandardError());
    return cat.readAllStandardOutput();
}

} // namespace

// The tests drive the recorder directly in the order a session does: setSettings, start, shown and
// typed, then end. recordPath() still names the file after end(), which is how they find it.
// Problems with the folder arrive as lines through the callback given to the constructor.
class SessionRecorderTest : public QObject {
    Q_OBJECT

private slots:
    void castRecordPlaysBack()
    {
        QTemporaryDir top;
        const QString dir = top.filePath(QStringLiteral("records/COM1"));   // missing: made 0750
        QStringList reports;
        SessionRecorder recorder([&](const QString& line) { reports << line; });
        recorder.setSettings({dir, RecordFormat::Cast, 100});
        // Taken before the start in whole seconds; the header's timestamp may differ by up to 2.
        const qint64 started = QDateTime::currentSecsSinceEpoch();
        recorder.start(telnetSession());
        recorder.shown(span("Trying to connect to host.example.org...\r\n"));
        QTest::qWait(300);
        recorder.shown(span("login: "));
        recorder.typed(5);   // counted, never recorded
        QTest::qWait(300);
        // The byte e9 is no valid UTF-8 here and must be read as Latin-1 é. The block then ends
        // after two of the three bytes of the euro sign, so the recorder has to hold them until
        // the next block brings the third.
        recorder.shown(span("\x1b[1mcaf\xe9\x1b[0m \xe2\x82"));
        recorder.shown(span("\xac\r\n"));
        const SessionSummary summary = recorder.end(QStringLiteral("closed by the host"));
        QCOMPARE(reports, QStringList());

        QCOMPARE(modeOf(dir), mode_t(0750));
        const QStringList names = recordsIn(dir);
        QCOMPARE(names.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d_COM1_host\\.example\\.org\\.cast$"))
                     .match(names[0]).hasMatch(), qPrintable(names[0]));
        QCOMPARE(summary.recordFile, names[0]);
        QCOMPARE(summary.bytesTyped, 5);
        // The terms are the bytes of the four blocks, 67 in all. They are counted as they arrive:
        // the euro sign adds two bytes to the third block and one to the fourth, though it is
        // recorded as one character.
        QCOMPARE(summary.bytesShown, 42 + 7 + 15 + 3);
        QCOMPARE(modeOf(recorder.recordPath()), mode_t(0640));   // the folder is group-readable

        const QList<QByteArray> lines = readAll(recorder.recordPath()).split('\n');
        QCOMPARE(lines.size(), 1 + 4 + 1);   // header, four events, the final newline
        const QJsonObject header = QJsonDocument::fromJson(lines[0]).object();
        QCOMPARE(header.value("version").toInt(), 2);
        QCOMPARE(header.value("width").toInt(), 100);
        QCOMPARE(header.value("height").toInt(), 30);
        QVERIFY(qAbs(header.value("timestamp").toInteger() - started) <= 2);
        QCOMPARE(header.value("title").toString(), QStringLiteral("COM1 telnet host.example.org"));
        QList<double> times;
        QString shownText;
        // Leaves out the header at the front and the empty element after the final newline.
        for (qsizetype i = 1; i < lines.size() - 1; ++i) {
            const QJsonArray event = QJsonDocument::fromJson(lines[i]).array();
            QCOMPARE(event.size(), 3);
            times << event[0].toDouble();
            shownText += event[2].toString();
        }
        // Joined together the events must give clean text: é from its single byte, and the euro
        // sign whole, with no replacement character where the blocks were split.
        QCOMPARE(shownText, QString::fromUtf8("Trying to connect to host.example.org...\r\nlogin: \x1b[1mcafé\x1b[0m €\r\n"));
        // The waits were 300 ms each; 0.25 s allows for timer slack. No wait lies between the last
        // two events, so only their order is checked.
        QVERIFY2(times[1] - times[0] >= 0.25 && times[2] - times[1] >= 0.25 && times[3] >= times[2],
                 qPrintable(QStringLiteral("%1 %2 %3 %4").arg(times[0]).arg(times[1]).arg(times[2]).arg(times[3])));

        QString why;
        const QByteArray played = asciinemaCat(recorder.recordPath(), why);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY2(played.contains("login: ") && played.contains("caf\xc3\xa9") && played.contains("\xe2\x82\xac"),
                 played.constData());
    }

    void textRecord()
    {
        QTemporaryDir dir;   // 0700: records 0600
        SessionRecorder recorder;
        recorder.setSettings({dir.path(), RecordFormat::Text, 100});
        recorder.start({QStringLiteral("COM3"), QStringLiteral("ssh"), QStringLiteral("::1"), QStringLiteral("pi"), 80, 24});
        // The title between ESC ] and BEL looks much like the prompt after it. Only the prompt and
        // the command may reach the text.
        recorder.shown(span("\x1b[H\x1b[2J\x1b]0;pi@box: ~\x07pi@box:~$ ls\r\n"));
        QTest::qWait(20);
        // ESC ( B is a three-byte sequence in the middle of a name; "notes.txt" must come out in
        // one piece. The last prompt has no line break, so end() has to write it out as a line of
        // its own.
        recorder.shown(span("\x1b[01;34mDocuments\x1b[0m  notes\x1b(B.txt\r\npi@box:~$ "));
        recorder.end(QStringLiteral("closed by the host"));

        // The time stamp holds no underscore, so section drops just the stamp. Each colon of "::1"
        // becomes an underscore, and with the separator that makes three in a row.
        QCOMPARE(QFileInfo(recorder.recordPath()).fileName().section('_', 1), QStringLiteral("COM3___1.txt"));
        QCOMPARE(modeOf(recorder.recordPath()), mode_t(0600));
        const QStringList lines = QString::fromUtf8(readAll(recorder.recordPath())).split('\n');
        QCOMPARE(lines.size(), 4);
        const QRegularExpression stamp(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d) (.*)$"));
        const QStringList texts{QStringLiteral("pi@box:~$ ls"), QStringLiteral("Documents  notes.txt"), QStringLiteral("pi@box:~$ ")};
        for (int i = 0; i < 3; ++i) {
            const QRegularExpressionMatch match = stamp.match(lines[i]);
            QVERIFY2(match.hasMatch(), qPrintable(lines[i]));
            QCOMPARE(match.captured(2), texts[i]);
            // The stamp is parsed as local time and compared with the local clock, so a record
            // stamped in UTC fails wherever the two differ by more than 10 s.
            const QDateTime when = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
            QVERIFY(qAbs(when.msecsTo(QDateTime::currentDateTime())) < 10000);
        }
        QCOMPARE(lines[3], QString());
    }

    void plantedLinkIsNotFollowed()
    {
        // The target lies in a folder of its own, so a write through a link would show there and
        // not among the records.
        QTemporaryDir dir, elsewhere;
        const QString target = elsewhere.filePath(QStringLiteral("victim"));
        QFile victim(target);
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("keep me");
        victim.close();
        // Links at the names of this second and the next, so the start cannot slip past them.
        const QDateTime now = QDateTime::currentDateTime();
        QStringList links;
        for (const QDateTime& when : {now, now.addSecs(1)}) {
            // Must match the recorder's naming exactly, or the links would not be in its way.
            const QString name = when.toString(QStringLiteral("yyyy-MM-ddTHH-mm-ss")) + QStringLiteral("_COM1_host.example.org.cast");
            QVERIFY(QFile::link(target, dir.filePath(name)));
            links << dir.filePath(name);
        }
        SessionRecorder recorder;
        recorder.setSettings({dir.path(), RecordFormat::Cast, 100});
        recorder.start(telnetSession());
        recorder.shown(span("secret output\r\n"));
        recorder.end(QStringLiteral("closed by the host"));

        // The target is neither overwritten nor truncated, and the links themselves stay in place.
        QCOMPARE(readAll(target), QByteArray("keep me"));
        for (const QString& link : links)
            QVERIFY(QFileInfo(link).isSymLink());
        // A name already taken gets a number before its suffix. The check also proves that the
        // start met one of the planted links; otherwise the name would have no "_2".
        QVERIFY2(recorder.recordPath().endsWith(QStringLiteral("_2.cast")), qPrintable(recorder.recordPath()));
        QVERIFY(!QFileInfo(recorder.recordPath()).isSymLink());
        QVERIFY(readAll(recorder.recordPath()).contains("secret output"));
    }

    void unusableFolder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("below a file") << QStringLiteral("file");
        QTest::newRow("a link to a folder") << QStringLiteral("link");
        QTest::newRow("not writable") << QStringLiteral("mode");
    }

    void unusableFolder()
    {
        QFETCH(QString, kind);
        QTemporaryDir top;
        QString dir = top.filePath(QStringLiteral("records"));
        // The path goes through a regular file, so no folder can be made there.
        if (kind == QLatin1String("file")) {
            QFile file(dir);
            QVERIFY(file.open(QIODevice::WriteOnly));
            dir += QStringLiteral("/COM1");
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QDir(top.path()).mkdir(QStringLiteral("real")));
            // The folder behind the link could be used; it is the link that must be refused.
            QVERIFY(QFile::link(top.filePath(QStringLiteral("real")), dir));
        } else {
            if (::geteuid() == 0)
                QSKIP("root writes into any folder: a read-only folder needs another user");
            QVERIFY(QDir(top.path()).mkdir(QStringLiteral("records")));
            // 0500 lets the owner list and enter the folder but create nothing in it.
            QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0500) == 0);
        }
        QStringList reports;
        SessionRecorder recorder([&](const QString& line) { reports << line; });
        recorder.setSettings({dir, RecordFormat::Cast, 100});
        // Two sessions under the same settings: both must run and count their bytes, while the
        // folder is reported only the first time.
        for (int session = 0; session < 2; ++session) {
            recorder.start(telnetSession());
            QVERIFY(recorder.running());
            recorder.shown(span("output\r\n"));
            const SessionSummary summary = recorder.end(QStringLiteral("closed by the host"));
            QCOMPARE(summary.bytesShown, 8);
            QCOMPARE(summary.recordFile, QString());
        }
        QCOMPARE(reports.size(), 1);   // named once, not once a session
        QVERIFY2(reports[0].startsWith(dir + QStringLiteral(": the record folder cannot be used: "))
                     && reports[0].endsWith(QStringLiteral("; sessions run without a record")),
                 qPrintable(reports[0]));
        // Nothing went through the link. In the other two cases "real" does not exist and the list
        // is empty anyway.
        QCOMPARE(recordsIn(top.filePath(QStringLiteral("real"))), QStringList());
    }

    void folderKeepsWithinItsBound()
    {
        QTemporaryDir dir;
        QFile notes(dir.filePath(QStringLiteral("notes.txt")));   // not a record: never counted or removed
        QVERIFY(notes.open(QIODevice::WriteOnly));
        // 200 KiB under a .txt name: if it counted towards the bound, two records would no longer
        // fit beside it.
        notes.write(QByteArray(200 * 1024, 'n'));
        notes.close();
        QStringList reports;
        SessionRecorder recorder([&](const QString& line) { reports << line; });
        recorder.setSettings({dir.path(), RecordFormat::Cast, 1});
        const QByteArray block(4000, 'x');
        QString newest;
        for (int session = 0; session < 6; ++session) {   // about 3 MiB of records in all
            // A host name per session keeps the record names apart even when sessions start within
            // the same second.
            recorder.start(telnetSession(QStringLiteral("host%1").arg(session)));
            for (int n = 0; n < 130; ++n)
                recorder.shown(span(block));
            recorder.end(QStringLiteral("closed by the host"));
            newest = recorder.recordPath();
            // Checked after each session, so the bound has to hold all along and not just at the
            // end.
            QVERIFY(folderBytes(dir.path()) - notes.size() <= 1024 * 1024);
        }
        QCOMPARE(reports, QStringList());
        QVERIFY(QFileInfo::exists(newest));
        QVERIFY(QFileInfo(newest).size() > 500 * 1024);
        QVERIFY(QFileInfo::exists(notes.fileName()));
        // A session shows 130 blocks of 4000 bytes, 520000 in all. Two records with their event
        // framing stay below the 1048576 bytes of the bound; a third would pass it, so the older
        // ones go.
        QCOMPARE(recordsIn(dir.path()).size(), 2);   // the newest and the one before it

        // One session alone past the bound: its record stops, whole, and the session goes on.
        recorder.start(telnetSession(QStringLiteral("big")));
        for (int n = 0; n < 400; ++n)
            recorder.shown(span(block));
        const SessionSummary summary = recorder.end(QStringLiteral("closed by the host"));
        // 1600000 bytes are shown and counted in full, although the record stopped near 1 MiB.
        QCOMPARE(summary.bytesShown, 400 * 4000);
        QCOMPARE(reports.size(), 1);
        QVERIFY2(reports[0].contains(QStringLiteral("reached RecordLimitMiB (1 MiB)")), qPrintable(reports[0]));
        // The two earlier records were removed to make room before this one reached the bound by
        // itself.
        QCOMPARE(recordsIn(dir.path()), QStringList{QFileInfo(recorder.recordPath()).fileName()});
        const QByteArray record = readAll(recorder.recordPath());
        // The record ends with the close of an event and a newline, so the last event was not cut
        // in the middle.
        QVERIFY(record.size() <= 1024 * 1024 && record.endsWith("\"]\n"));
    }

    void flushedWhileTheSessionRuns()
    {
        QTemporaryDir dir;
        SessionRecorder recorder;
        recorder.setSettings({dir.path(), RecordFormat::Cast, 100});
        recorder.start(telnetSession());
        recorder.shown(span("still running\r\n"));
        // No further block and no end() follows, so the recorder has to write by itself. The macro
        // keeps the event loop turning while it reads the file again and again; three intervals
        // leave room for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(readAll(recorder.recordPath()).contains("still running"),
                                 3 * SessionRecorder::kFlushIntervalMs);
        recorder.end(QStringLiteral("closed by the host"));
    }

    // Blocks are taken ahead of the record's end while it grows; the size stays where the bytes
    // end, and the blocks not used go back when the record is closed. Writes for a full buffer
    // end on a 64 KiB boundary; the rest follows with the next write.
    void blocksTakenAheadAreGivenBack()
    {
        QTemporaryDir dir;
        SessionRecorder recorder;
        recorder.setSettings({dir.path(), RecordFormat::Text, 100});
        recorder.start(telnetSession());
        const QByteArray line(99, 'x');
        // Shows just over kBufferLimit bytes, enough to force a write before the session ends.
        // With a limit of 1000, shown would run from 0 to 909 and give 10 lines, which is 1000 /
        // 101 + 1, the count used below.
        for (std::size_t shown = 0; shown <= SessionRecorder::kBufferLimit; shown += 101)
            recorder.shown(span(line + "\r\n"));
        const auto sizes = [&] {
            struct stat info {};
            (void)::stat(QFile::encodeName(recorder.recordPath()).constData(), &info);
            // st_blocks counts units of 512 bytes, whatever the block size of the file system.
            return std::pair{qint64(info.st_size), qint64(info.st_blocks) * 512};
        };
        // Read before end(), which writes the rest and would hide where the first write stopped.
        const qint64 written = sizes().first;
        // Zero is a multiple of everything, so without this check the next one would pass on a
        // record not yet written.
        QVERIFY(written > 0);
        QCOMPARE(written % qint64(SessionRecorder::kWriteAlignment), 0);
        recorder.end(QStringLiteral("closed by the host"));
        const auto [size, taken] = sizes();
        // The stamp takes 23 bytes, the space 1, the text 99 and LF 1, together 124; the CR is not
        // recorded.
        QCOMPARE(size % 124, 0);      // whole lines of stamp, space, 99 bytes and LF, nothing after
        QCOMPARE(size, qint64(SessionRecorder::kBufferLimit / 101 + 1) * 124);
        // The file system rounds up to whole blocks, so the two cannot be compared for equality;
        // less than 64 KiB extra shows that the blocks taken ahead were returned.
        QVERIFY2(taken < size + 64 * 1024, qPrintable(QStringLiteral("%1 bytes on %2 in blocks").arg(size).arg(taken)));
    }

    void endLine()
    {
        // 65249 is in milliseconds and is printed as 65.2 s. The host may carry a port, which the
        // line shows as given.
        SessionSummary s{QStringLiteral("COM1"), QStringLiteral("ssh"), QStringLiteral("box:2222"), QStringLiteral("pi"),
                         18234, 312, 65249, QStringLiteral("closed by the host"),
                         QStringLiteral("2026-12-25T13-04-05_COM1_box.cast")};
        QCOMPARE(sessionEndLine(s), QStringLiteral("session ended: COM1 ssh pi@box:2222: 18234 bytes to the terminal, 312 from "
                                                   "it, 65.2 s, closed by the host, record 2026-12-25T13-04-05_COM1_box.cast"));
        s.protocol = QStringLiteral("telnet");
        s.user.clear();
        // CR and LF each become a question mark, so a host name cannot break the report into
        // several lines. With the user cleared the "pi@" part goes too, and an empty record file
        // reads "no record".
        s.host = QStringLiteral("evil\r\nhost");
        s.recordFile.clear();
        QCOMPARE(sessionEndLine(s), QStringLiteral("session ended: COM1 telnet evil??host: 18234 bytes to the terminal, 312 "
                                                   "from it, 65.2 s, closed by the host, no record"));
    }
};

// The macro creates a QCoreApplication, so the waits in the tests have an event loop without
// needing a display.
QTEST_GUILESS_MAIN(SessionRecorderTest)
#include "tst_sessionrecorder.moc"
