// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Modal boxes on a real X server (an Xvfb the test starts): while a box that a serial handler asked
// for is open and nobody clicks, the terminal is read on. Skips when Xvfb is missing.
#include "GatewayFixture.h"
#include "GatewayTexts.h"
#include "TerminalPty.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

namespace {

QString g_skipReason;   // set when no X server could be started

// An X server of the test's own, for as long as the test runs.
class PrivateDisplay {
public:
    ~PrivateDisplay()
    {
        m_server.terminate();
        if (!m_server.waitForFinished(3000))
            m_server.kill();
        m_server.waitForFinished(1000);
    }

    // Empty on success; otherwise why there is no display.
    QString start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            return QStringLiteral("Xvfb is not installed (xvfb)");
        // -displayfd: the server picks a free display and writes its number once it accepts clients.
        m_server.start(QStringLiteral("sh"), {"-c", "exec Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null"});
        if (!m_server.waitForReadyRead(10000))
            return QStringLiteral("Xvfb did not start");
        qputenv("DISPLAY", ":" + m_server.readLine().trimmed());
        return {};
    }

private:
    QProcess m_server;
};

// Runs `whileOpen` once the first modal box is shown, then closes the box; bounded.
void onNextModalBox(std::function<void(QMessageBox*)> whileOpen)
{
    auto* poll = new QTimer;
    auto started = std::make_shared<QDeadlineTimer>(10000);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, whileOpen, started] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if ((box && box->isVisible()) || started->hasExpired()) {
            poll->stop();
            poll->deleteLater();
            if (box) {
                whileOpen(box);
                box->done(QMessageBox::Ok);
            }
        }
    });
    poll->start(20);
}

} // namespace

class BoxesTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        if (!g_skipReason.isEmpty())
            QSKIP(qPrintable(g_skipReason));
    }
    void cleanup() { m_form.reset(); }

    void terminalIsReadWhileARefusalBoxIsOpen_data();
    void terminalIsReadWhileARefusalBoxIsOpen();

private:
    std::unique_ptr<TForm1> m_form;
};

void BoxesTest::terminalIsReadWhileARefusalBoxIsOpen_data()
{
    QTest::addColumn<bool>("windowShown");
    QTest::newRow("window shown") << true;
    QTest::newRow("window hidden") << false;   // nobody may be there to click
}

// "open 127.0.0.1:" names no port: the refusal box opens, and the terminal has its text and the
// prompt. While the box is up, the next line typed is echoed and answered with the prompt.
void BoxesTest::terminalIsReadWhileARefusalBoxIsOpen()
{
    QFETCH(bool, windowShown);
    TerminalPty terminal;
    writeStoredSettings({{"ComPort", "1"}, {"ComDevice2", terminal.slavePath()}});
    m_form = startGateway();
    QVERIFY(!TForm1::isHeadless());
    if (windowShown)
        QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    else
        m_form->hide();
    m_form->ConnectSerialClick();
    QVERIFY(terminal.takeUntil("TELNET >").endsWith("TELNET >"));

    QString boxText;
    QByteArray seen;
    onNextModalBox([&](QMessageBox* box) {
        boxText = box->text();
        terminal.type("abc\r");
        seen = terminal.takeUntil("abc\r\n" + kPrompt, 3000);
    });
    terminal.type("open 127.0.0.1:\r");
    QTRY_COMPARE_WITH_TIMEOUT(boxText, QStringLiteral("No Port Specified"), 10000);
    QCOMPARE(seen, "open 127.0.0.1:\r\n" + tryingText("127.0.0.1") + "\r\nNo Port Specified" + kPrompt + "abc\r\n" + kPrompt);
    QCOMPARE(m_form->commandLine(), QByteArray());
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    PrivateDisplay display;
    g_skipReason = display.start();
    if (g_skipReason.isEmpty())
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    BoxesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_boxes.moc"
