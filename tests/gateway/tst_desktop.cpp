// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The window on a real X server (Xvfb, started by the test): the hints its title bar is drawn from,
// the Help window's icon and, with a window manager (openbox), what it shows as a message box's
// title and the window's menu reached by a right-click through the X server while the window is
// shown. Skips when Xvfb is missing, and the window manager's tests when openbox or xdotool is.
#include "GatewayFixture.h"

#include "HelpWindow.h"
#include "HiddenMode.h"
#include "Product.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

QString g_skipReason;      // set when no X server could be started
QString g_noWindowManager; // set when it has no window manager

// Runs a command to its end, at most a few seconds; its standard output, trimmed.
QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(1000);
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The title the window manager shows: the EWMH name, read from the X server.
QString titleOf(WId window)
{
    const QString line = run(QStringLiteral("xprop"), {"-id", QString::number(window), "-notype", "_NET_WM_NAME"});
    // _NET_WM_NAME = "text"
    const qsizetype quote = line.indexOf(QLatin1Char('"'));
    return quote < 0 ? QStringLiteral("(no title: %1)").arg(line) : line.mid(quote + 1).chopped(1);
}

// An X server and a window manager of the test's own, for as long as the test runs.
class PrivateDesktop {
public:
    ~PrivateDesktop()
    {
        for (QProcess* process : {&m_windowManager, &m_server}) {
            process->terminate();
            if (!process->waitForFinished(3000))
                process->kill();
            process->waitForFinished(1000);
        }
    }

    // Empty on success; otherwise why there is no X server.
    QString start()
    {
        for (const char* tool : {"Xvfb", "xprop"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
        // -displayfd: the server picks a free display and writes its number once it accepts clients.
        m_server.setProcessChannelMode(QProcess::SeparateChannels);
        m_server.start(QStringLiteral("sh"), {"-c", "exec Xvfb -displayfd 1 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 2>/dev/null"});
        if (!m_server.waitForReadyRead(10000))
            return QStringLiteral("Xvfb did not start");
        const QByteArray display = ":" + m_server.readLine().trimmed();
        qputenv("DISPLAY", display);
        return {};
    }

    // Empty on success; otherwise why there is no window manager on the server.
    QString startWindowManager()
    {
        for (const char* tool : {"openbox", "xdotool"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
        m_windowManager.start(QStringLiteral("openbox"), {"--sm-disable"});
        if (!m_windowManager.waitForStarted(5000))
            return QStringLiteral("openbox did not start");
        QDeadlineTimer deadline(10000);
        while (!run(QStringLiteral("xprop"), {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains(QLatin1String("window id"))) {
            if (deadline.hasExpired())
                return QStringLiteral("openbox did not take the screen");
            QThread::msleep(50);
        }
        return {};
    }

private:
    QProcess m_server;
    QProcess m_windowManager;
};

// Runs `check` on the first modal box that opens, then closes the box; a box that never comes, or a
// check that hangs, ends after a bounded time.
void onNextModalBox(std::function<void(QMessageBox*)> check)
{
    auto* poll = new QTimer;
    auto started = std::make_shared<QDeadlineTimer>(10000);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, check, started] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && box->isVisible() && box->windowHandle() && box->windowHandle()->isExposed()) {
            poll->deleteLater();
            poll->stop();
            check(box);
            box->done(QMessageBox::Ok);
        } else if (started->hasExpired()) {
            poll->deleteLater();
            poll->stop();
        }
    });
    poll->start(20);
}

} // namespace

class DesktopTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        if (!g_skipReason.isEmpty())
            QSKIP(qPrintable(g_skipReason));
        writeStoredSettings({});
    }
    void cleanup() { m_form.reset(); }

    void messageBoxTitleIsItsCaption_data();
    void messageBoxTitleIsItsCaption();
    void aboutFromTheShownWindowsMenu();
    void titleBarHasNoMaximize();
    void helpWindowHasTheProgramIcon();

private:
    std::unique_ptr<TForm1> m_form;
};

void DesktopTest::messageBoxTitleIsItsCaption_data()
{
    QTest::addColumn<QString>("caption");
    QTest::newRow("socket refusal") << QStringLiteral("WINSOCK ERROR");
    QTest::newRow("program caption") << QString::fromLatin1(product::kCaption.data(), qsizetype(product::kCaption.size()));
}

void DesktopTest::messageBoxTitleIsItsCaption()
{
    QFETCH(QString, caption);
    if (!g_noWindowManager.isEmpty())
        QSKIP(qPrintable(g_noWindowManager));
    m_form = startGateway();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QVERIFY(!TForm1::isHeadless());
    QString shown;
    onNextModalBox([&shown](QMessageBox* box) { shown = titleOf(box->winId()); });
    m_form->showModal(caption, QStringLiteral("Host not found"), QMessageBox::Warning);
    QCOMPARE(shown, caption);
    QCOMPARE(titleOf(m_form->winId()), QStringLiteral("Kolvane v1.0"));
}

