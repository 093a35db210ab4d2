// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// Hidden mode driven through TForm1, headless: the second keyboard with keys delivered through the
// window system's path (window, focus widget, parents), the hide toggle and its posted command, the
// taskbar menu's entries by position, the stored hidden state, and the system commands. The serial
// line is a real pseudo-terminal and the telnet host a scripted server on 127.0.0.1.
#include "GatewayFixture.h"
#include "GatewayTexts.h"
#include "HelpWindow.h"
#include "HiddenMode.h"
#include "ScriptedHost.h"
#include "TaskbarStandIn.h"
#include "TerminalPty.h"

#include <QLineEdit>
#include <QMenu>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// A window with a line edit in it, keeping count of the arrow presses its line edit leaves to it.
class KeyCatcher : public QWidget {
public:
    KeyCatcher() : edit(new QLineEdit(this))
    {
        setFocusPolicy(Qt::StrongFocus);
        new QVBoxLayout(this);
        layout()->addWidget(edit);
    }
    QLineEdit* edit;
    int upPresses = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Up)
            ++upPresses;
        QWidget::keyPressEvent(event);
    }
};

// Counts the system commands that reach it after the hook has seen them.
class CommandProbe : public QObject {
public:
    int received = 0;
    bool event(QEvent* event) override
    {
        if (event->type() == SysCommandEvent::eventType())
            ++received;
        return QObject::event(event);
    }
};

void click(QWidget* window, int key, Qt::KeyboardModifiers modifiers, const QString& text)
{
    QTest::sendKeyEvent(QTest::Click, window->windowHandle(), Qt::Key(key), text, modifiers);
}

} // namespace

class HiddenModeTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void secondKeyboard_data();
    void secondKeyboard();
    void typedOpenLineStartsASession();
    void keyTakenOnceAndStillDelivered();
    void menuFollowsHideAndSerialLink();
    void minimizedApplicationAndHiding();
    void storedHiddenStateSurvivesARestart();
    void systemCommands_data();
    void systemCommands();

private:
    void start(QMap<QString, QString> settings = {});
    void openLink();
    void openSession();
    void hide();
    QAction* entry(int position) const { return m_form->hiddenMode()->systemMenu()->actions().at(position); }
    QWidget* taskbarWindow() const { return m_form->hiddenMode()->taskbarWindow(); }
    // What reached the host: the terminal types a marker after the keys, so everything the keys
    // sent is in by the time the marker arrives.
    QByteArray hostReceivedUpToMarker(int expected);

    std::unique_ptr<TerminalPty> m_pty;
    std::unique_ptr<ScriptedHost> m_host;
    std::unique_ptr<TForm1> m_form;
};

void HiddenModeTest::init()
{
    m_pty = std::make_unique<TerminalPty>();
    m_host = std::make_unique<ScriptedHost>();
}

void HiddenModeTest::cleanup()
{
    m_form.reset();
    m_host.reset();
    m_pty.reset();
}

void HiddenModeTest::start(QMap<QString, QString> settings)
{
    settings.insert(QStringLiteral("ComPort"), QStringLiteral("1"));
    settings.insert(QStringLiteral("ComDevice2"), m_pty->slavePath());
    writeStoredSettings(settings);
    m_form = startGateway();
}

void HiddenModeTest::openLink()
{
    m_form->ConnectSerialClick();
    QVERIFY(m_pty->takeUntil("TELNET >").endsWith("TELNET >"));
}

void HiddenModeTest::openSession()
{
    m_form->ui()->IPaddr->setEditText(QStringLiteral("127.0.0.1"));
    m_form->ui()->Port->setText(QString::number(m_host->port()));
    m_form->ConnectIPClick();
    QVERIFY(m_host->waitForClient(5000));
    QTRY_VERIFY_WITH_TIMEOUT(m_form->telnetConnected(), 5000);
}

void HiddenModeTest::hide()
{
    m_form->HideWinClick();
    QTRY_VERIFY_WITH_TIMEOUT(m_form->hidden(), 5000);
}

