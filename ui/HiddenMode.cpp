// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "HiddenMode.h"

#include "KeyTranslation.h"
#include "TaskbarStandIn.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>

HiddenMode::HiddenMode(QWidget* mainWindow) : m_mainWindow(mainWindow) {}

HiddenMode::~HiddenMode()
{
    if (m_installed && qApp)
        qApp->removeEventFilter(this);
}

void HiddenMode::install()
{
    if (m_installed)
        return;
    qApp->installEventFilter(this);
    m_installed = true;

    m_taskbar = std::make_unique<TaskbarStandIn>(m_mainWindow);
    // Appended in this order on purpose; it is not the order of the numbers.
    m_taskbar->appendSeparator();
    m_taskbar->appendItem(kCmdHideWindow, QStringLiteral("Hide window"));
    m_taskbar->appendItem(kCmdSerialConnect, QStringLiteral("Serial connect"));
    m_taskbar->appendItem(kCmdHelp, QStringLiteral("Help"));
    m_taskbar->appendItem(kCmdAbout, QStringLiteral("About"));
}

void HiddenMode::postHideCommand()
{
    postSystemCommand(kCmdHideWindow);
}

void HiddenMode::postSystemCommand(int command)
{
    QCoreApplication::postEvent(m_mainWindow, new SysCommandEvent(command));
}

void HiddenMode::serialLinkChanged(bool open)
{
    if (m_taskbar)
        m_taskbar->modifyItem(kSerialItemPosition, kCmdSerialConnect, QStringLiteral("Serial connect"),
                              open ? TaskbarStandIn::mfGrayed : TaskbarStandIn::mfEnabled);
}

void HiddenMode::shutDown()
{
    if (m_taskbar)
        m_taskbar->shutDown();
}

QMenu* HiddenMode::systemMenu() const
{
    return m_taskbar ? m_taskbar->systemMenu() : nullptr;
}

QWidget* HiddenMode::taskbarWindow() const
{
    return m_taskbar ? m_taskbar->window() : nullptr;
}

bool HiddenMode::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        const auto* key = static_cast<const QKeyEvent*>(event);
        if (isFirstDelivery(watched, key))
            takeKeyPress(*key);
        break;
    }
    case QEvent::KeyRelease:
        m_lastKey = nullptr;   // the press has finished its way; the next press may reuse its address
        break;
    default:
        if (event->type() == SysCommandEvent::eventType()) {
            bool handled = false;
            const int command = static_cast<const SysCommandEvent*>(event)->command();
            emit messageTaken({kWmSysCommand, std::uintptr_t(command)}, handled);
        }
        break;
    }
    return false;   // never swallowed: the receiver gets every event afterwards
}

// The window system hands a key to its window first, then to the focus widget, then to each parent
// that the widget leaves it to. Only a widget counts, and only the first one on that way.
bool HiddenMode::isFirstDelivery(QObject* receiver, const QKeyEvent* key)
{
    if (!receiver->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(receiver);
    if (key == m_lastKey && m_lastKeyReceiver && widget != m_lastKeyReceiver && widget->isAncestorOf(m_lastKeyReceiver))
        return false;
    // An open popup menu runs its own keyboard loop: its keys choose entries and type nothing.
    if (QApplication::activePopupWidget())
        return false;
    m_lastKey = key;
    m_lastKeyReceiver = widget;
    return true;
}

// A press gives the key message first and then, for a key that types, the character message.
void HiddenMode::takeKeyPress(const QKeyEvent& key)
{
    bool handled = false;
    if (const auto code = virtualKey(key.key()))
        emit messageTaken({kWmKeyDown, std::uintptr_t(*code)}, handled);
    if (const auto byte = typedByte(key))
        emit messageTaken({kWmChar, std::uintptr_t(*byte)}, handled);
}

void HiddenMode::setHidden(bool hidden)
{
    if (!m_taskbar)
        return;
    if (hidden && m_taskbar->isMinimized())
        m_taskbar->restore();
    m_taskbar->setMainWindowVisible(!hidden);
    m_taskbar->modifyItem(kHideItemPosition, kCmdHideWindow, QStringLiteral("Hide window"),
                          hidden ? TaskbarStandIn::mfChecked : TaskbarStandIn::mfEnabled);
}
