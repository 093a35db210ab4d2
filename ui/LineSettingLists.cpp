// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "LineSettingLists.h"

#include "LineSettings.h"

#include <QComboBox>

namespace {

QString labelText(std::string_view label)
{
    // A string_view need not end in a zero byte, so its length goes along.
    return QString::fromLatin1(label.data(), qsizetype(label.size()));
}

// Adding the first item selects it; the window starts with nothing selected.
template <typename Table, typename ToText>
void fill(QComboBox* list, const Table& table, ToText toText)
{
    // Without this a second call would list the table twice.
    list->clear();
    for (const auto& entry : table)
        list->addItem(toText(entry));
    // Slots on currentIndexChanged run here too: the first item took the index to 0, and this
    // returns it to -1.
    list->setCurrentIndex(-1);
}

} // namespace

void fillLineSettingLists(QComboBox* baudRate, QComboBox* dataBits, QComboBox* parity, QComboBox* handshake,
                          QComboBox* stopBits)
{
    using namespace linesettings;
    // Row n shows entry n of its table, so reordering a table changes what a stored index selects.
    fill(baudRate, kSpeeds, [](int speed) { return QString::number(speed); });
    fill(dataBits, kDataBits, [](int bits) { return QString::number(bits); });
    fill(parity, kParities, [](const Parity& p) { return labelText(p.label); });
    fill(handshake, kHandshakes, [](const Handshake& h) { return labelText(h.label); });
    fill(stopBits, kStopBits, [](int bits) { return QString::number(bits); });
}
