// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// The control window as the operator handles it: the line-setting lists filled from their tables,
// the keyboard's Tab order on every page, the welcome box's Tab key and typing limit, and the
// window's menu on a right-click while the window is shown.
#include "GatewayFixture.h"

#include "HiddenMode.h"
#include "LineSettings.h"
#include "TMemo.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QTabBar>
#include <QtTest>

namespace {

QStringList itemsOf(const QComboBox* list)
{
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items << list->itemText(i);
    return items;
}

template <typename Table, typename ToText>
QStringList textsOf(const Table& table, ToText toText)
{
    QStringList texts;
    for (const auto& entry : table)
        texts << toText(entry);
    return texts;
}

QString label(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// The control a focus widget belongs to: the page control for its tab bar, the combo box for its
// line edit.
QString controlName(const QWidget* widget)
{
    while (widget && (widget->objectName().isEmpty() || widget->objectName().startsWith(QLatin1String("qt_"))))
        widget = widget->parentWidget();
    return widget ? widget->objectName() : QStringLiteral("(none)");
}

QString focusName()
{
    return controlName(QApplication::focusWidget());
}

const QString kTab = QStringLiteral("\t");

} // namespace

class WindowTest : public QObject {
    Q_OBJECT
private slots:
    void init() { writeStoredSettings({}); }
    void cleanup() { m_form.reset(); }

    void lineSettingLists();
    void tabOrder_data();
    void tabOrder();
    void welcomeBoxTabMovesTheFocus();
    void welcomeBoxLimit_data();
    void welcomeBoxLimit();
    void longStoredWelcomeShownWhole();
    void windowMenuOnRightClick();
    void editKeepsItsOwnMenu();
    void terminalCharsetRefusesUnknownNames();

private:
    void startActive();
    TMemo* welcome() const { return m_form->ui()->WelcomeMessage; }
    void pressTab(bool forward);

    std::unique_ptr<TForm1> m_form;
};

void WindowTest::startActive()
{
    m_form = startGateway();
    QApplication::setActiveWindow(m_form.get());
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
}

void WindowTest::pressTab(bool forward)
{
    QWidget* focus = QApplication::focusWidget();
    QVERIFY(focus);
    QTest::keyClick(focus, forward ? Qt::Key_Tab : Qt::Key_Backtab, forward ? Qt::NoModifier : Qt::ShiftModifier);
}

void WindowTest::lineSettingLists()
{
    using namespace linesettings;
    TForm1 fresh;   // as the constructor leaves it, before the settings are loaded
    const auto* ui = fresh.ui();
    const auto number = [](int value) { return QString::number(value); };
    QCOMPARE(itemsOf(ui->BaudRate), textsOf(kSpeeds, number));
    QCOMPARE(itemsOf(ui->DataBits), textsOf(kDataBits, number));
    QCOMPARE(itemsOf(ui->Parity), textsOf(kParities, [](const Parity& p) { return label(p.label); }));
    QCOMPARE(itemsOf(ui->Handshake), textsOf(kHandshakes, [](const Handshake& h) { return label(h.label); }));
    // The slow and the fast speeds came after the first nine, so every stored index keeps its item.
    QCOMPARE(itemsOf(ui->BaudRate), (QStringList{"2400", "4800", "9600", "14400", "19200", "38400", "56000", "57600", "115200",
                                                 "300", "600", "1200", "230400", "460800", "921600"}));
    for (const QComboBox* list : {ui->BaudRate, ui->DataBits, ui->Parity, ui->Handshake})
        QCOMPARE(list->currentIndex(), -1);

    // The stored indexes pick the items the operator saw.
    writeStoredSettings({{"Baudrate", "6"}, {"DataBits", "2"}, {"Parity", "4"}, {"HandShake", "3"}});
    m_form = startGateway();
    QCOMPARE(m_form->ui()->BaudRate->currentText(), QStringLiteral("56000"));
    QCOMPARE(m_form->ui()->DataBits->currentText(), QStringLiteral("7"));
    QCOMPARE(m_form->ui()->Parity->currentText(), QStringLiteral("space"));
    QCOMPARE(m_form->ui()->Handshake->currentText(), QStringLiteral("RTS/CTS + Xon/Xoff"));
}

void WindowTest::tabOrder_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("order");
    const QStringList window{"Button1", "Button2", "PageControl1"};
    QTest::newRow("Serial link") << 0
        << window + QStringList{"ConnectSerial", "DisconnectSerial", "BaudRate", "sCOMport", "Handshake", "DataBits",
                                "Parity", "StopBits", "WelcomeMessage"};
    QTest::newRow("Telnet settings") << 1
        << window + QStringList{"TermType", "TermOpt", "EchoOpt", "NAWSOpt", "w", "h", "IPaddr", "Port",
                                "TerminalCharset", "ConnectIP", "DisconnectIP"};
    QTest::newRow("Status Log") << 2 << window + QStringList{"Memo1"};
    QTest::newRow("Options") << 3
        << window + QStringList{"KeyBoard", "Favorites", "ClearScr", "SaveLog", "HideWin", "Button3", "SerStartUp"};
    QTest::newRow("About") << 4 << window;
}

