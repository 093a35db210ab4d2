// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The serial line lists of the "Serial link" page take their items from the line parameter
// tables, so the lists, the stored indexes and the serial component can never disagree.
class QComboBox;

// Fills each list with its table in table order and leaves it with no selection (the stored
// setting picks one later). Lists that already hold items are emptied first.
void fillLineSettingLists(QComboBox* baudRate, QComboBox* dataBits, QComboBox* parity, QComboBox* handshake,
                          QComboBox* stopBits);
