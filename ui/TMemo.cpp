#include "TMemo.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QTextCursor>

int TMemo::roomLeft() const
{
    if (m_maxLength <= 0)
        return INT_MAX;
    // A line break counts as two characters: the text is stored with CR LF between lines.
    const QString text = toPlainText();
    const int length = int(text.size()) + int(text.count(QLatin1Char('\n')));
    const int selected = int(textCursor().selectedText().size());
    return m_maxLength - length + selected;
}

void TMemo::keyPressEvent(QKeyEvent* event)
{
    const bool newLine = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const int needed = newLine ? 2 : int(event->text().size());
    const bool printable = newLine || (!event->text().isEmpty() && event->text().at(0).isPrint());
    if (printable && needed > roomLeft())
        return;
    QPlainTextEdit::keyPressEvent(event);
}

void TMemo::insertFromMimeData(const QMimeData* source)
{
    if (!source->hasText())
        return;
    QString text = source->text();
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const int room = roomLeft();
    if (room <= 0)
        return;
    if (text.size() > room)
        text.truncate(room);
    insertPlainText(text);
}