// Tab walks the window's controls, then the shown page's in their order, and comes back round;
// Shift+Tab walks the same way backwards.
void WindowTest::tabOrder()
{
    QFETCH(int, page);
    QFETCH(QStringList, order);
    startActive();
    const auto* ui = m_form->ui();
    // Every button enabled, so that none drops out of the walk.
    for (QWidget* button : {ui->DisconnectSerial, ui->ConnectIP, ui->DisconnectIP})
        button->setEnabled(true);
    ui->PageControl1->setCurrentIndex(page);
    ui->Button1->setFocus(Qt::TabFocusReason);
    QCOMPARE(focusName(), QStringLiteral("Button1"));

    QStringList forward{focusName()};
    for (int i = 0; i < order.size(); ++i) {
        pressTab(true);
        forward << focusName();
    }
    QCOMPARE(forward, order + QStringList{"Button1"});

    QStringList backward{focusName()};
    for (int i = 0; i < order.size(); ++i) {
        pressTab(false);
        backward << focusName();
    }
    QStringList reversed{"Button1"};
    for (auto it = order.crbegin(); it != order.crend(); ++it)
        reversed << *it;
    QCOMPARE(backward, reversed);
}

void WindowTest::welcomeBoxTabMovesTheFocus()
{
    startActive();
    welcome()->setPlainText(QStringLiteral("hello"));
    welcome()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(welcome(), Qt::Key_Tab);
    QCOMPARE(focusName(), QStringLiteral("Button1"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(focusName(), QStringLiteral("WelcomeMessage"));
    QCOMPARE(welcome()->toPlainText(), QStringLiteral("hello"));
}

enum class WayIn { Keys, Paste, InputMethod, TypedCharacter };

void WindowTest::welcomeBoxLimit_data()
{
    QTest::addColumn<QString>("before");     // in the box, the cursor at its end
    QTest::addColumn<int>("selectLast");     // characters selected before the cursor
    QTest::addColumn<int>("wayIn");
    QTest::addColumn<QString>("added");
    QTest::addColumn<QString>("after");

    const QString x236(236, QLatin1Char('x'));
    const QString x238(238, QLatin1Char('x'));
    const QString x239(239, QLatin1Char('x'));
    const int keys = int(WayIn::Keys), paste = int(WayIn::Paste), im = int(WayIn::InputMethod);
    const int typed = int(WayIn::TypedCharacter);
    QTest::newRow("typed letters stop at 240") << x238 << 0 << keys << "abc" << x238 + "ab";
    QTest::newRow("Enter needs room for CR LF") << x239 << 0 << keys << "\r" << x239;
    QTest::newRow("Enter with room for CR LF") << x238 << 0 << keys << "\r" << x238 + "\n";
    QTest::newRow("typed tab counts one") << x239 << 0 << typed << kTab << x239 + kTab;
    QTest::newRow("typed tab in a full box") << x238 + "ab" << 0 << typed << kTab << x238 + "ab";
    QTest::newRow("a line break counts two in the text already there")
        << QString(118, 'x') + "\n" + QString(118, 'x') << 0 << keys << "abc" << QString(118, 'x') + "\n" + QString(118, 'x') + "ab";
    QTest::newRow("pasted CR LF counts two") << x236 << 0 << paste << "ab\r\ncd" << x236 + "ab\n";
    QTest::newRow("pasted LF counts two") << x236 << 0 << paste << "a\nbcd" << x236 + "a\nb";
    QTest::newRow("pasted lone CR is a line break") << x236 << 0 << paste << "a\rbcd" << x236 + "a\nb";
    QTest::newRow("pasted line break that does not fit whole") << x236 << 0 << paste << "abc\nd" << x236 + "abc";
    QTest::newRow("pasted tabs count one each") << x236 << 0 << paste << "\t\t\t\t\t" << x236 + "\t\t\t\t";
    QTest::newRow("paste over a selected line break") << x236 + "\n" << 1 << paste << "abcde" << x236 + "abcd";
    QTest::newRow("paste into a full box") << x238 + "ab" << 0 << paste << "c" << x238 + "ab";
    QTest::newRow("input method text stops at 240") << x238 << 0 << im << "abc" << x238 + "ab";
    QTest::newRow("input method tab and line break") << x236 << 0 << im << "\t\nab" << x236 + "\t\na";
}

void WindowTest::welcomeBoxLimit()
{
    QFETCH(QString, before);
    QFETCH(int, selectLast);
    QFETCH(int, wayIn);
    QFETCH(QString, added);
    QFETCH(QString, after);
    startActive();
    TMemo* box = welcome();
    QCOMPARE(box->maxLength(), 240);
    box->setPlainText(before);
    box->setFocus();
    box->moveCursor(QTextCursor::End);
    QTextCursor cursor = box->textCursor();
    cursor.movePosition(QTextCursor::PreviousCharacter, QTextCursor::KeepAnchor, selectLast);
    box->setTextCursor(cursor);

    switch (WayIn(wayIn)) {
    case WayIn::Keys:
        for (const QChar c : added) {
            if (c == QLatin1Char('\r'))
                QTest::keyClick(box, Qt::Key_Return);
            else
                QTest::keyClick(box, c.toLatin1());
        }
        break;
    case WayIn::TypedCharacter: {
        // A key that types a tab character without being the Tab key (what an input device can send).
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, added);
        QApplication::sendEvent(box, &press);
        break;
    }
    case WayIn::Paste:
        QApplication::clipboard()->setText(added);
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
        break;
    case WayIn::InputMethod: {
        QInputMethodEvent commit;
        commit.setCommitString(added);
        QApplication::sendEvent(box, &commit);
        break;
    }
    }
    QCOMPARE(box->toPlainText(), after);
    QVERIFY(TMemo::storedLength(box->toPlainText()) <= 240);
}

// A stored text longer than the box takes is shown whole; nothing more can be typed, but it can be
// shortened.
void WindowTest::longStoredWelcomeShownWhole()
{
    const QString stored = QString(150, 'a') + "\r\n" + QString(150, 'b');
    writeStoredSettings({{"Welcome Msg", stored}});
    startActive();
    TMemo* box = welcome();
    QCOMPARE(box->toPlainText(), QString(150, 'a') + "\n" + QString(150, 'b'));
    box->setFocus();
    box->moveCursor(QTextCursor::End);
    QTest::keyClicks(box, QStringLiteral("cd"));
    QTest::keyClick(box, Qt::Key_Return);
    QCOMPARE(box->toPlainText(), QString(150, 'a') + "\n" + QString(150, 'b'));
    QTest::keyClick(box, Qt::Key_Backspace);
    QCOMPARE(box->toPlainText(), QString(150, 'a') + "\n" + QString(149, 'b'));
}

// A right-click on the window where no control has a menu of its own brings up the taskbar menu,
// the very same entries; its commands go the usual way (About writes its box to the headless log).
void WindowTest::windowMenuOnRightClick()
{
    startActive();
    QMenu* menu = m_form->hiddenMode()->systemMenu();
    QVERIFY(menu);
    QWidget* page = m_form->ui()->TabSheet1;
    QWidget* labelOnPage = m_form->ui()->Label1;

    const auto rightClick = [](QWidget* target, QPoint at) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
        QApplication::sendEvent(target, &event);
    };
    rightClick(labelOnPage, QPoint(2, 2));
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 5000);
    QCOMPARE(QApplication::activePopupWidget(), menu);
    QStringList entries;
    for (const QAction* action : menu->actions())
        entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    QCOMPARE(entries, (QStringList{"&Restore", "Mi&nimize", "-", "&Close", "-", "Hide window", "Serial connect", "Help",
                                   "About"}));
    QVERIFY(!menu->actions().at(0)->isEnabled());   // the window is not minimized
    menu->actions().at(8)->trigger();
    menu->hide();
    QTRY_COMPARE_WITH_TIMEOUT(m_form->statusLog().last(), QStringLiteral("Kolvane v1.0"), 5000);

    // "Hide window" from this menu hides the window as the button does.
    rightClick(page, QPoint(300, 10));
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 5000);
    menu->actions().at(HiddenMode::kHideItemPosition)->trigger();
    menu->hide();
    QTRY_VERIFY_WITH_TIMEOUT(m_form->hidden(), 5000);
    QVERIFY(!m_form->isVisible());
    QVERIFY(menu->actions().at(HiddenMode::kHideItemPosition)->isChecked());
}

