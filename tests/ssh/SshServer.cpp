// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SshServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Launches a throwaway sshd and runs the command-line tools that prepare its keys and accounts.
// The constructor makes the host key and an empty authorized_keys once; start() then picks a port,
// writes a new config and polls until a connection succeeds. Both files stay in dir(), so they
// carry over from one start() to the next on the same object. stop() and killAll() end the same
// way, with SIGKILL to the whole process tree.
const QString kSshd = QStringLiteral("/usr/sbin/sshd");

bool acceptsConnections(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The process and all its descendants, children before their parent is listed.
void collectTree(qint64 pid, QList<qint64>& out)
{
    // The kernel lists direct children only, hence the recursion. If 10 has child 11 and 11 has
    // child 12, out receives 12, 11, 10. When the file cannot be opened, the pid itself is still
    // added.
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (children.open(QIODevice::ReadOnly))
        for (const QByteArray& child : children.readAll().simplified().split(' '))
            if (!child.isEmpty())
                collectTree(child.toLongLong(), out);
    out << pid;
}

} // namespace

QByteArray runTool(const QString& program, const QStringList& arguments, int* exitCode)
{
    QProcess process;
    process.start(program, arguments);
    // A tool that reads standard input sees its end at once instead of waiting until the time-out.
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(20000);
    // -1 covers a program that did not start, crashed or ran past 20 s. A normal exit with a
    // nonzero code still returns its output, so callers that care must check exitCode.
    if (exitCode)
        *exitCode = finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return finished ? process.readAllStandardOutput() : QByteArray();
}

QString addPasswordUser(const QString& prefix, const QString& password)
{
    if (::geteuid() != 0)
        return {};
    const QString name = prefix + QString::number(::getpid());
    int code = -1;
    runTool(QStringLiteral("useradd"), {"-M", "-s", "/bin/sh", name}, &code);
    if (code != 0)
        return {};
    QProcess chpasswd;
    chpasswd.start(QStringLiteral("chpasswd"));
    // chpasswd takes "name:password" lines on standard input, which keeps the password off the
    // command line.
    chpasswd.write((name + ":" + password + "\n").toUtf8());
    chpasswd.closeWriteChannel();
    if (chpasswd.waitForFinished(10000) && chpasswd.exitStatus() == QProcess::NormalExit && chpasswd.exitCode() == 0)
        return name;
    // The account exists by now, so it is removed before reporting failure: the caller gets no
    // name to delete it by.
    runTool(QStringLiteral("userdel"), {name});
    return {};
}

QString randomSecret()
{
    auto* random = QRandomGenerator::global();
    return QStringLiteral("Kv%1x%2").arg(random->generate()).arg(random->generate());
}

QByteArray makeKeyPair(const QString& path, const QString& type)
{
    // ssh-keygen asks before overwriting an existing key, and nobody is there to answer.
    QFile::remove(path);
    QFile::remove(path + ".pub");
    runTool(QStringLiteral("ssh-keygen"), {"-q", "-t", type, "-N", "", "-C", "test", "-f", path});
    QFile pub(path + ".pub");
    return pub.open(QIODevice::ReadOnly) ? pub.readAll().trimmed() : QByteArray();
}

std::uint16_t freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // sin_port stays 0, which makes the kernel choose an unused port at bind; getsockname then
    // reads it back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool SshServer::available()
{
    return QFile::exists(kSshd) && !QStandardPaths::findExecutable(QStringLiteral("ssh-keygen")).isEmpty();
}

SshServer::SshServer()
{
    makeKeyPair(dir() + "/host_ed25519");
    QFile keys(dir() + "/authorized_keys");
    // Creates the file empty, so no key is accepted until authorize() adds one.
    keys.open(QIODevice::WriteOnly);
}

SshServer::~SshServer()
{
    stop();
}