QByteArray HiddenModeTest::hostReceivedUpToMarker(int expected)
{
    m_pty->type("#");
    // The gateway reads the terminal from the event loop, so the loop runs while the test waits.
    QDeadlineTimer deadline(5000);
    while (m_host->received().size() <= expected && !deadline.hasExpired())
        QTest::qWait(10);
    return m_host->received();
}

void HiddenModeTest::secondKeyboard_data()
{
    QTest::addColumn<bool>("keyBoard");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<bool>("session");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("sent");   // to the host with a session, into the command line without

    const int none = Qt::NoModifier;
    QTest::newRow("session: a") << true << true << true << int(Qt::Key_A) << none << "a" << QByteArray("a");
    QTest::newRow("session: Enter") << true << true << true << int(Qt::Key_Return) << none << "\r" << QByteArray("\r");
    QTest::newRow("session: Backspace") << true << true << true << int(Qt::Key_Backspace) << none << "\b" << QByteArray("\b");
    QTest::newRow("session: Tab") << true << true << true << int(Qt::Key_Tab) << none << "\t" << QByteArray("\t");
    QTest::newRow("session: Escape") << true << true << true << int(Qt::Key_Escape) << none << "\x1b" << QByteArray("\x1b");
    QTest::newRow("session: Ctrl+C") << true << true << true << int(Qt::Key_C) << int(Qt::ControlModifier) << "\x03"
                                     << QByteArray("\x03");
    QTest::newRow("session: 255 doubled") << true << true << true << int(Qt::Key_ydiaeresis) << none
                                          << QString(QChar(0xff)) << QByteArray("\xff\xff");
    QTest::newRow("session: left") << true << true << true << int(Qt::Key_Left) << none << "" << QByteArray("\033OD");
    QTest::newRow("session: up") << true << true << true << int(Qt::Key_Up) << none << "" << QByteArray("\033OA");
    QTest::newRow("session: right") << true << true << true << int(Qt::Key_Right) << none << "" << QByteArray("\033OC");
    QTest::newRow("session: down") << true << true << true << int(Qt::Key_Down) << none << "" << QByteArray("\033OB");
    QTest::newRow("session: Delete") << true << true << true << int(Qt::Key_Delete) << none << "\x7f" << QByteArray();
    QTest::newRow("session: Home") << true << true << true << int(Qt::Key_Home) << none << "" << QByteArray();
    QTest::newRow("session: F1") << true << true << true << int(Qt::Key_F1) << none << "" << QByteArray();
    QTest::newRow("session, keyboard off: a") << false << true << true << int(Qt::Key_A) << none << "a" << QByteArray();
    QTest::newRow("session, shown: a") << true << false << true << int(Qt::Key_A) << none << "a" << QByteArray();
    QTest::newRow("session, shown: up") << true << false << true << int(Qt::Key_Up) << none << "" << QByteArray();
    QTest::newRow("no session: a") << true << true << false << int(Qt::Key_A) << none << "a" << QByteArray("a");
    QTest::newRow("no session: up") << true << true << false << int(Qt::Key_Up) << none << "" << QByteArray();
    QTest::newRow("no session, keyboard off: a") << false << true << false << int(Qt::Key_A) << none << "a" << QByteArray();
    QTest::newRow("no session, shown: a") << true << false << false << int(Qt::Key_A) << none << "a" << QByteArray();
}

void HiddenModeTest::secondKeyboard()
{
    QFETCH(bool, keyBoard);
    QFETCH(bool, hidden);
    QFETCH(bool, session);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(QByteArray, sent);

    start({{"KeyBoard", keyBoard ? "1" : "0"}});
    openLink();
    if (session)
        openSession();
    if (hidden)
        hide();
    QWidget* window = hidden ? taskbarWindow() : m_form.get();
    QVERIFY(window && window->isVisible());
    click(window, key, Qt::KeyboardModifiers(modifiers), text);

    if (session)
        QCOMPARE(hostReceivedUpToMarker(int(sent.size())), sent + "#");
    else
        QCOMPARE(m_form->commandLine(), sent);
}

