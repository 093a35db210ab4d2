// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "TaskbarStandIn.h"

#include "Product.h"
#include "SystemMenu.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QWidget>

namespace {

const QString kTitle = QString::fromLatin1(product::kCaption.data(), qsizetype(product::kCaption.size()));

// The small window standing in for the taskbar entry while the main window is hidden. It has none of
// the main window's controls: the menu, and the keyboard focus for the second keyboard.
class TaskbarWindow : public QWidget {
public:
    TaskbarWindow(QMenu* menu, const QFont& font, std::function<void()> closeRequested,
                  std::function<void(int)> commandChosen)
        : m_menu(menu), m_closeRequested(std::move(closeRequested)), m_commandChosen(std::move(commandChosen))
    {
        setFont(font);
        setWindowTitle(kTitle);
        setObjectName(QStringLiteral("TaskbarWindow"));
        // The window itself holds the focus, so typed keys reach no button of its own.
        setFocusPolicy(Qt::StrongFocus);
        auto* label = new QLabel(kTitle + QStringLiteral(" is hidden \u2014 right-click for the menu"), this);
        auto* button = new QPushButton(QStringLiteral("Menu"), this);
        button->setObjectName(QStringLiteral("MenuButton"));
        button->setFocusPolicy(Qt::NoFocus);
        button->setMenu(menu);
        auto* layout = new QHBoxLayout(this);
        layout->addWidget(label);
        layout->addWidget(button);
        setFixedSize(sizeHint());
    }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override { m_menu->popup(event->globalPos()); }

    // The close box of this window is the menu's Close: the orderly shut-down decides.
    void closeEvent(QCloseEvent* event) override
    {
        event->ignore();
        m_closeRequested();
    }

    // An entry of the window system's own menu of this window (Windows), on its way to its handler.
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override
    {
        if (const std::optional<int> command = systemmenu::chosenCommand(eventType, message))
            m_commandChosen(*command);
        return QWidget::nativeEvent(eventType, message, result);
    }

private:
    QMenu* m_menu;
    std::function<void()> m_closeRequested;
    std::function<void(int)> m_commandChosen;
};

} // namespace

QEvent::Type SysCommandEvent::eventType()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

TaskbarStandIn::TaskbarStandIn(QWidget* mainWindow)
    : m_mainWindow(mainWindow), m_menu(std::make_unique<QMenu>())
{
    m_menu->setObjectName(QStringLiteral("SystemMenu"));
    addAction(kScRestore, QStringLiteral("&Restore"));
    addAction(kScMinimize, QStringLiteral("Mi&nimize"));
    m_menu->addSeparator();
    addAction(kScClose, QStringLiteral("&Close"));
    connect(m_menu.get(), &QMenu::aboutToShow, this, [this] { updateWindowEntries(); });

    m_window = std::make_unique<TaskbarWindow>(m_menu.get(), mainWindow ? mainWindow->font() : QFont(),
                                               [this] { postCommand(kScClose); },
                                               [this](int command) { postCommand(command); });
    if (mainWindow)
        m_window->setWindowIcon(mainWindow->windowIcon());
    // Not on the offscreen platform of a start without a window: its handles name no real window.
    if (systemmenu::supported() && QGuiApplication::platformName() == QLatin1String("windows")) {
        // The window system's own menus of both windows (the title bar's, the taskbar button's)
        // get the appended entries too; a command chosen there comes back through nativeEvent.
        if (mainWindow)
            m_nativeWindows.push_back(mainWindow->winId());
        m_nativeWindows.push_back(m_window->winId());
    } else if (mainWindow) {
        // The window manager owns the main window's title-bar menu: the same menu comes up on a
        // right-click (or the menu key) anywhere on the window that no control takes for itself.
        mainWindow->installEventFilter(this);
    }

    // The icon stays up for the whole run, shown or hidden, so About and the rest are always one
    // click away. It is shown even when no tray is there yet: Qt docks it once one turns up.
    if (QSystemTrayIcon::isSystemTrayAvailable() || QGuiApplication::platformName() == QLatin1String("xcb")) {
        m_tray = std::make_unique<QSystemTrayIcon>(m_window->windowIcon());
        m_tray->setToolTip(kTitle);
        m_tray->setContextMenu(m_menu.get());
        connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger)
                postCommand(kScRestore);
        });
        m_tray->show();
    }
}

