// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The one read-to-the-end loop of the settings file, known_hosts and the ssh key, on real files.
#include "PosixFile.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Checks readAllBounded() and writeAll() on real descriptors: regular files, a pipe and a
// directory. The tests write this pattern, read it back and compare size and contents. The bytes
// step by 7 modulo 256 and repeat only after 256 bytes, so a lost or doubled piece shows unless
// its length is a multiple of 256. At most maxBytes + 1 bytes come back, and the extra one tells
// the caller that the input was longer than the bound.
QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(i * 7);
    return bytes;
}

} // namespace

class TestPosixFile : public QObject {
    Q_OBJECT

private slots:
    void readAllBounded_data();
    void readAllBounded();
    void reservedRoomIsTheOnlyBuffer();
    void pipeReadToItsEnd();
    void readError();

private:
    // Shared by the slots, which use different file names in it; it lasts as long as the test
    // object.
    QTemporaryDir m_dir;
};

void TestPosixFile::readAllBounded_data()
{
    QTest::addColumn<qsizetype>("fileSize");
    QTest::addColumn<qsizetype>("maxBytes");
    QTest::addColumn<qsizetype>("read");   // how much comes back: never more than maxBytes + 1
    QTest::newRow("empty") << qsizetype(0) << qsizetype(16) << qsizetype(0);
    QTest::newRow("below the bound") << qsizetype(10) << qsizetype(16) << qsizetype(10);
    QTest::newRow("at the bound") << qsizetype(16) << qsizetype(16) << qsizetype(16);
    QTest::newRow("one past the bound") << qsizetype(17) << qsizetype(16) << qsizetype(17);
    // A megabyte gives the same 17 bytes as the row above: the result says that the bound was
    // passed, not by how much.
    QTest::newRow("far past the bound") << qsizetype(1 << 20) << qsizetype(16) << qsizetype(17);
    // With this bound maxBytes + 1 does not fit in qsizetype, so the row also covers a limit that
    // cannot be computed that way.
    QTest::newRow("many blocks, no bound") << qsizetype(1 << 20) + 3 << std::numeric_limits<qsizetype>::max()
                                           << qsizetype(1 << 20) + 3;
}

void TestPosixFile::readAllBounded()
{
    QFETCH(qsizetype, fileSize);
    QFETCH(qsizetype, maxBytes);
    QFETCH(qsizetype, read);
    const QByteArray path = QFile::encodeName(m_dir.filePath("file"));
    const QByteArray contents = pattern(fileSize);
    {
        // The rows reuse one path, so O_TRUNC is needed to keep an earlier, longer file's tail out
        // of a shorter one.
        const UniqueFd out(::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        QVERIFY(out.valid());
        QVERIFY(writeAll(out.get(), contents));
    }
    const UniqueFd in(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    QVERIFY(in.valid());
    QByteArray bytes;
    // The leading :: is required: inside the class the plain name means the test slot, which hides
    // the free function.
    QVERIFY(::readAllBounded(in.get(), bytes, maxBytes));
    QCOMPARE(bytes.size(), read);
    QVERIFY(bytes == contents.left(read));
}

// The ssh key's buffer: reserved once, it is where every byte lands, so one wipe clears the key.
void TestPosixFile::reservedRoomIsTheOnlyBuffer()
{
    const QByteArray path = QFile::encodeName(m_dir.filePath("key"));
    const QByteArray contents = pattern(100 * 1024);
    {
        const UniqueFd out(::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        QVERIFY(out.valid());
        QVERIFY(writeAll(out.get(), contents));
    }
    const UniqueFd in(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    QByteArray bytes;
    // One byte more than the file, because a read may bring up to maxBytes + 1 bytes; growing the
    // array on the way would move the key and leave a copy behind.
    bytes.reserve(contents.size() + 1);
    const char* const buffer = bytes.constData();
    QVERIFY(::readAllBounded(in.get(), bytes, contents.size()));
    QCOMPARE(bytes.constData(), buffer);
    QVERIFY(bytes == contents);
}

// A pipe: short reads until the writer closes.
void TestPosixFile::pipeReadToItsEnd()
{
    int ends[2];
    QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd in(ends[0]);
    UniqueFd out(ends[1]);
    const QByteArray contents = pattern(300 * 1024);   // more than the pipe holds
    // Writing needs its own thread: once the pipe is full a writer blocks until someone reads, so
    // a single thread would hang.
    std::thread writer([&] {
        for (qsizetype at = 0; at < contents.size(); at += 1000) {
            // 307200 bytes make 307 pieces of 1000 and a last one of 200, hence the qMin.
            writeAll(out.get(), QByteArrayView(contents).sliced(at, qMin<qsizetype>(1000, contents.size() - at)));
            // A short pause every fifty pieces lets the reader catch up and meet a nearly empty
            // pipe.
            if (at % 50000 == 0)
                ::usleep(1000);
        }
        // Closing the write end is what gives the reader its end of file; without it the read
        // would wait forever and join() would not be reached.
        out.reset();
    });
    QByteArray bytes;
    const bool ok = ::readAllBounded(in.get(), bytes, std::numeric_limits<qsizetype>::max());
    // Joined before any check, since a failing QVERIFY returns at once and destroying a thread
    // that is still joinable ends the process.
    writer.join();
    QVERIFY(ok);
    QVERIFY(bytes == contents);
}

void TestPosixFile::readError()
{
    // A directory can be opened for reading but read() on it fails with EISDIR, which gives a
    // dependable error without a faulty device.
    const UniqueFd dir(::open(QFile::encodeName(m_dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QVERIFY(dir.valid());
    QByteArray bytes("kept");
    errno = 0;
    QVERIFY(!::readAllBounded(dir.get(), bytes, 64));
    QCOMPARE(errno, EISDIR);
    // When the first read fails, what the caller already had in the array stays as it was.
    QCOMPARE(bytes, QByteArray("kept"));
}

QTEST_GUILESS_MAIN(TestPosixFile)
#include "tst_posixfile.moc"