bool SshServer::start(const QStringList& extraConfig, int timeoutMs)
{
    stop();
    if (::geteuid() == 0)
        ::mkdir("/run/sshd", 0755);   // sshd's privilege separation folder, made at boot elsewhere
    m_port = freeLoopbackPort();
    QStringList config{
        QStringLiteral("Port %1").arg(m_port),
        "ListenAddress 127.0.0.1",
        "HostKey " + dir() + "/host_ed25519",
        "PidFile " + dir() + "/sshd.pid",
        "AuthorizedKeysFile " + dir() + "/authorized_keys",
        "PermitRootLogin prohibit-password",
        "StrictModes no",
        "PrintMotd no",
        "PrintLastLog no",
        "MaxAuthTries 10",
        "LoginGraceTime 60",
    };
    // Settings given by the test come first: sshd keeps the first value it reads.
    config = extraConfig + config;
    // These defaults are added only if the keyword appears nowhere in extraConfig, by a
    // case-sensitive text search. Passing "PasswordAuthentication yes" drops that "no" line but
    // keeps the other two.
    if (!extraConfig.join('\n').contains("UsePAM"))
        config << "UsePAM no";
    if (!extraConfig.join('\n').contains("PasswordAuthentication"))
        config << "PasswordAuthentication no";
    if (!extraConfig.join('\n').contains("KbdInteractiveAuthentication"))
        config << "KbdInteractiveAuthentication no";
    QFile file(dir() + "/sshd_config");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(config.join('\n').toUtf8() + '\n');
    file.close();

    m_sshd.setProcessChannelMode(QProcess::SeparateChannels);
    // -D keeps sshd as the direct child, so m_sshd's process id is the root that killAll() walks
    // from; -e sends its messages to the stderr that log() collects.
    m_sshd.start(kSshd, {"-D", "-e", "-f", dir() + "/sshd_config"});
    if (!m_sshd.waitForStarted(timeoutMs))
        return false;
    // This wait gets its own timeoutMs after the one for launching. If it runs out, sshd is left
    // running until the next start(), stop() or the destructor.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (m_sshd.state() != QProcess::Running)
            return false;
        if (acceptsConnections(m_port))
            return true;
        QThread::msleep(20);
    }
    return false;
}

void SshServer::stop()
{
    if (m_sshd.state() == QProcess::NotRunning)
        return;
    killAll();
}

void SshServer::killAll()
{
    if (m_sshd.state() == QProcess::NotRunning)
        return;
    QList<qint64> tree;
    // The tree is gathered before the first kill, since children of a dead process get a new
    // parent and could no longer be found from here.
    collectTree(m_sshd.processId(), tree);
    for (const qint64 pid : tree)
        ::kill(pid_t(pid), SIGKILL);
    // Reaps sshd and brings m_sshd back to NotRunning, which a later start() needs.
    m_sshd.waitForFinished(5000);
}

void SshServer::authorize(const QByteArray& publicLine)
{
    // sshd reads this file at each login attempt, so a key can be added while it runs.
    QFile keys(dir() + "/authorized_keys");
    keys.open(QIODevice::Append);
    keys.write(publicLine + '\n');
}

QByteArray SshServer::hostPublicLine() const
{
    QFile pub(dir() + "/host_ed25519.pub");
    if (!pub.open(QIODevice::ReadOnly))
        return {};
    // Drops the trailing comment: "ssh-ed25519 AAAA... test" becomes "ssh-ed25519 AAAA...".
    const QList<QByteArray> fields = pub.readAll().simplified().split(' ');
    return fields.size() >= 2 ? fields[0] + ' ' + fields[1] : QByteArray();
}

QString SshServer::hostFingerprint() const
{
    // "256 SHA256:xxxx comment (ED25519)"
    const QByteArray out = runTool(QStringLiteral("ssh-keygen"), {"-l", "-E", "sha256", "-f", dir() + "/host_ed25519.pub"});
    // value(1) gives an empty text if ssh-keygen printed nothing, where indexing would be out of
    // range.
    return QString::fromLatin1(out.split(' ').value(1));
}

QByteArray SshServer::log() const
{
    // Reading empties the process's buffer, so the text is kept in m_log and each call returns the
    // earlier output too.
    m_log += const_cast<QProcess&>(m_sshd).readAllStandardError();
    return m_log;
}