// With the window shown, a right-click on it (through the X server, as the operator's mouse does)
// opens the window's menu, and its About entry shows the box "Kolvane v1.0", titled by its caption
// alone.
void DesktopTest::aboutFromTheShownWindowsMenu()
{
    if (!g_noWindowManager.isEmpty())
        QSKIP(qPrintable(g_noWindowManager));
    m_form = startGateway();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QMenu* menu = m_form->hiddenMode()->systemMenu();
    QVERIFY(menu);

    // A spot on the "Serial link" page that no control covers.
    const QPoint spot = m_form->ui()->TabSheet1->mapTo(m_form.get(), QPoint(300, 5));
    run(QStringLiteral("xdotool"), {"mousemove", "--window", QString::number(m_form->winId()), QString::number(spot.x()),
                                    QString::number(spot.y()), "click", "3"});
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 5000);
    QVERIFY(QTest::qWaitForWindowExposed(menu));

    QString aboutText, aboutTitle, aboutCaption;
    onNextModalBox([&](QMessageBox* box) {
        aboutText = box->text();
        aboutCaption = box->windowTitle();
        aboutTitle = titleOf(box->winId());
    });
    const QAction* about = menu->actions().at(8);
    QCOMPARE(about->text(), QStringLiteral("About"));
    const QPoint entry = menu->actionGeometry(const_cast<QAction*>(about)).center();
    run(QStringLiteral("xdotool"), {"mousemove", "--window", QString::number(menu->winId()), QString::number(entry.x()),
                                    QString::number(entry.y()), "click", "1"});
    QTRY_COMPARE_WITH_TIMEOUT(aboutText, QStringLiteral("Kolvane v1.0"), 10000);
    QCOMPARE(aboutTitle, aboutCaption);
    QVERIFY(m_form->isVisible());
}

// The Motif hints that every X window manager reads for a window's buttons and what it may do: the
// fixed-size window offers neither a maximize button nor the maximize function.
void DesktopTest::titleBarHasNoMaximize()
{
    m_form = startGateway();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    // _MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = flags, functions, decorations, input mode, status
    const QString line = run(QStringLiteral("xprop"), {"-id", QString::number(m_form->winId()), "_MOTIF_WM_HINTS"});
    const QStringList fields = line.section(QLatin1Char('='), 1).split(QLatin1Char(','));
    QVERIFY2(fields.size() == 5, qPrintable(line));
    bool ok = false;
    const uint flags = fields[0].trimmed().toUInt(&ok, 16);
    const uint functions = fields[1].trimmed().toUInt(&ok, 16);
    const uint decorations = fields[2].trimmed().toUInt(&ok, 16);
    constexpr uint kFunctionsGiven = 0x1, kDecorationsGiven = 0x2;
    constexpr uint kFunctionMaximize = 0x10, kFunctionClose = 0x20, kDecorationMaximize = 0x40, kDecorationTitle = 0x8;
    QVERIFY2((flags & kFunctionsGiven) && (flags & kDecorationsGiven), qPrintable(line));
    QVERIFY2(!(functions & kFunctionMaximize) && (functions & kFunctionClose), qPrintable(line));
    QVERIFY2(!(decorations & kDecorationMaximize) && (decorations & kDecorationTitle), qPrintable(line));
}

// The Help window is a window of its own; the task bar and its title bar show the program's icon,
// the main window's, not the window system's generic one.
void DesktopTest::helpWindowHasTheProgramIcon()
{
    m_form = startGateway();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_form->helpWindow()->showContents();
    QWidget* help = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == QLatin1String("HelpBrowser"))
            help = window;
    QVERIFY(help);
    QVERIFY(QTest::qWaitForWindowExposed(help));
    const auto iconOf = [](const QWidget* window) {
        return run(QStringLiteral("xprop"), {"-id", QString::number(window->winId()), "_NET_WM_ICON"});
    };
    const QString mainIcon = iconOf(m_form.get());
    QVERIFY2(mainIcon.contains(QLatin1String("Icon (16 x 16)")), qPrintable(mainIcon.left(200)));
    QCOMPARE(iconOf(help), mainIcon);
    m_form->helpWindow()->quit();
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    PrivateDesktop desktop;
    g_skipReason = desktop.start();
    if (g_skipReason.isEmpty()) {
        g_noWindowManager = desktop.startWindowManager();
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    // As the program will start: the application's name only, no display name that the window
    // system would add to every title.
    QApplication::setApplicationName(QStringLiteral("kolvane"));
    QApplication::setQuitOnLastWindowClosed(false);
    DesktopTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktop.moc"
