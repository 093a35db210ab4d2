// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// A headless gateway started as the program starts it, its serial line a TerminalPty.
#include "FaultKit.h"
#include "GatewayFixture.h"
#include "GatewayTexts.h"

#include <QtTest>

struct FaultRig {
    TerminalPty terminal;
    std::unique_ptr<TForm1> form;

    // Settings for COM2 on the terminal's pty, then start-up and Connect serial; true once the
    // terminal has its prompt.
    bool openLink(QMap<QString, QString> settings = {})
    {
        settings.insert(QStringLiteral("ComPort"), QStringLiteral("1"));
        settings.insert(QStringLiteral("ComDevice2"), terminal.slavePath());
        writeStoredSettings(settings);
        form = startGateway();
        form->ConnectSerialClick();
        return terminal.takeUntil("TELNET >").endsWith("TELNET >");
    }

    // "open 127.0.0.1:PORT" typed at the prompt, and the session up.
    bool openSession(quint16 port)
    {
        const QByteArray line = "open 127.0.0.1:" + QByteArray::number(port);
        terminal.type(line + "\r");
        const QByteArray seen = terminal.takeUntil(tryingText("127.0.0.1"));
        if (seen != line + "\r\n" + tryingText("127.0.0.1")) {
            qWarning("terminal saw %s", seen.toHex(' ').constData());
            return false;
        }
        return spinUntil([&] { return form->telnetConnected(); }, 5000);
    }

    int socketFd() const { return form->Sockets1->socketValue(); }

    // The nine session controls disabled and Disconnect IP enabled, or the other way round.
    bool sessionControls(bool inSession) const
    {
        const auto* ui = form->ui();
        for (QWidget* w : std::initializer_list<QWidget*>{ui->TermOpt, ui->EchoOpt, ui->NAWSOpt, ui->TermType, ui->w,
                                                          ui->h, ui->IPaddr, ui->Port, ui->ConnectIP})
            if (w->isEnabled() == inSession)
                return false;
        return ui->DisconnectIP->isEnabled() == inSession;
    }

    bool waitCursor() const
    {
        const auto* ui = form->ui();
        const auto hourglass = [](const QWidget* w) {
            return w->testAttribute(Qt::WA_SetCursor) && w->cursor().shape() == Qt::WaitCursor;
        };
        return hourglass(ui->GroupBox3) && hourglass(ui->TabSheet2);
    }
};
