// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The descriptor owner, the write-all loop and the bounded read on the C library's descriptors of
// Windows: every byte value kept (binary mode), the bounds as on Linux, errno kept and read.
#include "PosixFile.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace {

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + i / 256);   // every byte value, CR and LF among them
    return bytes;
}

} // namespace

class TestPosixFileWin : public QObject {
    Q_OBJECT

private slots:
    void writeThenReadBounded_data();
    void writeThenReadBounded();
    void pipeReadToItsEnd();
    void failedOpenKeepsErrno();

private:
    QByteArray path(const char* name) const { return QFile::encodeName(m_dir.filePath(QString::fromLatin1(name))); }
    QTemporaryDir m_dir;
};

void TestPosixFileWin::writeThenReadBounded_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<int>("kept");   // what the read gives: at most maxBytes + 1

    QTest::newRow("empty") << 0 << 64 << 0;
    QTest::newRow("under the bound") << 1000 << 4096 << 1000;
    QTest::newRow("at the bound") << 4096 << 4096 << 4096;
    QTest::newRow("over the bound: one more") << 5000 << 4096 << 4097;
    QTest::newRow("several blocks") << 300 * 1024 << (1 << 30) << 300 * 1024;
}

void TestPosixFileWin::writeThenReadBounded()
{
    QFETCH(int, size);
    QFETCH(int, maxBytes);
    QFETCH(int, kept);
    const QByteArray contents = pattern(size);
    const QByteArray file = path("data");
    {
        UniqueFd out(::_open(file.constData(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE));
        QVERIFY(out.valid());
        QVERIFY(writeAll(out.get(), contents));
        QCOMPARE(out.close(), 0);
        QVERIFY(!out.valid());
    }
    const UniqueFd in(::_open(file.constData(), _O_RDONLY | _O_BINARY));
    QVERIFY(in.valid());
    QByteArray bytes;
    QVERIFY(readAllBounded(in.get(), bytes, maxBytes));
    QCOMPARE(bytes.size(), kept);
    QVERIFY(bytes == contents.left(kept));
}

// A pipe gives short reads; the loop goes on to the writer's end.
void TestPosixFileWin::pipeReadToItsEnd()
{
    int ends[2];
    QCOMPARE(::_pipe(ends, 1 << 16, _O_BINARY), 0);
    const UniqueFd in(ends[0]);
    UniqueFd out(ends[1]);
    const QByteArray contents = pattern(40 * 1024);   // fits the pipe: no second thread needed
    QVERIFY(writeAll(out.get(), contents));
    out.reset();
    QByteArray bytes;
    QVERIFY(readAllBounded(in.get(), bytes, 1 << 20));
    QVERIFY(bytes == contents);
}

// Replacing a descriptor keeps the errno of the open that failed, and its text reads.
void TestPosixFileWin::failedOpenKeepsErrno()
{
    UniqueFd fd(::_open(path("data-kept").constData(), _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE));
    QVERIFY(fd.valid());
    const int opened = ::_open(path("no-such-folder/file").constData(), _O_RDONLY | _O_BINARY);
    QCOMPARE(opened, -1);
    QCOMPARE(errno, ENOENT);
    fd = UniqueFd(opened);   // closes the old one
    QCOMPARE(errno, ENOENT);
    QVERIFY(!osErrorText(ENOENT).isEmpty());
    QVERIFY(fileErrorText("C:\\x", "cannot be read", ENOENT).startsWith("C:\\x: cannot be read: "));
}

QTEST_GUILESS_MAIN(TestPosixFileWin)
#include "tst_posixfile_win.moc"
