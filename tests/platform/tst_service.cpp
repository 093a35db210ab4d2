// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// What the gateway tells its service manager: the status line's texts, and the notify messages as
// they arrive on a datagram socket the test binds, as systemd's would.
#include "ServiceNotify.h"
#include "ServiceStatus.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A notify socket: what systemd binds and names in NOTIFY_SOCKET for a Type=notify service.
class NotifySocket {
public:
    explicit NotifySocket(const QString& path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::strncpy(address.sun_path, name.constData(), sizeof address.sun_path - 1);
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    bool valid() const { return m_fd >= 0; }

    // Every datagram that has arrived, one per element.
    QByteArrayList take()
    {
        QByteArrayList messages;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(m_fd, buffer, sizeof buffer, 0)) >= 0;)
            messages << QByteArray(buffer, n);
        return messages;
    }

private:
    int m_fd = -1;
};

} // namespace

class TestService : public QObject {
    Q_OBJECT

private slots:
    void statusText_data();
    void statusText();
    void notifyMessages();
    void silentWithoutManager();
};

void TestService::statusText_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("expected");
    const auto row = [](const char* name, LinePhase phase, const char* line, const char* device, const char* host,
                        const char* port, const char* user, const char* expected) {
        QTest::newRow(name) << int(phase) << line << device << host << port << user << expected;
    };
    row("prompt", LinePhase::AtPrompt, "COM1", "/dev/ttyUSB0", "", "", "", "COM1 /dev/ttyUSB0: at the prompt");
    row("telnet", LinePhase::TelnetSession, "COM1", "/dev/ttyUSB0", "host", "23", "",
        "COM1 /dev/ttyUSB0: session to host:23 (telnet)");
    row("ssh with user", LinePhase::SshSession, "COM2", "/dev/ttyS1", "host", "", "user", "COM2 /dev/ttyS1: ssh to user@host");
    row("ssh on a port", LinePhase::SshSession, "COM2", "/dev/ttyS1", "[::1]", "2222", "", "COM2 /dev/ttyS1: ssh to [::1]:2222");
    row("waiting names the device once", LinePhase::WaitingForDevice, "COM1", "/dev/serial/by-id/usb-x", "", "", "",
        "COM1: waiting for /dev/serial/by-id/usb-x");
    row("closed", LinePhase::Closed, "COM3", "/dev/ttyUSB2", "", "", "", "COM3 /dev/ttyUSB2: link closed");
    row("no port chosen", LinePhase::Closed, "", "", "", "", "", "serial line: link closed");
}

void TestService::statusText()
{
    QFETCH(int, phase);
    QFETCH(QString, line);
    QFETCH(QString, device);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, user);
    QFETCH(QString, expected);
    const LineStatus status{line.toStdString(), device.toStdString(), LinePhase(phase), host.toStdString(),
                            port.toStdString(), user.toStdString()};
    QCOMPARE(QString::fromStdString(serviceStatusText(status)), expected);
}

// READY once, a status only when it changed, and the watchdog at half its timeout from the event loop.
void TestService::notifyMessages()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("notify"));
    NotifySocket socket(path);
    QVERIFY(socket.valid());
    qputenv("NOTIFY_SOCKET", QFile::encodeName(path));
    qputenv("WATCHDOG_USEC", "200000");
    qunsetenv("WATCHDOG_PID");
    {
        ServiceNotifier notifier;
        QCOMPARE(notifier.watchdogTimeout(), std::chrono::microseconds(200000));
        notifier.ready();
        notifier.ready();
        notifier.status(QStringLiteral("COM1 /dev/ttyUSB0: at the prompt"));
        notifier.status(QStringLiteral("COM1 /dev/ttyUSB0: at the prompt"));
        notifier.status(QStringLiteral("two\nlines"));
        QCOMPARE(socket.take(), (QByteArrayList{"READY=1", "STATUS=COM1 /dev/ttyUSB0: at the prompt", "STATUS=two lines"}));

        QElapsedTimer clock;
        clock.start();
        QTest::qWait(1000);
        const qint64 elapsed = clock.elapsed();
        notifier.stopping();
        QByteArrayList messages = socket.take();
        QCOMPARE(messages.takeLast(), QByteArray("STOPPING=1"));
        QVERIFY2(messages.count(QByteArray("WATCHDOG=1")) == messages.size(), messages.join(' ').constData());
        // Every 100 ms; a loaded machine may run the timer late, never early.
        const qint64 beats = messages.size();
        QVERIFY2(beats >= 5 && beats <= elapsed / 100, QByteArray::number(beats).constData());
    }
    qunsetenv("NOTIFY_SOCKET");
    qunsetenv("WATCHDOG_USEC");
}

// Not started by a service manager: nothing is sent and no timer runs.
void TestService::silentWithoutManager()
{
    qunsetenv("NOTIFY_SOCKET");
    qputenv("WATCHDOG_USEC", "200000");
    ServiceNotifier notifier;
    QCOMPARE(notifier.watchdogTimeout(), std::chrono::microseconds(0));
    notifier.ready();   // must not fail or block
    qunsetenv("WATCHDOG_USEC");
}

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
