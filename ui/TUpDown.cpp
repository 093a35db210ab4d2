// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "TUpDown.h"

#include <QToolButton>

TUpDown::TUpDown(QWidget* parent)
    : QWidget(parent), m_up(new QToolButton(this)), m_down(new QToolButton(this))
{
    for (QToolButton* arrow : {m_up, m_down}) {
        arrow->setFocusPolicy(Qt::NoFocus);
        // While an arrow is held, clicked() repeats and the position keeps stepping.
        arrow->setAutoRepeat(true);
    }
    m_up->setArrowType(Qt::UpArrow);
    m_down->setArrowType(Qt::DownArrow);
    m_up->setObjectName("UpArrow");
    m_down->setObjectName("DownArrow");
    connect(m_up, &QToolButton::clicked, this, [this] { step(btNext); });
    connect(m_down, &QToolButton::clicked, this, [this] { step(btPrev); });
}

void TUpDown::setRange(int min, int max)
{
    m_min = min;
    m_max = max;
    // Position 7 under a new range of 0 to 4 becomes 4, without clicked(); min must not exceed
    // max.
    setPosition(m_position);
}

void TUpDown::setPosition(int position)
{
    m_position = qBound(m_min, position, m_max);
}

void TUpDown::step(TUDBtnType button)
{
    // In the range 0 to 7, btNext at 7 gives 0 and btPrev at 0 gives 7.
    if (button == btNext)
        m_position = m_position >= m_max ? m_min : m_position + 1;
    else
        m_position = m_position <= m_min ? m_max : m_position - 1;
    // Sent last, so a handler that calls position() reads the new value.
    emit clicked(button);
}

void TUpDown::resizeEvent(QResizeEvent*)
{
    // Height 25 splits into 12 and 13: the lower arrow takes the odd pixel.
    const int upper = height() / 2;
    m_up->setGeometry(0, 0, width(), upper);
    m_down->setGeometry(0, upper, width(), height() - upper);
}
