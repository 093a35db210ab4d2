// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Faults on the host's side of a session, with a real pseudo-terminal as the serial line and real
// hosts on 127.0.0.1: a reset in the middle of a transfer, commands cut across two reads, a flood of
// negotiation, a 64 MiB stream, and a connect that nobody ever answers.
#include "FaultRig.h"
#include "ScriptedHost.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRandomGenerator>

namespace {

const QByteArray kReset = "\r\nConnection reset by peer";

// Random bytes with no 255 in them, so the terminal must see exactly what the host sent.
QByteArray plainBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    for (char& c : bytes)
        if (uchar(c) == 255)
            c = 'x';
    return bytes;
}

QByteArray iacDoubled(const QByteArray& data)
{
    QByteArray wire;
    wire.reserve(data.size() + data.size() / 128 + 16);
    for (const char c : data) {
        wire += c;
        if (uchar(c) == 255)
            wire += c;
    }
    return wire;
}

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out += char(v);
    return out;
}

// The answer to one request, with the option boxes at their design values (terminal type and
// echo checked, NAWS not).
QByteArray answerTo(uchar verb, uchar option)
{
    uchar answer = 0;
    switch (verb) {
    case 253: answer = (option == 24 || option == 32) ? 251 : 252; break;   // DO
    case 254: answer = 252; break;                                          // DONT
    case 251: answer = option == 1 ? 253 : 254; break;                      // WILL
    default: answer = 254; break;                                           // WONT
    }
    return bytes({255, answer, option});
}

} // namespace

class NetworkFaults : public QObject {
    Q_OBJECT
private slots:
    void init() { m_rig = std::make_unique<FaultRig>(); }
    void cleanup() { m_rig.reset(); }

    void resetInTheMiddleOfATransfer();
    void commandSplitAcrossTwoReads_data();
    void commandSplitAcrossTwoReads();
    void negotiationFlood();
    void bigStreamWithDoubledIacs();
    void connectNobodyAnswers_data();
    void connectNobodyAnswers();
    void closingTheLinkEndsAPendingConnect();

private:
    std::unique_ptr<FaultRig> m_rig;
};

void NetworkFaults::resetInTheMiddleOfATransfer()
{
    ScriptedHost host;
    QVERIFY(m_rig->openLink());
    QVERIFY(m_rig->openSession(host.port()));
    QVERIFY(host.waitForClient(5000));
    TerminalPty& terminal = m_rig->terminal;

    // Send until the terminal is well into the block, then abort with data still on its way.
    const QByteArray block = plainBytes(32 << 20, 7);
    const qsizetype chunk = 64 << 10;
    qsizetype sent = 0;
    while (sent < block.size() && terminal.receivedSize() < (1 << 20)) {
        QVERIFY(host.sendAll(block.mid(sent, chunk)));
        sent += chunk;
    }
    QVERIFY2(sent < block.size(), "the whole block went out before the terminal saw 1 MiB");
    host.resetClient();

    QVERIFY(spinUntil([&] { return terminal.received().endsWith(kReset); }, 20000));
    const QByteArray seen = terminal.take();
    const QByteArray data = seen.chopped(kReset.size());
    QVERIFY2(block.startsWith(data), "the terminal's data is not the start of the block");
    QVERIFY(data.size() >= (1 << 20) && data.size() < sent);
    qInfo("reset after %lld of %lld bytes sent; the terminal had %lld", qlonglong(sent), qlonglong(block.size()),
          qlonglong(data.size()));
    QCOMPARE(terminal.takeFor(300), QByteArray());   // no prompt after an error

    // Dropped: not connected, the session controls as they were, the error in the log.
    QVERIFY(!m_rig->form->telnetConnected());
    QCOMPARE(m_rig->form->ui()->TelStatus->text(), QStringLiteral("Not connected"));
    QCOMPARE(m_rig->form->statusLog().last(), QStringLiteral("Connection reset by peer"));
    QVERIFY(m_rig->sessionControls(true));

    m_rig->form->DisconnectIPClick();
    QCOMPARE(terminal.takeUntil(kPrompt), kClosed + kClearScreen + kPrompt);
    QCOMPARE(m_rig->form->statusLog().last(), QStringLiteral("Telnet session closed...\r"));
    QVERIFY(m_rig->sessionControls(false));
    QCOMPARE(m_rig->form->ui()->TelStatus->text(), QStringLiteral("Not connected"));
    // The editor is back: a line typed now is echoed and answered with the prompt.
    QVERIFY(terminal.type("x\r"));
    QCOMPARE(terminal.takeUntil(kPrompt), "x\r\n" + kPrompt);
}

void NetworkFaults::commandSplitAcrossTwoReads_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<bool>("naws");
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("DO TTYPE") << bytes({255, 253, 24}) << false << QByteArray() << bytes({255, 251, 24});
    QTest::newRow("SB TTYPE SEND IAC SE") << bytes({255, 250, 24, 1, 255, 240}) << false << QByteArray()
                                          << bytes({255, 250, 24, 0}) + "VT100" + bytes({255, 240});
    QTest::newRow("IAC IAC") << bytes({255, 255}) << false << bytes({255}) << QByteArray();
    QTest::newRow("DO NAWS, NAWS on") << bytes({255, 253, 31}) << true << QByteArray()
                                      << bytes({255, 251, 31, 255, 250, 31, 0, 80, 0, 24, 255, 240});
}

