// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The two forms of a session record over hand-written terminal streams: the asciicast events'
// JSON byte for byte (and as a JSON parser reads it back), and the text form's lines.

#include "CastFormat.h"
#include "TextLines.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <span>
#include <string>

namespace {

// Checks the two writers of a session record on hand-written bytes: appendCastEvent() makes JSON
// event lines, appendTextLines() makes stamped plain lines. Both hold unfinished input in a state
// object between blocks, so the blocks of one stream must share that object, and the finish call
// writes out what is still held. Table rows are run whole through castOf() or textOf(), then again
// cut in two at every position. show() and eventsText() turn the output into something a failure
// can print. This helper only views the array's bytes, so the array must outlive the span.
std::span<const std::uint8_t> span(const QByteArray& bytes)
{
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())};
}

// Bytes as C escapes, so a failure shows the byte that went wrong.
QString show(const std::string& bytes)
{
    QString out;
    for (const char c : bytes) {
        // char may be signed; without the cast a byte such as E9 would be negative and fail the
        // range test for the wrong reason.
        const auto u = std::uint8_t(c);
        // The backslash is escaped as well, so a real ESC byte and the four characters \x1b in the
        // output cannot look alike.
        if (u >= 0x20 && u < 0x7F && c != '\\')
            out += QChar(c);
        else
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    }
    return out;
}

// The events' texts joined, as a JSON reader sees them; each line must be an event at `seconds`.
QString eventsText(const std::string& events, double seconds)
{
    QString text;
    for (const QByteArray& line : QByteArray::fromStdString(events).split('\n')) {
        // The newline after the last event leaves an empty piece at the end of the split.
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        // A function that returns a value cannot use QVERIFY, so a fault comes back as a marker
        // text that differs from the expected text and appears in the failure message.
        if (error.error != QJsonParseError::NoError || !doc.isArray())
            return QStringLiteral("<not JSON: %1>").arg(QString::fromLatin1(line));
        const QJsonArray event = doc.array();
        // Comparing doubles exactly works here because 1.5 has an exact binary form and survives
        // being written as 1.500000.
        if (event.size() != 3 || event[0].toDouble() != seconds || event[1].toString() != QLatin1String("o"))
            return QStringLiteral("<not an output event: %1>").arg(QString::fromLatin1(line));
        // Only the joined text is returned, so it does not matter over how many events the writer
        // spread it.
        text += event[2].toString();
    }
    return text;
}

// Runs one stream as a single block. The default of 1.5 is the time spelled 1.500000 in
// castEvent() and in the row whose sequence is cut by the end.
std::string castOf(const QByteArray& data, double seconds = 1.5)
{
    std::string out;
    CastCarry carry;
    appendCastEvent(out, seconds, span(data), carry);
    finishCastEvents(out, seconds, carry);
    return out;
}

const QString kStamp = QStringLiteral("2026-12-25 13:04:05.123");

// Runs one stream as a single block; every line starts within it and so bears kStamp.
std::string textOf(const QByteArray& data)
{
    std::string out;
    TextLineState state;
    appendTextLines(out, state, span(data), kStamp.toStdString());
    finishTextLines(out, state);
    return out;
}

} // namespace

class RecordFormatsTest : public QObject {
    Q_OBJECT

private slots:
    void castEvent_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("json");     // the event's text as written, quotes excluded
        QTest::addColumn<QString>("read");        // what a JSON reader makes of it

