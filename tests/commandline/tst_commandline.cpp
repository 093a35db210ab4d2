// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The serial command line, byte by byte as the terminal types it: what the terminal sees,
// what reaches the Port and IPaddr texts, and when a session is asked for.

#include "CommandLine.h"

#include <QTest>

#include <vector>

namespace {

// Starts with its own CR LF pair, so after an echoed Enter the terminal sees two blank lines
// before the prompt. Echo and prompt reach the sinks without another event between them and
// therefore appear as one merged write in the expected lists; with echo off the prompt stands
// alone.
const QByteArray kPrompt = "\r\n\r\nTELNET >";

// Control bytes spelled out, so a wrong echo shows which byte it was.
QString show(const QByteArray& data)
{
    // A backslash is shown as \x5c too, so a typed backslash followed by r cannot be mistaken for
    // a real carriage return.
    QString out;
    for (char ch : data) {
        // Where plain char is signed, 0xc4 would be negative; the cast keeps it at 196, so it
        // fails the printable test and comes out as \xc4.
        const auto b = static_cast<std::uint8_t>(ch);
        if (b == '\r')
            out += "\\r";
        else if (b == '\n')
            out += "\\n";
        else if (b == '\b')
            out += "\\b";
        else if (b >= 32 && b < 127 && b != '\\')
            out += QChar(b);
        else
            out += QStringLiteral("\\x%1").arg(b, 2, 16, QChar('0'));
    }
    return out;
}

// Each kind of call gets its own leading word, so a port and a host with the same text still
// differ when the event lists are compared.
QString write(const QByteArray& data) { return "write " + show(data); }
QString port(const QByteArray& text) { return "port " + show(text); }
QString host(const QByteArray& text) { return "host " + show(text); }
// Carries no text: the host, and the port if one was typed, are delivered in the events before it.
const QString kConnect = "connect";
// An ssh target as the sink gets it: user, host as typed, what is connected to, port.
QString ssh(const QByteArray& user, const QByteArray& host, const QByteArray& connectHost, int port)
{
    // The three texts are filled in together and the port takes the marker that is left. Root,
    // MyHost, MyHost and 2222 give "ssh Root|MyHost|MyHost|2222"; without a user nothing stands
    // before the first bar, as in "ssh |h|h|22".
    return QStringLiteral("ssh %1|%2|%3|%4").arg(show(user), show(host), show(connectHost)).arg(port);
}

// One list for every call out, so their order is checked. Consecutive writes are merged:
// how the echo is cut into calls does not matter to the terminal.
struct Terminal {
    // Kept between calls of type(), so a test can enter a line in pieces. All zeros means that
    // nothing has been typed yet.
    std::vector<char> line = std::vector<char>(kCommandLineSize, '\0');   // exactly the buffer's size
    QStringList events;
    // Echo and prompt bytes that are not in events yet; flush() moves them there.
    QByteArray pendingWrite;
    // Optional hook that runs inside the connect call, for a test that needs something to happen
    // before connecting returns.
    std::function<void()> onConnect;

    void flush()
    {
        // Nothing pending adds no event, so a line typed with echo off leaves no empty write in
        // the list.
        if (!pendingWrite.isEmpty())
            events << write(pendingWrite);
        pendingWrite.clear();
    }

    CommandLineSinks sinks()
    {
        // The callbacks are matched by position: write, port, host, connect, ssh. They hold a
        // pointer to this Terminal, so it must stay alive and in place for as long as the returned
        // sinks are used.
        return {
            [this](std::span<const std::uint8_t> d) {
                pendingWrite.append(reinterpret_cast<const char*>(d.data()), static_cast<qsizetype>(d.size()));
            },
            [this](const std::string& t) { flush(); events << port(QByteArray::fromStdString(t)); },
            [this](const std::string& t) { flush(); events << host(QByteArray::fromStdString(t)); },
            [this] {
                // Every callback other than write flushes first. That puts the echo of "open h"
                // ahead of the host and connect events it led to; without it the echo would be
                // recorded after them.
                flush();
                events << kConnect;
                // Runs after the connect event is recorded, so whatever the hook types is listed
                // behind it.
                if (onConnect)
                    onConnect();
            },
            [this](const SshTarget& t) {
                flush();
                events << ssh(QByteArray::fromStdString(t.user), QByteArray::fromStdString(t.host),
                              QByteArray::fromStdString(t.connectHost), t.port);
            },
        };
    }

    void type(const QByteArray& typed, bool echo)
    {
        // One set of sinks serves the whole text, and each byte is a separate call, as from a
        // serial line. The loop goes by the array's size, so a zero byte inside the text is passed
        // on as well.
        const CommandLineSinks s = sinks();
        for (char ch : typed)
            handleCommandChar(line.data(), static_cast<std::uint8_t>(ch), echo, s);
        // Echo after the last other event would otherwise stay pending and be missing from the
        // comparison.
        flush();
    }

