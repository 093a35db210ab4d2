// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// A vertical pair of arrows that steps a position through a fixed range, wrapping at both ends.
// It is bound to no edit and ignores the keyboard's arrow keys: the favorites editor reads the
// position in its click handler and decides what the edit shows.
#include <QWidget>

class QToolButton;

class TUpDown : public QWidget {
    Q_OBJECT
public:
    enum TUDBtnType { btNext, btPrev };

    explicit TUpDown(QWidget* parent = nullptr);

    int position() const { return m_position; }
    void setPosition(int position);
    void setRange(int min, int max);
    int minimum() const { return m_min; }
    int maximum() const { return m_max; }

    // Moves one step as a click on that arrow would, then emits clicked().
    void step(TUDBtnType button);

signals:
    void clicked(TUDBtnType button);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QToolButton* m_up;
    QToolButton* m_down;
    int m_min = 0;
    int m_max = 7;
    int m_position = 0;
};