void NetworkFaults::commandSplitAcrossTwoReads()
{
    QFETCH(QByteArray, command);
    QFETCH(bool, naws);
    QFETCH(QByteArray, kept);
    QFETCH(QByteArray, reply);
    ScriptedHost host;
    QVERIFY(m_rig->openLink());
    m_rig->form->ui()->NAWSOpt->setChecked(naws);
    QVERIFY(m_rig->openSession(host.port()));
    QVERIFY(host.waitForClient(5000));
    TerminalPty& terminal = m_rig->terminal;

    // Data on both sides of the command, so a byte lost or duplicated at the cut shows.
    const QByteArray message = "<" + command + ">";
    const auto exchange = [&](qsizetype cut) {
        if (cut > 0) {
            // The first part reaches the gateway's socket and is read before the second is sent.
            if (!host.sendAll(message.left(cut)) || !host.delivered()
                || !spinUntil([&] { return unreadBytes(m_rig->socketFd()) == 0; }, 5000))
                return std::pair{QByteArray("first part not read"), QByteArray()};
        }
        if (!host.sendAll(message.mid(cut)) || !host.delivered())
            return std::pair{QByteArray("second part not sent"), QByteArray()};
        const QByteArray shown = terminal.takeUntil(">");
        host.waitForReceived(reply.size(), reply.isEmpty() ? 50 : 5000);
        spinFor(20);   // a reply sent twice would be here by now
        return std::pair{shown, host.take()};
    };

    const auto whole = exchange(0);
    QCOMPARE(whole.first, "<" + kept + ">");
    QCOMPARE(whole.second, reply);
    for (qsizetype cut = 1; cut < message.size(); ++cut) {
        const auto split = exchange(cut);
        QVERIFY2(split == whole, qPrintable(QStringLiteral("cut after byte %1: terminal %2, host %3")
                                                .arg(cut)
                                                .arg(QString::fromLatin1(split.first.toHex(' ')))
                                                .arg(QString::fromLatin1(split.second.toHex(' ')))));
    }
    QVERIFY(m_rig->form->telnetConnected());
}

void NetworkFaults::negotiationFlood()
{
    ScriptedHost host;
    QVERIFY(m_rig->openLink());
    QVERIFY(m_rig->openSession(host.port()));
    QVERIFY(host.waitForClient(5000));
    TerminalPty& terminal = m_rig->terminal;

    // 100 000 requests: every verb with every option, in turn, and a little data after every tenth.
    constexpr int kRequests = 100000;
    const uchar verbs[] = {253, 254, 251, 252};
    QByteArray burst, replies, data;
    for (int i = 0; i < kRequests; ++i) {
        const uchar verb = verbs[(i / 256) % 4];
        const uchar option = uchar(i % 256);
        burst += bytes({255, verb, option});
        replies += answerTo(verb, option);
        if (i % 10 == 9) {
            const QByteArray text = "[" + QByteArray::number(i) + "]";
            burst += text;
            data += text;
        }
    }

    // Settle first: the session's own start-up allocations are not what is measured.
    spinFor(200);
    const qint64 before = residentKiB();
    host.send(burst);
    QVERIFY(host.waitForReceived(int(replies.size()), 60000));
    QVERIFY(spinUntil([&] { return terminal.receivedSize() >= data.size(); }, 30000));
    spinFor(100);
    const qint64 after = residentKiB();
    qInfo("%d requests: VmRSS %lld KiB before, %lld KiB after", kRequests, before, after);

    const QByteArray answered = host.received();
    QCOMPARE(answered.size(), replies.size());
    if (answered != replies) {
        qsizetype at = 0;
        while (answered[at] == replies[at])
            ++at;
        QFAIL(qPrintable(QStringLiteral("reply %1 differs").arg(at / 3)));
    }
    QCOMPARE(terminal.take(), data);
    // Generous: the replies are about 300 KB; the gateway may not keep them, nor grow with them.
    QVERIFY2(after - before < 64 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(after - before)));
    QVERIFY(m_rig->form->telnetConnected());
}

