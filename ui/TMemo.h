#pragma once
// A multi-line edit whose typing limit counts characters, as the welcome text box needs:
// what the operator types or pastes stops at maxLength, while text set by the program
// (a longer stored welcome text) is shown whole.
#include <QPlainTextEdit>

class TMemo : public QPlainTextEdit {
    Q_OBJECT
    Q_PROPERTY(int maxLength READ maxLength WRITE setMaxLength)
public:
    using QPlainTextEdit::QPlainTextEdit;

    int maxLength() const { return m_maxLength; }
    void setMaxLength(int length) { m_maxLength = length; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    int roomLeft() const;

    int m_maxLength = 0;   // 0: no limit
};
