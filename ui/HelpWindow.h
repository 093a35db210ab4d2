// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// The help viewer: shows the program's bundled help text in a window of its own.
// "Show contents" opens or raises it; "quit" closes it, as shut-down asks.
#include <QPointer>
#include <QString>

class QTextBrowser;

class HelpWindow {
public:
    explicit HelpWindow(QString resource = QStringLiteral(":/help/TERMINAL.html"));
    ~HelpWindow();

    void showContents();
    void quit();
    bool isShown() const;

private:
    QString m_resource;
    QPointer<QTextBrowser> m_browser;
};