bool TaskbarStandIn::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_mainWindow && event->type() == QEvent::ContextMenu) {
        // A control that has a menu of its own (an edit) accepted the event before it got here.
        m_menu->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
    }
    return QObject::eventFilter(watched, event);
}

TaskbarStandIn::~TaskbarStandIn() = default;

QWidget* TaskbarStandIn::window() const
{
    return m_window.get();
}

void TaskbarStandIn::postCommand(int command)
{
    QCoreApplication::postEvent(this, new SysCommandEvent(command));
}

void TaskbarStandIn::addAction(int command, const QString& text)
{
    QAction* action = m_menu->addAction(text);
    action->setData(command);
    // Read the number when chosen: a replaced entry keeps its action but may carry another number.
    connect(action, &QAction::triggered, this, [this, action] { postCommand(action->data().toInt()); });
}

void TaskbarStandIn::appendSeparator()
{
    m_menu->addSeparator();
    for (const quintptr window : m_nativeWindows)
        systemmenu::appendSeparator(window);
}

void TaskbarStandIn::appendItem(int command, const QString& text)
{
    addAction(command, text);
    for (const quintptr window : m_nativeWindows)
        systemmenu::appendItem(window, command, text);
}

bool TaskbarStandIn::modifyItem(int position, int command, const QString& text, int flags)
{
    const QList<QAction*> actions = m_menu->actions();
    if (position < 0 || position >= actions.size())
        return false;
    QAction* action = actions.at(position);
    if (action->isSeparator())
        return false;   // appended items only; a separator has no action to rewire
    // The native menus hold the same entry under its number; their own entries come before it.
    for (const quintptr window : m_nativeWindows)
        systemmenu::modifyItem(window, action->data().toInt(), command, text, flags & mfGrayed, flags & mfChecked);
    action->setText(text);
    action->setData(command);
    action->setEnabled(!(flags & mfGrayed));
    // Only a checked entry shows a mark, as the window system draws it.
    action->setCheckable(flags & mfChecked);
    action->setChecked(flags & mfChecked);
    return true;
}

void TaskbarStandIn::updateWindowEntries()
{
    const bool minimized = isMinimized();
    const QList<QAction*> actions = m_menu->actions();
    actions.at(0)->setEnabled(minimized);
    actions.at(1)->setEnabled(!minimized);
}

bool TaskbarStandIn::isMinimized() const
{
    if (m_window && m_window->isVisible())
        return m_window->isMinimized();
    return m_mainWindow && m_mainWindow->isMinimized();
}

void TaskbarStandIn::restore()
{
    QWidget* target = m_window && m_window->isVisible() ? m_window.get() : m_mainWindow.data();
    if (!target || !target->isVisible())
        return;
    target->showNormal();
    target->raise();
    target->activateWindow();
}

void TaskbarStandIn::minimize()
{
    QWidget* target = m_window && m_window->isVisible() ? m_window.get() : m_mainWindow.data();
    if (target && target->isVisible())
        target->showMinimized();
}

void TaskbarStandIn::setMainWindowVisible(bool visible)
{
    if (!m_mainWindow)
        return;
    if (!visible) {
        m_mainWindow->setVisible(false);
        if (m_window) {
            m_window->move(m_mainWindow->pos());   // where the operator last looked
            m_window->showNormal();
            m_window->activateWindow();
            m_window->setFocus();
        }
        return;
    }
    const bool minimized = isMinimized();
    if (m_window)
        m_window->hide();
    if (minimized)
        m_mainWindow->showMinimized();
    else
        m_mainWindow->setVisible(true);
}

void TaskbarStandIn::shutDown()
{
    // Every way here is a posted command or the main window's close, never a handler of these two.
    m_tray.reset();
    m_window.reset();
    m_nativeWindows.clear();   // the small window's handle is gone; the menus are done with
}

bool TaskbarStandIn::event(QEvent* event)
{
    if (event->type() != SysCommandEvent::eventType())
        return QObject::event(event);
    switch (static_cast<SysCommandEvent*>(event)->command()) {
    case kScRestore:
        restore();
        break;
    case kScMinimize:
        minimize();
        break;
    case kScClose:
        if (m_mainWindow)
            m_mainWindow->close();
        break;
    default:
        break;   // the program's own commands are acted on by whoever watches the events
    }
    return true;
}
