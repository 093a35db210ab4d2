// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The record folder's Win32 body: a missing folder made with its parents, a name already there (a
// file, a link) never opened again nor followed, bytes written as they are (no CR added), the
// listing of regular files only, the removal of the name itself; and one recorded session end to
// end, its file in the folder under the name the records take.
#include "RecordFiles.h"
#include "SessionRecorder.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include <windows.h>

namespace {

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool plant(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestRecordFiles : public QObject {
    Q_OBJECT
private slots:
    void folderAndFiles()
    {
        QTemporaryDir top;
        QVERIFY(top.isValid());
        const QString path = top.path() + QStringLiteral("/a/b/records");
        RecordFolder folder;
        QVERIFY(folder.open(path));
        QVERIFY(QFileInfo(path).isDir());

        UniqueFd file = folder.createFile(QStringLiteral("one.cast"));
        QVERIFY(file.valid());
        QVERIFY(writeAll(file.get(), QByteArrayView("line\nnext\n")));
        QCOMPARE(file.close(), 0);
        QCOMPARE(contentOf(path + QStringLiteral("/one.cast")), QByteArray("line\nnext\n"));

        // A name already there is taken: the file is neither opened nor changed.
        errno = 0;
        QVERIFY(!folder.createFile(QStringLiteral("one.cast")).valid());
        QCOMPARE(errno, EEXIST);
        QCOMPARE(contentOf(path + QStringLiteral("/one.cast")), QByteArray("line\nnext\n"));

        QVERIFY(plant(path + QStringLiteral("/two.txt"), "12345"));
        QVERIFY(QDir(path).mkdir(QStringLiteral("three.txt")));
        std::vector<FolderEntry> entries = folder.files([](std::string_view name) { return !name.starts_with("one"); });
        QCOMPARE(entries.size(), std::size_t(1));
        QCOMPARE(QByteArray::fromStdString(entries[0].name), QByteArray("two.txt"));
        QCOMPARE(entries[0].size, std::uint64_t(5));
        QVERIFY(entries[0].modifiedNs > qint64(1600000000) * 1000000000);

        folder.remove("two.txt");
        QVERIFY(!QFile::exists(path + QStringLiteral("/two.txt")));
    }

    void plantedLinkIsNotFollowed()
    {
        QTemporaryDir top;
        const QString target = top.path() + QStringLiteral("/target");
        QVERIFY(plant(target, "keep"));
        QVERIFY(QDir(top.path()).mkdir(QStringLiteral("records")));
        const QString link = top.path() + QStringLiteral("/records/planted.cast");
        if (!CreateSymbolicLinkW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(link).utf16()),
                                 reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(target).utf16()), 0))
            QSKIP("no symbolic links here (they need the right to make them)");
        // wine says yes and makes nothing: nothing is planted then.
        if (!QFileInfo(link).isSymLink())
            QSKIP("CreateSymbolicLink made no link here (wine)");
        RecordFolder folder;
        QVERIFY(folder.open(top.path() + QStringLiteral("/records")));
        errno = 0;
        QVERIFY(!folder.createFile(QStringLiteral("planted.cast")).valid());
        QCOMPARE(errno, EEXIST);
        QVERIFY(folder.files([](std::string_view) { return true; }).empty());   // a link is no record
        folder.remove("planted.cast");
        QCOMPARE(contentOf(target), QByteArray("keep"));

        // A folder that is itself a link is refused, as O_NOFOLLOW refuses it.
        const QString folderLink = top.path() + QStringLiteral("/linked");
        if (CreateSymbolicLinkW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(folderLink).utf16()),
                                reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(top.path() + QStringLiteral("/records")).utf16()),
                                SYMBOLIC_LINK_FLAG_DIRECTORY)
            && QFileInfo(folderLink).isSymLink()) {
            RecordFolder linked;
            QVERIFY(!linked.open(folderLink));
        }
    }

    void sessionRecord()
    {
        QTemporaryDir top;
        QStringList reports;
        SessionRecorder recorder([&](const QString& line) { reports << line; });
        recorder.setSettings({top.path() + QStringLiteral("/rec"), RecordFormat::Text, 1});
        recorder.start({QStringLiteral("COM1"), QStringLiteral("telnet"), QStringLiteral("host.example"), {}, 80, 24});
        const QByteArray shown("login: \r\nwelcome\r\n");
        recorder.shown(std::span(reinterpret_cast<const std::uint8_t*>(shown.constData()), std::size_t(shown.size())));
        const SessionSummary summary = recorder.end(QStringLiteral("closed"));
        QVERIFY2(reports.isEmpty(), qPrintable(reports.join('\n')));
        QVERIFY(summary.recordFile.endsWith(QStringLiteral("_COM1_host.example.txt")));
        // Each line stamped with the local time it was shown, LF alone at its end.
        const QString text = QString::fromLatin1(contentOf(recorder.recordPath()));
        const QString day = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        const QRegularExpression lines(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} login: \n"
                                                      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} welcome\n$"));
        QVERIFY2(lines.match(text).hasMatch(), qPrintable(text));
        QVERIFY2(text.startsWith(day) || QTime::currentTime() < QTime(0, 0, 5), qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(TestRecordFiles)
#include "tst_record_files.moc"