        QTest::newRow("plain") << QByteArray("login: ") << QByteArray("login: ") << QString("login: ");
        QTest::newRow("escapes") << QByteArray("a\"b\\c\r\n\t\b\f") << QByteArray("a\\\"b\\\\c\\r\\n\\t\\b\\f")
                                 << QString("a\"b\\c\r\n\t\b\f");
        QTest::newRow("controls") << QByteArray("\x1b[2J\x00\x7f", 6) << QByteArray("\\u001b[2J\\u0000\\u007f")
                                  << QString::fromUtf16(u"\x1b[2J\0\x7f", 6);
        QTest::newRow("utf-8 kept") << QByteArray("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80")
                                    << QByteArray("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80")
                                    << QString::fromUtf8("grüß € \xf0\x9f\x98\x80");
        // E9 opens a three-byte sequence but "!" cannot continue it, so the byte is taken as the
        // character U+00E9 and written as C3 A9.
        QTest::newRow("latin-1 byte") << QByteArray("caf\xe9!") << QByteArray("caf\xc3\xa9!") << QString::fromUtf8("café!");
        QTest::newRow("lone continuation") << QByteArray("\x80\xbf") << QByteArray("\xc2\x80\xc2\xbf")
                                           << QString::fromUtf16(u"\x80\xbf");
        // Decoded loosely, both sequences would give "/" in more bytes than it needs. UTF-8
        // forbids that, so the five bytes become five Latin-1 characters.
        QTest::newRow("overlong") << QByteArray("\xc0\xaf\xe0\x80\xaf") << QByteArray("\xc3\x80\xc2\xaf\xc3\xa0\xc2\x80\xc2\xaf")
                                  << QString::fromUtf16(u"\xc0\xaf\xe0\x80\xaf");
        // These bytes would decode to U+D800, half of a surrogate pair and not a character, so
        // each byte stands for itself.
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\xc3\xad\xc2\xa0\xc2\x80")
                                   << QString::fromUtf16(u"\xed\xa0\x80");
        // These bytes would decode to U+110000, one past the last code point, so four separate
        // characters are expected.
        QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << QByteArray("\xc3\xb4\xc2\x90\xc2\x80\xc2\x80")
                                        << QString::fromUtf16(u"\xf4\x90\x80\x80");
        // The literal is split before the A because A is a hex digit and would otherwise be read
        // as part of the \x escape.
        QTest::newRow("cut sequence then ASCII") << QByteArray("\xe2\x82" "A") << QByteArray("\xc3\xa2\xc2\x82" "A")
                                                 << QString::fromUtf16(u"\xe2\x82" "A");
        // Longer than the 16-byte fast path, with a byte to escape at every place in it.
        QTest::newRow("long run") << QByteArray("abcdefgh\"ijklmnop\\qrstuvw\x01xyz0123456\xc3\xa9" "789ABCD\xe9" "EFGHIJKLM")
                                  << QByteArray("abcdefgh\\\"ijklmnop\\\\qrstuvw\\u0001xyz0123456\xc3\xa9" "789ABCD\xc3\xa9" "EFGHIJKLM")
                                  << QString::fromUtf8("abcdefgh\"ijklmnop\\qrstuvw\x01xyz0123456\xc3\xa9" "789ABCD\xc3\xa9" "EFGHIJKLM");
        // Dense 8-bit data, taken byte by byte 16 at a time: sequences across the 16-byte steps,
        // a lead byte whose sequence breaks off, invalid bytes, controls, quotes.
        QTest::newRow("8-bit data")
            << QByteArray("\x01\xe9\x80\"\\\x7f" "abcdefgh" "\xe2\x82\xac" "\xff\xfe\x1b\x02" "xyz" "\xf0\x9f\x98\x80"
                          "\xc3\xa9\x90" "\x80\x81\x82\x83" "0123456789ab")
            << QByteArray("\\u0001\xc3\xa9\xc2\x80\\\"\\\\\\u007f" "abcdefgh" "\xe2\x82\xac" "\xc3\xbf\xc3\xbe\\u001b\\u0002"
                          "xyz" "\xf0\x9f\x98\x80" "\xc3\xa9\xc2\x90" "\xc2\x80\xc2\x81\xc2\x82\xc2\x83" "0123456789ab")
            << QString::fromUtf16(u"\x01\xe9\x80\"\\\x7f" "abcdefgh" "\x20ac" "\xff\xfe\x1b\x02" "xyz" "\xd83d\xde00"
                                  "\xe9\x90" "\x80\x81\x82\x83" "0123456789ab");
        // Terminal text 16 bytes a step with every stop of a step written in place: CR LF and
        // colours, and a step of nothing but controls (the most a step can grow).
        QTest::newRow("stops within steps")
            << QByteArray("\x1b[1;31mred\x1b[0m\r\nplain \"text\" \\ here and there\r\n" "\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0e\x0f\x10\x11\x12\x13\x14"
                          "0123456789abcdefghijklmnopqrstuv")
            << QByteArray("\\u001b[1;31mred\\u001b[0m\\r\\nplain \\\"text\\\" \\\\ here and there\\r\\n"
                          "\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\u000b\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014"
                          "0123456789abcdefghijklmnopqrstuv")
            << QString::fromLatin1("\x1b[1;31mred\x1b[0m\r\nplain \"text\" \\ here and there\r\n" "\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0e\x0f\x10\x11\x12\x13\x14"
                                   "0123456789abcdefghijklmnopqrstuv");
        // The two held bytes come out only at the finish call, as an event of their own.
        // castEvent() puts the frame of one event around this column, so the text has to close the
        // first event and open the second itself.
        QTest::newRow("sequence cut by the end") << QByteArray("ok\xe2\x82") << QByteArray("ok\"]\n[1.500000, \"o\", \"\xc3\xa2\xc2\x82")
                                                 << QString::fromUtf16(u"ok\xe2\x82");
    }

    void castEvent()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, json);
        QFETCH(QString, read);
        const std::string out = castOf(data);
        QCOMPARE(show(out), show("[1.500000, \"o\", \"" + json.toStdString() + "\"]\n"));
        QCOMPARE(eventsText(out, 1.5), read);

        // Cut into two blocks anywhere, the events read back as the same text: a sequence cut by
        // the block boundary is carried, never turned into two Latin-1 characters.
        for (qsizetype cut = 1; cut < data.size(); ++cut) {
            std::string split;
            // A new carry for each cut, so nothing held from the previous round leaks into this
            // one.
            CastCarry carry;
            appendCastEvent(split, 1.5, span(data.left(cut)), carry);
            appendCastEvent(split, 1.5, span(data.mid(cut)), carry);
            finishCastEvents(split, 1.5, carry);
            // The bytes are not compared here: cutting "login: " in two gives two events where the
            // uncut stream has one, and only the joined text is the same.
            QVERIFY2(eventsText(split, 1.5) == read, qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(show(split))));
        }
    }

    void castCarryAcrossBlocks()
    {
        // One character in three blocks: no event until it is whole, then one.
        std::string out;
        CastCarry carry;
        // F0 announces a sequence of four bytes; this block and the next bring three of them.
        appendCastEvent(out, 0.25, span(QByteArray("\xf0")), carry);
        appendCastEvent(out, 0.5, span(QByteArray("\x9f\x98")), carry);
        QCOMPARE(out, std::string());
        appendCastEvent(out, 0.75, span(QByteArray("\x80!")), carry);
        // The event bears the time of the block that completed the character, 0.75 and not 0.25,
        // and the "!" behind it goes into the same event.
        QCOMPARE(show(out), show("[0.750000, \"o\", \"\xf0\x9f\x98\x80!\"]\n"));
        // Nothing is held any more, so a finish call would have nothing to add.
        QCOMPARE(carry.size, 0);
    }

    void castHeader()
    {
        std::string out;
        // The title contains a quote and a lone E9, so it must go through the same escaping and
        // Latin-1 handling as the events.
        appendCastHeader(out, {132, 43, 1798203845, "COM1 telnet h\"st\xe9"});
        QCOMPARE(show(out), show("{\"version\": 2, \"width\": 132, \"height\": 43, \"timestamp\": 1798203845, "
                                 "\"title\": \"COM1 telnet h\\\"st\xc3\xa9\"}\n"));
        const QJsonObject header = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
        QCOMPARE(header.value("version").toInt(), 2);
        QCOMPARE(header.value("title").toString(), QString::fromUtf8("COM1 telnet h\"sté"));
    }

    void castPlaysBackInAsciinema()
    {
        // What the player shows is the text read back: 8-bit bytes (C1 controls among them) as
        // their Latin-1 characters in UTF-8, valid UTF-8 and escape sequences as they came, a
        // sequence cut between two blocks whole.
        if (QStandardPaths::findExecutable(QStringLiteral("asciinema")).isEmpty())
            QSKIP("asciinema is not installed (Debian: asciinema)");
        // Ends in the first two bytes of the euro sign, whose last byte AC opens the second block.
        // There is a CR but no LF, because a terminal would by default turn LF into CR LF and the
        // comparison would fail.
        const QByteArray first("caf\xe9 \x80\x9b\xbf\xc0\xff gr\xc3\xbc\xc3\x9f \x1b[1;31mred\x1b[0m\r\xed\xa0\x80 \xe2\x82");
        const QByteArray second("\xac \xf4\x90\x80\x80 \x01\x7f end");
        std::string cast;
        CastCarry carry;
        appendCastHeader(cast, {80, 24, 1798203845, "COM1 telnet host"});
        appendCastEvent(cast, 0.1, span(first), carry);
        appendCastEvent(cast, 0.2, span(second), carry);
        finishCastEvents(cast, 0.2, carry);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("record.cast"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(cast.data(), qint64(cast.size())) == qint64(cast.size()));
        // Closing flushes what QFile still buffers; the player, another process, would otherwise
        // find a short or empty file.
        file.close();

        QProcess cat;   // asciinema cat reads the terminal for its keys: script gives it a pty
        // With -e script returns the exit code of the command it ran, so the check below sees a
        // failure of asciinema itself. Its own typescript goes to /dev/null.
        cat.start(QStringLiteral("script"), {QStringLiteral("-qec"), QStringLiteral("asciinema cat '%1'").arg(path),
                                             QStringLiteral("/dev/null")});
        cat.closeWriteChannel();
        QVERIFY(cat.waitForFinished(20000));
        QCOMPARE(cat.exitCode(), 0);
        const QString read = QString::fromUtf16(u"caf\xe9 \x80\x9b\xbf\xc0\xff gr\xfc\xdf \x1b[1;31mred\x1b[0m\r\xed\xa0\x80 \x20ac"
                                                u" \xf4\x90\x80\x80 \x01\x7f end");
        QCOMPARE(show(cat.readAllStandardOutput().toStdString()), show(read.toUtf8().toStdString()));
    }

    void textLines_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("lines");   // without the stamps

        QTest::newRow("crlf") << QByteArray("one\r\ntwo\r\n") << QByteArray("one\ntwo\n");
        // LF CR and CR CR LF each end one line, not two or three. The final "d" has no line end
        // and is closed by finishTextLines().
        QTest::newRow("lf, lf cr, cr cr lf") << QByteArray("a\nb\n\rc\r\r\nd") << QByteArray("a\nb\nc\nd\n");
        QTest::newRow("empty lines") << QByteArray("a\r\n\r\n\nb\r\n") << QByteArray("a\n\n\nb\n");
        // A CR followed by text ends the line, so each state of a progress display is kept on its
        // own instead of being overwritten.
        QTest::newRow("lone cr: progress") << QByteArray("10%\r20%\rdone\r\n") << QByteArray("10%\n20%\ndone\n");
        QTest::newRow("prompt stays open") << QByteArray("\r\n\r\nTELNET >") << QByteArray("\n\nTELNET >\n");
        // The escape sequences vanish with their parameters, the private "?" included; the x right
        // after the final "l" is text again.
        QTest::newRow("csi") << QByteArray("\x1b[2J\x1b[H\x1b[1;31mred\x1b[0m \x1b[?25lx\r\n")
                             << QByteArray("red x\n");
        // A title sequence ends at BEL or at ESC and a backslash, and everything up to there is
        // dropped. The literal is split before the a, a hex digit.
        QTest::newRow("osc bel and st") << QByteArray("\x1b]0;title\x07" "a\x1b]2;t\x1b\\b\r\n") << QByteArray("ab\n");
        QTest::newRow("dcs") << QByteArray("\x1bPq#0;2;0;0;0\x1b\\z\n") << QByteArray("z\n");
        // These sequences have one more byte after the "(", ")" or "#"; if only two bytes were
        // skipped, the 0, B and 8 would turn up in the text.
        QTest::newRow("charset designations") << QByteArray("\x1b(0lqk\x1b(B\x1b)0x\x1b#8y\n")
                                              << QByteArray("lqkxy\n");
        QTest::newRow("short escapes") << QByteArray("\x1b" "7a\x1b" "8\x1b=\x1b>b\x1b" "c\n") << QByteArray("ab\n");
        // CAN breaks off the sequence, so x is text. Had the sequence gone on, x would have been
        // its final byte and disappeared.
        QTest::newRow("can aborts") << QByteArray("\x1b[12\x18x\n") << QByteArray("x\n");
        // The length 12 takes in the literal's closing NUL, which follows the LF and, being
        // dropped, must not start another line.
        QTest::newRow("controls") << QByteArray("a\x07\x00\x01\x7f" "b\tc\x0e\x0f\n", 12) << QByteArray("ab\tc\n");
        // The usual way to rub out a character: the first backspace removes the x, the blank is
        // written, the second backspace removes the blank, and "st" follows "pa".
        QTest::newRow("backspace") << QByteArray("pax\x08 \x08st\n") << QByteArray("past\n");
        // One backspace removes both bytes of the character; removing only the last would leave a
        // stray C3 before the e.
        QTest::newRow("backspace takes a utf-8 character") << QByteArray("\xc3\xa9\x08" "e\n") << QByteArray("e\n");
        // The lone E9 stays a single byte: unlike the cast form, the text form does not convert to
        // UTF-8.
        QTest::newRow("8-bit text kept") << QByteArray("caf\xe9 \xc3\xa9\n") << QByteArray("caf\xe9 \xc3\xa9\n");
        QTest::newRow("long runs") << QByteArray("abcdefghijklmnopq\x1b[1mrstuvwxyz0123456789\r\nABCDEFGHIJ\x7fKLMNOPQRSTUV\n")
                                   << QByteArray("abcdefghijklmnopqrstuvwxyz0123456789\nABCDEFGHIJKLMNOPQRSTUV\n");
        // Without text or a line end no line was begun, so the finish call adds nothing, not even
        // a stamp.
        QTest::newRow("only escapes: no line") << QByteArray("\x1b[H\x1b[2J") << QByteArray();
    }

    void textLines()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, lines);
        QByteArray stamped;
        // Splitting after the final newline gives one empty piece too many, so only as many pieces
        // are taken as there are newlines. Empty lines in between stay and get a stamp with a
        // space; the row without output yields none.
        for (const QByteArray& line : lines.split('\n').mid(0, lines.count('\n')))
            stamped += kStamp.toLatin1() + ' ' + line + '\n';
        QCOMPARE(show(textOf(data)), show(stamped.toStdString()));

        for (qsizetype cut = 1; cut < data.size(); ++cut) {
            std::string split;
            TextLineState state;
            appendTextLines(split, state, span(data.left(cut)), kStamp.toStdString());
            appendTextLines(split, state, span(data.mid(cut)), kStamp.toStdString());
            finishTextLines(split, state);
            // Stricter than the cast test: the bytes themselves must be equal, so a cut inside an
            // escape sequence or between CR and LF leaves no trace.
            QVERIFY2(split == stamped.toStdString(), qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(show(split))));
        }
    }

    void textLineTakesTheStampOfItsStart()
    {
        std::string out;
        TextLineState state;
        appendTextLines(out, state, span(QByteArray("begun ")), "2026-12-25 13:04:05.123");
        // Finishes the line begun four seconds earlier, which keeps its first stamp, and starts
        // "next", which takes the stamp of this block.
        appendTextLines(out, state, span(QByteArray("ended\r\nnext")), "2026-12-25 13:04:09.456");
        finishTextLines(out, state);
        QCOMPARE(show(out), show("2026-12-25 13:04:05.123 begun ended\n2026-12-25 13:04:09.456 next\n"));
    }

    void textLineIsBounded()
    {
        // A host that never ends its line: the carried line stays bounded and nothing is lost.
        const QByteArray block(TextLineState::kMaxLine + 10, 'x');
        std::string out;
        TextLineState state;
        appendTextLines(out, state, span(block), kStamp.toStdString());
        // Checked before the finish call: the full part of the line has already gone to the
        // output, and only the rest is held.
        QVERIFY(state.line.size() < TextLineState::kMaxLine);
        finishTextLines(out, state);
        // The stamps contain no x, so this count covers the host's bytes alone.
        QCOMPARE(qsizetype(std::count(out.begin(), out.end(), 'x')), block.size());
        // One newline comes from the break at the limit and one from the finish call; the input
        // has none.
        QCOMPARE(std::count(out.begin(), out.end(), '\n'), 2);
    }
};

QTEST_GUILESS_MAIN(RecordFormatsTest)
#include "tst_recordformats.moc"
