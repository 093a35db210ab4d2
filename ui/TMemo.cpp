// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "TMemo.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextDocument>
#include <QTextCursor>

#include <algorithm>

#include <climits>

namespace {

bool isLineBreak(QChar c)
{
    return c == QLatin1Char('\n') || c == QChar::ParagraphSeparator || c == QChar::LineSeparator;
}

// What a key press adds to the text: the editor types a key's text when it is not a control
// character, and a tab too; Return and Enter start a new line.
QString typedText(const QKeyEvent& event)
{
    if (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter)
        return QStringLiteral("\n");
    const QString text = event.text();
    if (text.isEmpty())
        return {};
    const QChar first = text.front();
    if (first.category() == QChar::Other_Control && first != QLatin1Char('\t'))
        return {};   // Backspace, Delete, Escape, Ctrl+letter: they edit or do nothing
    return text;
}

} // namespace

int TMemo::storedLength(const QString& text)
{
    return int(text.size()) + int(std::count_if(text.cbegin(), text.cend(), isLineBreak));
}

QString TMemo::storedText() const
{
    // The raw text ends its blocks with U+2029; Shift+Return types U+2028 inside one. No other
    // character is touched.
    QString text = document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1String("\r\n"));
    text.replace(QChar::LineSeparator, QLatin1String("\r\n"));
    return text;
}

int TMemo::roomLeft() const
{
    if (m_maxLength <= 0)
        return INT_MAX;
    // What is added replaces the selection, so the selection's characters are free again.
    return m_maxLength - storedLength(toPlainText()) + storedLength(textCursor().selectedText());
}

// The part of an added text that fits, cut before the first character that would pass the limit.
// A line break is kept whole or not at all, and so is a surrogate pair.
QString TMemo::fitted(QString text) const
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));   // a lone CR becomes a line break too
    const int room = roomLeft();
    int used = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const qsizetype width = text.at(end).isHighSurrogate() && end + 1 < text.size() ? 2 : 1;
        const int cost = isLineBreak(text.at(end)) ? 2 : int(width);
        if (used + cost > room)
            break;
        used += cost;
        end += width;
    }
    text.truncate(end);
    return text;
}

void TMemo::keyPressEvent(QKeyEvent* event)
{
    const QString typed = typedText(*event);
    if (!typed.isEmpty() && storedLength(typed) > roomLeft()) {
        event->accept();   // refused, as a full edit does: the key goes nowhere else
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void TMemo::insertFromMimeData(const QMimeData* source)
{
    if (!source->hasText())
        return;
    const QString text = fitted(source->text());
    if (!text.isEmpty())
        insertPlainText(text);
}

void TMemo::inputMethodEvent(QInputMethodEvent* event)
{
    const QString commit = event->commitString();
    const QString kept = commit.isEmpty() ? commit : fitted(commit);
    if (kept.size() == commit.size()) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    QInputMethodEvent shortened(event->preeditString(), event->attributes());
    shortened.setCommitString(kept, event->replacementStart(), event->replacementLength());
    QPlainTextEdit::inputMethodEvent(&shortened);
    event->accept();
}