void HiddenModeTest::typedOpenLineStartsASession()
{
    start({{"KeyBoard", "1"}});
    openLink();
    hide();
    const QByteArray line = "open 127.0.0.1:" + QByteArray::number(m_host->port());
    for (char c : line)
        click(taskbarWindow(), QTest::asciiToKey(c), Qt::NoModifier, QString(QLatin1Char(c)));
    click(taskbarWindow(), Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    // Echoed and answered on the terminal exactly as if the terminal had typed it.
    QCOMPARE(m_pty->takeUntil("...\r\n"), line + "\r\n" + tryingText("127.0.0.1"));
    QVERIFY(m_host->waitForClient(5000));
    QTRY_VERIFY_WITH_TIMEOUT(m_form->telnetConnected(), 5000);
    click(taskbarWindow(), Qt::Key_Up, Qt::NoModifier, QString());
    QCOMPARE(hostReceivedUpToMarker(3), QByteArray("\033OA#"));
}

// A press travels from the window to the focus widget and on to the parents that leave it alone; it
// is one press all the same, and the widgets still get it.
void HiddenModeTest::keyTakenOnceAndStillDelivered()
{
    start({{"KeyBoard", "1"}});
    openLink();
    openSession();
    hide();
    KeyCatcher other;
    other.show();
    other.edit->setFocus();
    click(&other, Qt::Key_Up, Qt::NoModifier, QString());
    click(&other, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCOMPARE(other.upPresses, 1);   // the line edit left the arrow to its parent
    QCOMPARE(other.edit->text(), QStringLiteral("a"));
    // The next press goes to the parent first: a press of its own, not the last one travelling on.
    other.setFocus();
    click(&other, Qt::Key_B, Qt::NoModifier, QStringLiteral("b"));
    QCOMPARE(hostReceivedUpToMarker(5), QByteArray("\033OAab#"));
}

void HiddenModeTest::menuFollowsHideAndSerialLink()
{
    start();
    QMenu* menu = m_form->hiddenMode()->systemMenu();
    QVERIFY(menu);
    const QList<QAction*> actions = menu->actions();
    QCOMPARE(actions.size(), 9);
    const QStringList texts{"&Restore", "Mi&nimize", "", "&Close", "", "Hide window", "Serial connect", "Help", "About"};
    const QList<int> commands{TaskbarStandIn::kScRestore, TaskbarStandIn::kScMinimize, 0, TaskbarStandIn::kScClose, 0,
                              1026, 1028, 1027, 1025};
    for (int i = 0; i < actions.size(); ++i) {
        QCOMPARE(actions[i]->text(), texts[i]);
        QCOMPARE(actions[i]->isSeparator(), i == 2 || i == 4);
        if (!actions[i]->isSeparator())
            QCOMPARE(actions[i]->data().toInt(), commands[i]);
        QVERIFY(!actions[i]->isChecked());
    }
    QVERIFY(entry(5)->isEnabled() && entry(6)->isEnabled());
    QVERIFY(!taskbarWindow()->isVisible());

    // The button only posts the command: nothing hides before the loop runs.
    m_form->ui()->HideWin->click();
    QVERIFY(!m_form->hidden());
    QVERIFY(m_form->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(m_form->hidden(), 5000);
    QVERIFY(!m_form->isVisible());
    QVERIFY(taskbarWindow()->isVisible());
    QCOMPARE(taskbarWindow()->windowTitle(), QStringLiteral("Kolvane v1.0"));
    QVERIFY(entry(5)->isChecked());

    entry(5)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->hidden(), 5000);
    QVERIFY(m_form->isVisible());
    QVERIFY(!taskbarWindow()->isVisible());
    QVERIFY(!entry(5)->isChecked());
    QCOMPARE(entry(5)->text(), QStringLiteral("Hide window"));

    // "Serial connect" from the menu opens the link and greys itself; closing enables it again.
    entry(6)->trigger();
    QVERIFY(m_pty->takeUntil("TELNET >", 5000).endsWith("TELNET >"));
    QVERIFY(!entry(6)->isEnabled());
    QCOMPARE(entry(6)->text(), QStringLiteral("Serial connect"));
    m_form->DisconnectSerialClick();
    QVERIFY(entry(6)->isEnabled());

    // A failed open leaves it as it was.
    TCommPortDriver other;
    other.ComPort = TCommPortDriver::pnCOM2;
    other.setComDevice(1, m_pty->slavePath());
    QVERIFY(other.OpenPort());
    m_form->ConnectSerialClick();
    QCOMPARE(m_form->statusLog().last(), QStringLiteral("Serial connection to COM2 failed."));
    QVERIFY(entry(6)->isEnabled());
}

void HiddenModeTest::minimizedApplicationAndHiding()
{
    start();
    m_form->showMinimized();
    QVERIFY(m_form->isMinimized());
    hide();   // restored first, then hidden
    QVERIFY(!m_form->isMinimized());
    QVERIFY(!m_form->isVisible());
    entry(5)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->hidden(), 5000);
    QVERIFY(m_form->isVisible());
    QVERIFY(!m_form->isMinimized());

    // Minimized while hidden: shown again, the application stays minimized.
    hide();
    entry(1)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(taskbarWindow()->isMinimized(), 5000);
    entry(5)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->hidden(), 5000);
    QVERIFY(m_form->isMinimized());
    QVERIFY(!taskbarWindow()->isVisible());
}

