// The control window's own handlers: Exit, Help, Clear screen, the self-scrolling status log and
// the favorites editor.
#include "Main.h"

#include "HelpWindow.h"
#include "ui_Form1.h"

#include <QScrollBar>

void TForm1::Button1Click()
{
    close();   // exactly as the close box: runs the orderly shut-down
}

void TForm1::Button2Click()
{
    if (m_help)
        m_help->showContents();
}

void TForm1::Button3Click()
{
    writeTerminal(QByteArrayLiteral("\033[2J\033[H"));
    writeTerminal(QByteArrayLiteral("\r\n\r\nTELNET >"));
}

// Keep the newest status lines in view: scroll down by the number of lines, and the view stops at
// the end of its text.
void TForm1::Memo1Change()
{
    QScrollBar* bar = m_ui->Memo1->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void TForm1::UpDown1Click()
{
    // The edit's text goes into the slot shown before the click; the host text in the edit part of
    // the list stays as it is.
    const QString hostText = m_ui->IPaddr->currentText();
    m_ui->IPaddr->setItemText(FFavoriteIndex, m_ui->Favorites->text());
    m_ui->IPaddr->setEditText(hostText);
    const std::int16_t position = std::int16_t(m_ui->UpDown1->position());
    m_ui->Favorites->setText(m_ui->IPaddr->itemText(position));
    FFavoriteIndex = position;
}