// An edit keeps its own menu (Undo, Cut, Copy, Paste...): the window's menu is only for the places no
// control takes.
void WindowTest::editKeepsItsOwnMenu()
{
    startActive();
    QMenu* windowMenu = m_form->hiddenMode()->systemMenu();
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), welcome()->viewport()->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(welcome()->viewport(), &event);
    QWidget* shown = QApplication::activePopupWidget();
    QVERIFY(shown);
    QVERIFY(shown != windowMenu);
    QVERIFY(!windowMenu->isVisible());
    shown->close();
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), 5000);
}

int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    isolateFromUser(configHome);
    QApplication app(argc, argv);
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window.moc"

// The TerminalCharset box takes a name the converter can use and refuses any other: the status
// log says why, the box goes back to the last usable name, and the exit stores that one.
void WindowTest::terminalCharsetRefusesUnknownNames()
{
    writeStoredSettings({{"TerminalCharset", "VT220"}});
    m_form = startGateway();
    QComboBox* box = m_form->ui()->TerminalCharset;
    QCOMPARE(box->currentText(), QStringLiteral("VT220"));
    QCOMPARE(itemsOf(box), (QStringList{"", "VT100", "VT220", "ISO-8859-1", "ISO-8859-15", "CP437", "CP850", "KOI8-R"}));

    box->setEditText(QStringLiteral("KLINGON-1"));
    emit box->lineEdit()->editingFinished();
    QCOMPARE(box->currentText(), QStringLiteral("VT220"));
    QCOMPARE(m_form->statusLog().last(),
             QStringLiteral("TerminalCharset 'KLINGON-1' is not a character set this system knows; it stays 'VT220'"));

    box->setEditText(QStringLiteral("UTF-8"));
    emit box->lineEdit()->editingFinished();
    QCOMPARE(box->currentText(), QStringLiteral("VT220"));

    box->setEditText(QStringLiteral(" cp850 "));
    emit box->lineEdit()->editingFinished();
    QCOMPARE(box->currentText(), QStringLiteral("cp850"));
    QVERIFY(m_form->close());
    QCOMPARE(storedValue(QStringLiteral("TerminalCharset")), QStringLiteral("cp850"));
}