void HiddenModeTest::storedHiddenStateSurvivesARestart()
{
    start({{"HideWindow", "1"}});
    QVERIFY(m_form->isVisible());   // shown first, as at every start
    QVERIFY(!m_form->hidden());
    QTRY_VERIFY_WITH_TIMEOUT(m_form->hidden(), 5000);
    QVERIFY(!m_form->isVisible());
    QVERIFY(entry(5)->isChecked());

    // Close from the taskbar menu while hidden: the orderly shut-down keeps the hidden state.
    m_form->ui()->Port->setText(QStringLiteral("2424"));
    entry(3)->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(storedValue("Port"), QStringLiteral("2424"), 5000);
    QCOMPARE(storedValue("HideWindow"), QStringLiteral("1"));
    QVERIFY(!taskbarWindow());

    m_form.reset();
    m_form = startGateway();
    QTRY_VERIFY_WITH_TIMEOUT(m_form->hidden(), 5000);
    entry(5)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(m_form->isVisible(), 5000);
    QVERIFY(m_form->close());
    QCOMPARE(storedValue("HideWindow"), QStringLiteral("0"));
}

void HiddenModeTest::systemCommands_data()
{
    QTest::addColumn<bool>("hidden");
    QTest::newRow("shown") << false;
    QTest::newRow("hidden") << true;
}

void HiddenModeTest::systemCommands()
{
    QFETCH(bool, hidden);
    start();
    if (hidden)
        hide();

    entry(8)->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(m_form->statusLog().last(), QStringLiteral("Kolvane v1.0"), 5000);
    entry(7)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(m_form->helpWindow()->isShown(), 5000);

    // The hook acts on a command wherever it goes, and the receiver still gets it; a number that is
    // none of the four does nothing.
    CommandProbe probe;
    const int logLines = int(m_form->statusLog().size());
    QCoreApplication::postEvent(&probe, new SysCommandEvent(1029));
    QCoreApplication::postEvent(&probe, new SysCommandEvent(HiddenMode::kCmdAbout));
    QTRY_COMPARE_WITH_TIMEOUT(probe.received, 2, 5000);
    QCOMPARE(m_form->statusLog().size(), logLines + 1);
    QCOMPARE(m_form->statusLog().last(), QStringLiteral("Kolvane v1.0"));
    QCOMPARE(m_form->hidden(), hidden);
    QCOMPARE(m_form->isVisible(), !hidden);
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    HiddenModeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hiddenmode.moc"
