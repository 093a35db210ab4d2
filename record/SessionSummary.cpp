// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SessionSummary.h"

namespace {

// Texts come from hosts and terminals: a control character would break the one line in two.
QString oneLine(const QString& text)
{
    QString out = text;
    for (QChar& c : out)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char('?');
    return out;
}

} // namespace

QString sessionEndLine(const SessionSummary& s)
{
    const QString who = s.user.isEmpty() ? oneLine(s.host) : oneLine(s.user) + QLatin1Char('@') + oneLine(s.host);
    QString line = QStringLiteral("session ended: %1 %2 %3: %4 bytes to the terminal, %5 from it, %6 s, %7")
                       .arg(oneLine(s.line), oneLine(s.protocol), who)
                       .arg(s.bytesShown)
                       .arg(s.bytesTyped)
                       .arg(QString::number(double(qMax<qint64>(s.durationMs, 0)) / 1000.0, 'f', 1),
                            s.how.isEmpty() ? QStringLiteral("ended") : oneLine(s.how));
    line += s.recordFile.isEmpty() ? QStringLiteral(", no record") : QStringLiteral(", record ") + oneLine(s.recordFile);
    return line;
}