    // Reads up to the first zero byte, so leftovers of an earlier, longer line behind the
    // terminator are not compared.
    QByteArray lineText() const { return QByteArray(line.data()); }
};

} // namespace

// Most cases are rows of typing_data(), which typing() plays into a fresh Terminal and compares as
// a list of events plus the text left in the line. Input that arrives while a connect call is
// still running needs a hook and has a test of its own.
class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void typing_data()
    {
        // The four columns must keep the names and types that typing() fetches. The events are in
        // call order, with the port before the host and both before connect.
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<bool>("echo");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QByteArray>("line");   // what the line holds afterwards

        // The CR is echoed as CR LF. Without a colon there is no port event at all, so the port
        // text stays as it was.
        QTest::newRow("open myhost") << QByteArray("open myhost\r") << true
                                     << QStringList{write("open myhost\r\n"), host("myhost"), kConnect} << QByteArray();
        // The echo shows the line as typed, while the host arrives in lower case.
        QTest::newRow("OPEN MyHost:2323") << QByteArray("OPEN MyHost:2323\r") << true
                                          << QStringList{write("OPEN MyHost:2323\r\n"), port("2323"), host("myhost"), kConnect}
                                          << QByteArray();
        // The port must be cut out before the line is lower-cased, or "TelNet" would arrive as
        // "telnet". The host ends at the colon and the port at the space, so the x goes nowhere.
        QTest::newRow("port keeps its case, ends at a space")
            << QByteArray("open h:TelNet x\r") << true
            << QStringList{write("open h:TelNet x\r\n"), port("TelNet"), host("h"), kConnect} << QByteArray();
        QTest::newRow("abc:99 sets the port, then the prompt")
            << QByteArray("abc:99\r") << true << QStringList{write("abc:99\r\n"), port("99"), write(kPrompt)} << QByteArray();
        // An empty port is still reported, unlike a line without a colon, which leaves the port
        // alone.
        QTest::newRow("a lone colon empties the port") << QByteArray(":\r") << true
                                                      << QStringList{write(":\r\n"), port(""), write(kPrompt)} << QByteArray();
        // The line is split at its last colon: "2" becomes the port and "h:1" stays behind as the
        // host.
        QTest::newRow("the last colon counts") << QByteArray("open h:1:2\r") << true
                                               << QStringList{write("open h:1:2\r\n"), port("2"), host("h:1"), kConnect}
                                               << QByteArray();
        QTest::newRow("open inside a word") << QByteArray("reopen x\r") << true
                                            << QStringList{write("reopen x\r\n"), host("x"), kConnect} << QByteArray();
        // The host runs from just after "open " to the next space. Here that space follows at
        // once, so the host is empty, yet connect is still asked for.
        QTest::newRow("two spaces give an empty host") << QByteArray("open  x\r") << true
                                                       << QStringList{write("open  x\r\n"), host(""), kConnect} << QByteArray();
        // The space belongs to the command word, so this line opens nothing and gets the prompt.
        QTest::newRow("open without a space") << QByteArray("open\r") << true
                                              << QStringList{write("open\r\n" + kPrompt)} << QByteArray();
        // '@' and '[' are the neighbours of A and Z in ASCII, which catches a range that is off by
        // one; the byte 0xc4 catches a conversion that depends on the locale.
        QTest::newRow("only A to Z are lower-cased") << QByteArray("OPEN @AZ[\xc4\r") << true
                                                     << QStringList{write("OPEN @AZ[\xc4\r\n"), host("@az[\xc4"), kConnect}
                                                     << QByteArray();
        QTest::newRow("CR alone") << QByteArray("\r") << true << QStringList{write("\r\n" + kPrompt)} << QByteArray();
        // The LF is neither echoed nor stored. If it were, the second line would begin with it and
        // its echo would show "\nb" instead of "b".
        QTest::newRow("CR LF ends the line once")
            << QByteArray("open a\r\nb\r\n") << true
            << QStringList{write("open a\r\n"), host("a"), kConnect, write("b\r\n" + kPrompt)} << QByteArray();
        QTest::newRow("LF alone never ends a line") << QByteArray("open a\n") << true << QStringList{write("open a")}
                                                    << QByteArray("open a");
        QTest::newRow("backspace on an empty line") << QByteArray("\b") << true << QStringList{} << QByteArray();
        // The first two backspaces each erase one character with back, space, back. The third
        // finds an empty line and writes nothing, so only the c remains.
        QTest::newRow("backspace past the start") << QByteArray("ab\b\b\bc") << true
                                                  << QStringList{write("ab\b \b\b \bc")} << QByteArray("c");
        QTest::newRow("127 is an ordinary character") << QByteArray("a\x7f") << true << QStringList{write("a\x7f")}
                                                      << QByteArray("a\x7f");
        QTest::newRow("echo off still connects") << QByteArray("open myhost\r") << false
                                                 << QStringList{host("myhost"), kConnect} << QByteArray();
        // Rubbing out the y and ending the line write nothing with echo off; the prompt is not
        // echo and still appears.
        QTest::newRow("echo off still prompts") << QByteArray("xy\b\r") << false << QStringList{write(kPrompt)}
                                                << QByteArray();
        // The length is given because a QByteArray made from the bare literal would stop at the
        // zero and hold only "a".
        QTest::newRow("a zero byte is echoed, not stored") << QByteArray("a\0b", 3) << true
                                                           << QStringList{write(QByteArray("a\0b", 3))} << QByteArray("ab");
        QTest::newRow("typing after open starts a new line") << QByteArray("open a\rxy") << true
                                                             << QStringList{write("open a\r\n"), host("a"), kConnect, write("xy")}
                                                             << QByteArray("xy");

        // Bracketed hosts: colons inside the brackets are never the port colon, and the host text
        // keeps its brackets. Whether it resolves is the connect check's business.
        QTest::newRow("bracketed IPv6") << QByteArray("open [2001:DB8::1]\r") << true
                                        << QStringList{write("open [2001:DB8::1]\r\n"), host("[2001:db8::1]"), kConnect}
                                        << QByteArray();
        QTest::newRow("bracketed IPv6 with a port") << QByteArray("open [::1]:2323\r") << true
                                                    << QStringList{write("open [::1]:2323\r\n"), port("2323"), host("[::1]"), kConnect}
                                                    << QByteArray();
        QTest::newRow("bracketed, port keeps its case") << QByteArray("OPEN [::1]:TelNet\r") << false
                                                        << QStringList{port("TelNet"), host("[::1]"), kConnect} << QByteArray();
        QTest::newRow("bracketed, port not a number") << QByteArray("open [::1]:abc\r") << false
                                                      << QStringList{port("abc"), host("[::1]"), kConnect} << QByteArray();
        QTest::newRow("bracket that does not close: no port") << QByteArray("open [::1\r") << false
                                                             << QStringList{host("[::1"), kConnect} << QByteArray();
        // Without the bracket rule the last colon would give port 2. Here no port is reported, and
        // the host ends at the space.
        QTest::newRow("bracket that does not close hides later colons") << QByteArray("open [a:1 b:2\r") << false
                                                                       << QStringList{host("[a:1"), kConnect} << QByteArray();
        QTest::newRow("brackets around IPv4") << QByteArray("open [127.0.0.1]:23\r") << false
                                              << QStringList{port("23"), host("[127.0.0.1]"), kConnect} << QByteArray();
        QTest::newRow("empty brackets") << QByteArray("open []:23\r") << false
                                        << QStringList{port("23"), host("[]"), kConnect} << QByteArray();
        QTest::newRow("an empty port after the bracket") << QByteArray("open [::1]:\r") << false
                                                         << QStringList{port(""), host("[::1]"), kConnect} << QByteArray();
        // The colons inside the brackets are skipped, and the last one after them splits the line:
        // port "2", host "[::1]:1".
        QTest::newRow("the last colon outside the brackets") << QByteArray("open [::1]:1:2\r") << false
                                                             << QStringList{port("2"), host("[::1]:1"), kConnect}
                                                             << QByteArray();
        QTest::newRow("bracketed port without open") << QByteArray("[::1]:99\r") << false
                                                     << QStringList{port("99"), write(kPrompt)} << QByteArray();
        QTest::newRow("a closing bracket alone changes nothing") << QByteArray("open h]:1:2\r") << false
                                                                 << QStringList{port("2"), host("h]:1"), kConnect}
                                                                 << QByteArray();

        // The ssh line is read as typed, before the telnet steps: user and host keep their case,
        // its colon is its own port, and Port and IPaddr are never set for it.
        QTest::newRow("ssh keeps case, leaves Port and IPaddr")
            << QByteArray("SsH Root@MyHost:2222\r") << true
            << QStringList{write("SsH Root@MyHost:2222\r\n"), ssh("Root", "MyHost", "MyHost", 2222)} << QByteArray();
        // An ssh line without a port gets 22, and a missing user is passed on as an empty text.
        QTest::newRow("ssh without user or port") << QByteArray("ssh h\r") << false << QStringList{ssh("", "h", "h", 22)}
                                                  << QByteArray();
        // The sink gets the host twice: with its brackets as typed, and without them as the
        // address to connect to.
        QTest::newRow("ssh to a bracketed IPv6 address")
            << QByteArray("ssh [::1]:2200\r") << false << QStringList{ssh("", "[::1]", "::1", 2200)} << QByteArray();
        // The reason brings its own CR LF in front, so it starts on a new line even with echo off.
        QTest::newRow("ssh with a bad port: its reason, no telnet port")
            << QByteArray("ssh h:99x\r") << false
            << QStringList{write("\r\nssh: the port must be a number from 1 to 65535" + kPrompt)} << QByteArray();
        // The space after ssh is what makes this an ssh line; the same word without it is no
        // command and gets just the prompt.
        QTest::newRow("ssh with no host") << QByteArray("ssh \r") << true
                                          << QStringList{write("ssh \r\n\r\nssh: no host given; type ssh [user@]host[:port]" + kPrompt)}
                                          << QByteArray();
        // Read as a telnet line this would set port 1 and connect to x. The ssh reading takes
        // "open" as the host and refuses what follows it.
        QTest::newRow("an open inside an ssh line opens nothing")
            << QByteArray("ssh open x:1\r") << false
            << QStringList{write("\r\nssh: only ssh [user@]host[:port]; nothing may follow the host" + kPrompt)}
            << QByteArray();
        QTest::newRow("ssh alone is no command") << QByteArray("ssh\r") << false << QStringList{write(kPrompt)}
                                                 << QByteArray();
        QTest::newRow("sshfoo is a telnet line") << QByteArray("sshfoo x:99\r") << false
                                                 << QStringList{port("99"), write(kPrompt)} << QByteArray();
        QTest::newRow("ssh later in the line is a telnet line")
            << QByteArray("open ssh h:23\r") << false << QStringList{port("23"), host("ssh"), kConnect} << QByteArray();

        // The longest line that fits: the last byte of the buffer is kept for the terminating
        // zero.
        const QByteArray full(kCommandLineSize - 1, 'a');
        // The b and c are dropped without an echo. The backspace then removes the last a, which
        // makes room for the d.
        QTest::newRow("a full line takes nothing more until backspace")
            << full + "bc\bd\r" << true << QStringList{write(full + "\b \bd\r\n" + kPrompt)} << QByteArray();
        // "open " takes 5 characters, so kCommandLineSize - 6 more fill the line to its limit.
        // Both z are dropped and show up neither in the echo nor in the host.
        QTest::newRow("a full line still ends the line on CR")
            << "open " + QByteArray(kCommandLineSize - 6, 'h') + "zz\r" << true
            << QStringList{write("open " + QByteArray(kCommandLineSize - 6, 'h') + "\r\n"),
                           host(QByteArray(kCommandLineSize - 6, 'h')), kConnect}
            << QByteArray();
    }

    void typing()
    {
        QFETCH(QByteArray, typed);
        QFETCH(bool, echo);
        QFETCH(QStringList, events);
        QFETCH(QByteArray, line);

        Terminal terminal;
        terminal.type(typed, echo);
        QCOMPARE(terminal.events, events);
        // Both sides go through show(), so a mismatch prints control bytes readably.
        QCOMPARE(show(terminal.lineText()), show(line));
    }

    // Connecting may run a nested event loop that delivers more typed bytes before it returns;
    // they must make a new line that survives, and the command must not run again.
    void bytesTypedWhileConnecting()
    {
        Terminal terminal;
        // The sinks that type() builds are local to it, so the hook needs its own set. Both record
        // into the same Terminal.
        const CommandLineSinks sinks = terminal.sinks();
        int nested = 0;
        terminal.onConnect = [&] {
            // Types only on the first connect. A second one would still be recorded and fail the
            // comparison, but could not nest any deeper.
            if (nested++ == 0)
                for (char ch : QByteArray("ab"))
                    handleCommandChar(terminal.line.data(), static_cast<std::uint8_t>(ch), true, sinks);
        };
        terminal.type("open h\r", true);
        QCOMPARE(terminal.events, (QStringList{write("open h\r\n"), host("h"), kConnect, write("ab")}));
        // Holds only if the line is emptied before connect is called; emptying it afterwards would
        // wipe out "ab".
        QCOMPARE(terminal.lineText(), QByteArray("ab"));
        terminal.type("\r", true);
        // "ab" is no command, so a prompt must come last. Had "open h" survived in the line, this
        // would be another connect.
        QCOMPARE(terminal.events.last(), write("\r\n" + kPrompt));
    }
};

// No application object is created, as the tests call the handler directly and need no event loop.
QTEST_APPLESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