void NetworkFaults::bigStreamWithDoubledIacs()
{
    ScriptedHost host;
    QVERIFY(m_rig->openLink());
    QVERIFY(m_rig->openSession(host.port()));
    QVERIFY(host.waitForClient(5000));
    TerminalPty& terminal = m_rig->terminal;

    constexpr qsizetype kSize = qsizetype(64) << 20;
    QByteArray data(kSize, Qt::Uninitialized);
    QRandomGenerator(64).fillRange(reinterpret_cast<quint32*>(data.data()), kSize / 4);
    const QByteArray expected = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    const QByteArray wire = iacDoubled(data);
    data = QByteArray();

    QElapsedTimer clock;
    clock.start();
    host.send(wire);
    QVERIFY2(spinUntil([&] { return terminal.receivedSize() >= kSize; }, 240000),
             qPrintable(QStringLiteral("%1 of %2 bytes arrived").arg(terminal.receivedSize()).arg(kSize)));
    qInfo("64 MiB (%lld bytes on the wire) reached the terminal in %lld ms", qlonglong(wire.size()),
          qlonglong(clock.elapsed()));
    spinFor(100);
    const QByteArray seen = terminal.take();
    QCOMPARE(seen.size(), kSize);
    QCOMPARE(QCryptographicHash::hash(seen, QCryptographicHash::Sha256).toHex(), expected.toHex());
    QVERIFY(m_rig->form->telnetConnected());
}

void NetworkFaults::connectNobodyAnswers_data()
{
    QTest::addColumn<bool>("nextAnswers");
    QTest::newRow("the next attempt connects") << true;
    QTest::newRow("the next attempt is refused") << false;
}

void NetworkFaults::connectNobodyAnswers()
{
    QFETCH(bool, nextAnswers);
    SilentAddress silent;
    if (!silent.make())
        QSKIP("this kernel answers connects beyond a full backlog");
    ScriptedHost host;
    QVERIFY(m_rig->openLink());
    TerminalPty& terminal = m_rig->terminal;
    TForm1& form = *m_rig->form;

    const QByteArray line = "open 127.0.0.1:" + QByteArray::number(silent.port());
    QVERIFY(terminal.type(line + "\r"));
    QCOMPARE(terminal.takeUntil(tryingText("127.0.0.1")), line + "\r\n" + tryingText("127.0.0.1"));
    const int logged = int(form.statusLog().size());
    // Connecting, and it stays so: no time-out of the gateway's own, nothing reported.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(form.ui()->TelStatus->text(), QStringLiteral("Trying to connect..."));
        QVERIFY(m_rig->waitCursor());
        QVERIFY(!form.telnetConnected());
        QCOMPARE(terminal.takeFor(500), QByteArray());
    }
    QCOMPARE(form.statusLog().size(), logged);

    const quint16 next = nextAnswers ? host.port() : unusedLoopbackPort();
    const QByteArray again = "open 127.0.0.1:" + QByteArray::number(next);
    QVERIFY(terminal.type(again + "\r"));
    if (nextAnswers) {
        QVERIFY(host.waitForClient(5000));
        QVERIFY(spinUntil([&] { return form.telnetConnected(); }, 5000));
        QCOMPARE(terminal.takeFor(200), again + "\r\n" + tryingText("127.0.0.1"));
    } else {
        QCOMPARE(terminal.takeUntil("\r\nConnection refused"),
                 again + "\r\n" + tryingText("127.0.0.1") + "\r\nConnection refused");
    }
    QVERIFY(!m_rig->waitCursor());

    // With room in the backlog, the first attempt's next SYN would get through if it were alive.
    silent.open();
    spinFor(3500);
    QVERIFY2(!silent.anyoneArrived(), "the cancelled attempt still connected");
    const QStringList added = form.statusLog().mid(logged);
    const QString outcome = nextAnswers ? QStringLiteral("Connected to 127.0.0.1") : QStringLiteral("Connection refused");
    QCOMPARE(added, (QStringList{"Trying to connect to 127.0.0.1...", outcome}));
    QCOMPARE(terminal.take(), QByteArray());
    QCOMPARE(form.telnetConnected(), nextAnswers);
}

// The operator closes the serial link while a connect is still pending: it ends there, and the
// terminal that opens the link next is at the prompt, not in a session nobody opened.
void NetworkFaults::closingTheLinkEndsAPendingConnect()
{
    SilentAddress silent;
    if (!silent.make())
        QSKIP("this kernel answers connects beyond a full backlog");
    QVERIFY(m_rig->openLink());
    TerminalPty& terminal = m_rig->terminal;
    TForm1& form = *m_rig->form;
    QVERIFY(terminal.type("open 127.0.0.1:" + QByteArray::number(silent.port()) + "\r"));
    QVERIFY(terminal.takeUntil(tryingText("127.0.0.1")).endsWith(tryingText("127.0.0.1")));

    form.DisconnectSerialClick();
    QCOMPARE(terminal.takeUntil(kSerialClosed), kSerialClosed);
    QCOMPARE(form.ui()->TelStatus->text(), QStringLiteral("Not connected"));
    QVERIFY(!m_rig->waitCursor());
    // With room in the backlog, the attempt's next SYN would get through if it were alive.
    silent.open();
    spinFor(3500);
    QVERIFY2(!silent.anyoneArrived(), "the attempt went on behind the closed link");
    QVERIFY(!form.telnetConnected());

    form.ConnectSerialClick();
    QVERIFY(terminal.takeUntil("TELNET >").endsWith("TELNET >"));
    QVERIFY(terminal.type("x\r"));
    QCOMPARE(terminal.takeUntil(kPrompt), "x\r\n" + kPrompt);
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    NetworkFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_network.moc"
