// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The terminal's character set end to end: the terminal on a real pseudo-terminal, the host a
// scripted telnet server on 127.0.0.1, the gateway with TerminalCharset stored. What the terminal
// and the host get, and that the gateway's own texts and the negotiation are never converted.
#include "GatewayFixture.h"
#include "GatewayTexts.h"
#include "ScriptedHost.h"
#include "TerminalPty.h"

#include <QtTest>

class CharsetGatewayTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void greetingUnchanged_data();
    void greetingUnchanged();
    void latin1BothWays();
    void sessionTextsArePlain();

private:
    QByteArray openLink(const QString& charset);
    void openSession();

    std::unique_ptr<TerminalPty> m_pty;
    std::unique_ptr<ScriptedHost> m_host;
    std::unique_ptr<TForm1> m_form;
};

void CharsetGatewayTest::init()
{
    m_pty = std::make_unique<TerminalPty>();
    m_host = std::make_unique<ScriptedHost>();
}

void CharsetGatewayTest::cleanup()
{
    m_form.reset();
    m_host.reset();
    m_pty.reset();
}

// The link open on the pty with the set stored; returns the greeting as the terminal got it.
QByteArray CharsetGatewayTest::openLink(const QString& charset)
{
    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", m_pty->slavePath()}, {"TerminalCharset", charset},
                         {"Welcome Msg", QString::fromUtf8("Caf\xc3\xa9 \xe2\x94\x80 gateway")}});
    m_form = startGateway();
    m_form->ConnectSerialClick();
    return m_pty->takeUntil("TELNET >");
}

void CharsetGatewayTest::openSession()
{
    const QByteArray line = "open 127.0.0.1:" + QByteArray::number(m_host->port());
    m_pty->type(line + "\r");
    QCOMPARE(m_pty->takeUntil(tryingText("127.0.0.1")), line + "\r\n" + tryingText("127.0.0.1"));
    QVERIFY(m_host->waitForClient(5000));
    QTRY_VERIFY_WITH_TIMEOUT(m_form->telnetConnected(), 5000);
}

void CharsetGatewayTest::greetingUnchanged_data()
{
    QTest::addColumn<QString>("charset");
    QTest::newRow("VT100") << "VT100";
    QTest::newRow("ISO-8859-1") << "ISO-8859-1";
}

// The greeting (a welcome text with characters beyond ASCII) is the gateway's own: the same bytes
// with a set chosen as without.
void CharsetGatewayTest::greetingUnchanged()
{
    QFETCH(QString, charset);
    const QByteArray plain = openLink(QString());
    QVERIFY(plain.endsWith("TELNET >"));
    cleanup();
    init();
    const QByteArray converted = openLink(charset);
    QCOMPARE(converted, plain);
}

// UTF-8 from the host reaches an ISO-8859-1 terminal as single bytes, a character split over two
// sends whole, an emoji as one '?'; the terminal's 8-bit keys reach the host as UTF-8, converted
// before a 255 would be doubled; negotiation is answered as always.
void CharsetGatewayTest::latin1BothWays()
{
    QVERIFY(openLink(QStringLiteral("ISO-8859-1")).endsWith("TELNET >"));
    openSession();

    m_host->sendAll("caf\xc3");
    QVERIFY(m_host->delivered());
    m_host->sendAll(QByteArray("\xa9 \xf0\x9f\x98\x80!\r\n\xff\xfd\x18", 12));   // ... IAC DO TTYPE
    QCOMPARE(m_pty->takeUntil("!\r\n"), QByteArray("caf\xe9 ?!\r\n"));
    QVERIFY(m_host->waitForReceived(3, 5000));
    QCOMPARE(m_host->take(), QByteArray("\xff\xfb\x18"));   // IAC WILL TTYPE, not converted

    m_pty->type("\xe9t\xe9 \xff\r");   // ÿ is 255 on the terminal, U+00FF to the host
    QVERIFY(m_host->waitForReceived(9, 5000));
    QCOMPARE(m_host->take(), QByteArray("\xc3\xa9t\xc3\xa9 \xc3\xbf\r"));
}

// A box character the host leaves open ends before the gateway's own closing text: the terminal
// reads "Telnet session closed..." in plain ASCII.
void CharsetGatewayTest::sessionTextsArePlain()
{
    QVERIFY(openLink(QStringLiteral("VT100")).endsWith("TELNET >"));
    openSession();
    m_host->sendAll("\xe2\x94\x8c\xe2\x94\x80");
    QVERIFY(m_host->delivered());
    QCOMPARE(m_pty->takeUntil("lq"), QByteArray("\x1b(0lq"));
    m_host->closeClient();
    const QByteArray rest = m_pty->takeUntil(kPrompt, 5000);
    QVERIFY2(rest.startsWith("\x1b(B" + kClosed), rest.constData());
    QVERIFY(rest.endsWith(kPrompt));
}

QTEST_MAIN(CharsetGatewayTest)
#include "tst_charsetgateway.moc"
