// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The window on a real X server with a window manager (Xvfb and openbox, started by the test):
// what the window manager shows as a message box's title, and the window's menu reached by a
// right-click through the X server while the window is shown. Skips when Xvfb or openbox is missing.
#include "GatewayFixture.h"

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

QString g_skipReason;   // set when no X server with a window manager could be started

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

    // Empty on success; otherwise why there is no desktop.
    QString start()
    {
        for (const char* tool : {"Xvfb", "openbox", "xprop", "xdotool"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
        // -displayfd: the server picks a free display and writes its number once it accepts clients.
        m_server.setProcessChannelMode(QProcess::SeparateChannels);
        m_server.start(QStringLiteral("sh"), {"-c", "exec Xvfb -displayfd 1 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 2>/dev/null"});
        if (!m_server.waitForReadyRead(10000))
            return QStringLiteral("Xvfb did not start");
        const QByteArray display = ":" + m_server.readLine().trimmed();
        qputenv("DISPLAY", display);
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

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    PrivateDesktop desktop;
    g_skipReason = desktop.start();
    if (g_skipReason.isEmpty())
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    // As the program will start: the application's name only, no display name that the window
    // system would add to every title.
    QApplication::setApplicationName(QStringLiteral("kolvane"));
    QApplication::setQuitOnLastWindowClosed(false);
    DesktopTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktop.moc"
