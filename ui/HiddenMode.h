// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// Hidden mode: the hide toggle, the second keyboard and the taskbar menu, all driven from one
// application-wide event filter (AppMessage).
//
// The filter turns the events it cares about into three messages and acts on them exactly as a
// message hook would: a typed character, a key press with its virtual key code, and a system
// command with its number. It never swallows an event. The hide command is itself a posted system
// command, so the "Hide Kolvane" button, the taskbar menu and start-up share one path.
//
// It decides nothing about the gateway: every message it makes goes to the window's hook
// (messageTaken), which decides what the second keyboard and the menu's commands do.
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>

class QKeyEvent;
class QMenu;
class QWidget;
class TaskbarStandIn;

// One message as the hook sees it: its number and the first parameter (character, key or command).
struct TMsg {
    unsigned message = 0;
    std::uintptr_t wParam = 0;
};

class HiddenMode : public QObject {
    Q_OBJECT
public:
    static constexpr unsigned kWmKeyDown = 256;
    static constexpr unsigned kWmChar = 258;
    static constexpr unsigned kWmSysCommand = 274;

    static constexpr int kCmdAbout = 1025;
    static constexpr int kCmdHideWindow = 1026;
    static constexpr int kCmdHelp = 1027;
    static constexpr int kCmdSerialConnect = 1028;

    // Where the appended entries sit in the taskbar menu, after the window's own four.
    static constexpr int kHideItemPosition = 5;
    static constexpr int kSerialItemPosition = 6;

    explicit HiddenMode(QWidget* mainWindow);
    ~HiddenMode() override;

    void install();                     // the event filter and the menu entries (start-up)
    void postHideCommand();             // queue system command 1026 to the main window
    // Queue any system command to the main window: one chosen from the window system's own menu
    // of the main window (its nativeEvent) takes the way of the others.
    void postSystemCommand(int command);
    void serialLinkChanged(bool open);  // greys "Serial connect" while the link is open
    void shutDown();                    // the tray icon and the taskbar stand-in go away

    // The main window hidden (the stand-in in its place) or shown, and the menu's entry to match.
    void setHidden(bool hidden);

    // The taskbar menu and the small window standing in for the hidden main window (null before
    // start-up installed them; the window also after shut-down).
    QMenu* systemMenu() const;
    QWidget* taskbarWindow() const;

signals:
    // A message for the hook. Handled is left as it is by every receiver, so the event goes on to
    // its ordinary dispatch.
    void messageTaken(const TMsg& Msg, bool& Handled);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool isFirstDelivery(QObject* receiver, const QKeyEvent* key);
    void takeKeyPress(const QKeyEvent& key);

    QWidget* m_mainWindow;
    std::unique_ptr<TaskbarStandIn> m_taskbar;
    bool m_installed = false;
    // A key event travels from the focus widget up through its parents, and the filter sees it at
    // every step: the press is taken at its first widget only.
    const QKeyEvent* m_lastKey = nullptr;
    QPointer<QWidget> m_lastKeyReceiver;
};
