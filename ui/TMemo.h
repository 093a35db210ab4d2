// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// A multi-line edit whose typing limit counts characters as the stored text holds them, as the
// welcome text box needs: a line break is stored as CR LF and so counts as two. Whatever the
// operator adds (typed keys, a paste or a drop, an input method's text) stops at maxLength; text
// set by the program (a longer stored welcome text) is shown whole, and deleting is always possible.
#include <QPlainTextEdit>

class TMemo : public QPlainTextEdit {
    Q_OBJECT
    Q_PROPERTY(int maxLength READ maxLength WRITE setMaxLength)
public:
    using QPlainTextEdit::QPlainTextEdit;

    int maxLength() const { return m_maxLength; }
    void setMaxLength(int length) { m_maxLength = length; }

    // The length of a text once stored: every line break (LF, or the editor's block and line
    // separators) counts as the two characters CR LF.
    static int storedLength(const QString& text);

    // The whole text as the link sends it and the store keeps it: each line break as CR LF, every
    // other character exactly as it stands. toPlainText() will not do: it also turns a no-break
    // space (U+00A0) into a plain space.
    QString storedText() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    int roomLeft() const;
    QString fitted(QString text) const;

    int m_maxLength = 0;   // 0: no limit
};
