// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "HelpWindow.h"

#include "AboutPicture.h"

#include <QFile>
#include <QTextBrowser>

HelpWindow::HelpWindow(QString resource) : m_resource(std::move(resource)) {}

HelpWindow::~HelpWindow()
{
    delete m_browser.data();   // a close's deferred delete may not run once the event loop has ended
}

void HelpWindow::showContents()
{
    if (!m_browser) {
        // A top-level window of its own: it must not close with a hidden main window.
        m_browser = new QTextBrowser;
        m_browser->setAttribute(Qt::WA_DeleteOnClose);
        m_browser->setObjectName(QStringLiteral("HelpBrowser"));
        m_browser->setWindowTitle(QStringLiteral("Kolvane v1.0 Help"));
        m_browser->setWindowIcon(programIcon());   // a window of its own does not inherit the main one's
        m_browser->setOpenExternalLinks(false);
        m_browser->resize(560, 520);
        QFile file(m_resource);
        if (file.open(QIODevice::ReadOnly))
            m_browser->setHtml(QString::fromUtf8(file.readAll()));
        else
            m_browser->setPlainText(QStringLiteral("The help text %1 is missing from this build.").arg(m_resource));
    }
    m_browser->show();
    m_browser->raise();
    m_browser->activateWindow();
}

void HelpWindow::quit()
{
    if (m_browser)
        m_browser->close();   // WA_DeleteOnClose releases it
}

bool HelpWindow::isShown() const
{
    return m_browser && m_browser->isVisible();
}
