// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The taskbar menu's entries in the window system's own menus on Windows, read back with the
// Win32 API: appended after the window's own entries in the order start-up appends them, checked
// and greyed by number, and a command chosen there (WM_SYSCOMMAND) told once to the hook. Needs
// the windows platform plugin and a display (gateway_smoke.py runs it on Xvfb).
#include "HiddenMode.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <windows.h>

namespace {

struct Entry {
    unsigned id;       // 0 for a separator
    bool grayed;
    bool checked;
    QString text;
};

QList<Entry> systemMenuOf(const QWidget* window)
{
    QList<Entry> entries;
    HMENU menu = GetSystemMenu(reinterpret_cast<HWND>(window->winId()), FALSE);
    const int count = menu ? GetMenuItemCount(menu) : 0;
    for (int i = 0; i < count; ++i) {
        wchar_t text[128] = {};
        MENUITEMINFOW item {};
        item.cbSize = sizeof item;
        item.fMask = MIIM_ID | MIIM_STATE | MIIM_FTYPE | MIIM_STRING;
        item.dwTypeData = text;
        item.cch = 127;
        if (!GetMenuItemInfoW(menu, UINT(i), TRUE, &item))
            continue;
        const bool separator = item.fType & MFT_SEPARATOR;
        entries.append({separator ? 0u : item.wID, bool(item.fState & MFS_GRAYED), bool(item.fState & MFS_CHECKED),
                        separator ? QString() : QString::fromWCharArray(text)});
    }
    return entries;
}

// The last five entries as "id:text[:grayed][:checked]", the separator as "-".
QStringList appendedEntries(const QWidget* window)
{
    const QList<Entry> entries = systemMenuOf(window);
    QStringList out;
    for (qsizetype i = qMax<qsizetype>(0, entries.size() - 5); i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.id == 0) {
            out << QStringLiteral("-");
            continue;
        }
        out << QStringLiteral("%1:%2%3%4").arg(e.id).arg(e.text, e.grayed ? QStringLiteral(":grayed") : QString(),
                                                e.checked ? QStringLiteral(":checked") : QString());
    }
    return out;
}

} // namespace

class TestSystemMenu : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("windows"))
            QSKIP("needs the windows platform plugin");
    }

    void entriesFollowTheState()
    {
        QWidget main;
        main.setWindowTitle(QStringLiteral("Kolvane v1.0"));
        HiddenMode hidden(&main);
        hidden.install();
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        QWidget* small = hidden.taskbarWindow();
        QVERIFY(small);

        const QStringList start{QStringLiteral("-"), QStringLiteral("1026:Hide window"), QStringLiteral("1028:Serial connect"),
                                QStringLiteral("1027:Help"), QStringLiteral("1025:About")};
        QCOMPARE(appendedEntries(&main), start);
        QCOMPARE(appendedEntries(small), start);
        // The window's own entries stay ahead of them.
        QVERIFY(systemMenuOf(&main).size() > start.size());
        QCOMPARE(systemMenuOf(&main).first().id, unsigned(SC_RESTORE));

        hidden.serialLinkChanged(true);
        hidden.setHidden(true);
        const QStringList hiddenOpen{QStringLiteral("-"), QStringLiteral("1026:Hide window:checked"),
                                     QStringLiteral("1028:Serial connect:grayed"), QStringLiteral("1027:Help"),
                                     QStringLiteral("1025:About")};
        QCOMPARE(appendedEntries(&main), hiddenOpen);
        QCOMPARE(appendedEntries(small), hiddenOpen);
        QVERIFY(!main.isVisible());
        QVERIFY(small->isVisible());

        hidden.serialLinkChanged(false);
        hidden.setHidden(false);
        QCOMPARE(appendedEntries(&main), start);
        QCOMPARE(appendedEntries(small), start);
    }

    // The window system posts the chosen entry's number; it reaches the hook once, as a system
    // command, and a message of another kind with the same number does not.
    void chosenEntryIsToldOnce()
    {
        QWidget main;
        HiddenMode hidden(&main);
        hidden.install();
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        QList<std::pair<unsigned, std::uintptr_t>> told;
        connect(&hidden, &HiddenMode::messageTaken, this,
                [&](const TMsg& msg, bool&) { told.append({msg.message, msg.wParam}); });
        QWidget* small = hidden.taskbarWindow();
        const HWND window = reinterpret_cast<HWND>(small->winId());
        QVERIFY(PostMessageW(window, WM_SYSCOMMAND, HiddenMode::kCmdAbout, 0));
        QVERIFY(PostMessageW(window, WM_COMMAND, HiddenMode::kCmdHelp, 0));   // not a system command
        QTRY_VERIFY(!told.isEmpty());
        QTest::qWait(200);
        const QList<std::pair<unsigned, std::uintptr_t>> expected{{HiddenMode::kWmSysCommand, HiddenMode::kCmdAbout}};
        QCOMPARE(told, expected);
    }
};

QTEST_MAIN(TestSystemMenu)
#include "tst_system_menu.moc"
