// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// What the About page and the greeting show of the system on Windows: the platform kind and build
// number of the running Windows (the one wine emulates here), and the host name through Winsock.

#include "HostName.h"
#include "SysInfo.h"

#include <QOperatingSystemVersion>
#include <QTest>

class TestSysInfo : public QObject {
    Q_OBJECT

private slots:
    void windowsVersion();
    void hostName();
};

void TestSysInfo::windowsVersion()
{
    const TSysInfo info;
    QCOMPARE(info.OperatingSystem, QString("Windows NT"));
    bool number = false;
    const uint build = info.Build.toUInt(&number);
    QVERIFY2(number && build > 0 && build <= 0xFFFF, qPrintable(info.Build));
    QCOMPARE(build, uint(QOperatingSystemVersion::current().microVersion()) & 0xFFFF);
}

// Windows's gethostname answers only once Winsock is started (wine's answers before, so here this
// shows the name only); the computer name is its first label, upper-cased and cut to 15 characters.
void TestSysInfo::hostName()
{
    const QString name = localHostName();
    QVERIFY(!name.isEmpty());
    QVERIFY(name.size() <= 128);
    const QString computer = qEnvironmentVariable("COMPUTERNAME");
    if (computer.isEmpty())
        QSKIP("no COMPUTERNAME to compare with");
    QCOMPARE(name.section(QLatin1Char('.'), 0, 0).left(15).toUpper(), computer.toUpper());
}

QTEST_APPLESS_MAIN(TestSysInfo)
#include "tst_sysinfo.moc"
