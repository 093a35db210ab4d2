// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// A real OpenSSH sshd for the tests, on 127.0.0.1 and a free port, with its own host key,
// config, authorized_keys and pid file in a temporary folder. Runs in the foreground (-D -e) as
// the test's child; start() waits, bounded, until it takes connections.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>

class SshServer {
public:
    SshServer();
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    static bool available();       // sshd and ssh-keygen are installed
    QString dir() const { return m_dir.path(); }
    std::uint16_t port() const { return m_port; }

    // extraConfig: further sshd_config lines (e.g. password or keyboard-interactive settings).
    bool start(const QStringList& extraConfig = {}, int timeoutMs = 10000);
    void stop();
    // SIGKILL to sshd and every process under it: the host is gone mid-session.
    void killAll();

    void authorize(const QByteArray& publicLine);   // appends to its authorized_keys
    QByteArray hostPublicLine() const;               // "ssh-ed25519 AAAA..."
    QString hostFingerprint() const;                 // as ssh-keygen -l gives it
    QByteArray log() const;                          // sshd's stderr so far

private:
    QTemporaryDir m_dir;
    QProcess m_sshd;
    mutable QByteArray m_log;
    std::uint16_t m_port = 0;
};

// Runs a program to its end (bounded); its standard output, or an empty text on failure.
QByteArray runTool(const QString& program, const QStringList& arguments, int* exitCode = nullptr);

// A local login with this password (no home, /bin/sh), named prefix + this process's id, for the
// password and keyboard-interactive tests; its name, or an empty text where it cannot be made
// (not root). The caller removes it with userdel.
QString addPasswordUser(const QString& prefix, const QString& password);

// A password nobody could guess, different on every call.
QString randomSecret();
// A new key pair of that type at path (path and path.pub); the public line.
QByteArray makeKeyPair(const QString& path, const QString& type = QStringLiteral("ed25519"));
// A port on 127.0.0.1 where nothing listens right now.
std::uint16_t freeLoopbackPort();
