// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The application's taskbar window. The program has one window of its own besides the main window:
// it owns the taskbar entry and a system menu (Restore, Minimize, a separator, Close, then whatever
// the program appends), and it stays when the main window is hidden. Here that is
//   - the menu itself, shared by the tray icon and the small window below;
//   - a tray icon offering the menu, where the desktop has a tray;
//   - the same menu on a right-click on the main window, where the window manager owns the
//     title-bar menu;
//   - a small window titled with the application's name, shown while the main window is hidden,
//     so there is always a way back and a place for the keyboard to type into;
//   - where the window system has a menu of its own for each window that a program may extend
//     (Windows: the title bar's and the taskbar button's, platform/SystemMenu.h), the appended
//     entries in that menu of the main window and of the small window as well, found by their
//     numbers there, and the right-click menu is left out.
// Choosing a menu entry posts its system command as an event to this object, as the window system
// would post the message; whoever watches the application's events sees it before it is handled.
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

class QMenu;
class QSystemTrayIcon;
class QWidget;

// A system command (a menu entry's number) travelling through the event queue.
class SysCommandEvent : public QEvent {
public:
    explicit SysCommandEvent(int command) : QEvent(eventType()), m_command(command) {}
    int command() const { return m_command; }
    static QEvent::Type eventType();

private:
    int m_command;
};

class TaskbarStandIn : public QObject {
    Q_OBJECT
public:
    // The window's own commands behind positions 0, 1 and 3.
    static constexpr int kScMinimize = 0xF020;
    static constexpr int kScClose = 0xF060;
    static constexpr int kScRestore = 0xF120;

    enum MenuFlag { mfEnabled = 0, mfGrayed = 1, mfChecked = 2 };

    explicit TaskbarStandIn(QWidget* mainWindow);
    ~TaskbarStandIn() override;
    TaskbarStandIn(const TaskbarStandIn&) = delete;
    TaskbarStandIn& operator=(const TaskbarStandIn&) = delete;

    QMenu* systemMenu() const { return m_menu.get(); }
    QWidget* window() const;                   // the small window; visible while the main one is hidden
    QSystemTrayIcon* trayIcon() const { return m_tray.get(); }   // null where no tray can ever come

    // The menu, as the window system offers it: append at the end, replace an entry by position.
    void appendSeparator();
    void appendItem(int command, const QString& text);
    bool modifyItem(int position, int command, const QString& text, int flags);

    // The application: minimized is the state of whichever window stands for it at the moment.
    bool isMinimized() const;
    void restore();                           // shown restored and activated
    // The main window shown or hidden; the small window takes its place while it is hidden. A main
    // window shown while the application is minimized comes back minimized.
    void setMainWindowVisible(bool visible);

    // Tray icon and window go away; the menu stays until this object is destroyed.
    void shutDown();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void postCommand(int command);
    void addAction(int command, const QString& text);
    void updateWindowEntries();
    void minimize();

    QPointer<QWidget> m_mainWindow;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QWidget> m_window;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::vector<quintptr> m_nativeWindows;   // whose own system menus mirror the appended entries
};
