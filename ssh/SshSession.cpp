// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "SshSession.h"

#include "ClientKey.h"
#include "CommPortDriver.h"
#include "KnownHosts.h"
#include "NameService.h"
#include "PosixFile.h"
#include "Product.h"
#include "SecretBuffer.h"
#include "NetErrorText.h"
#include "Sockets.h"
#include "TcpConnect.h"

#include <QDir>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr qsizetype kGatherBytes = 64 * 1024;   // the most one write to the terminal carries
constexpr int kGathersPerTurn = 16;             // then the event loop gets a turn (the terminal's input)
constexpr qsizetype kToHostHighWater = 1 << 20;   // more queued for the host makes the terminal wait
constexpr auto kToHostPatience = std::chrono::seconds(30);
constexpr int kInteractiveTries = 3;


QByteArray bytesOf(std::string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

QString text(std::string_view latin1)
{
    return QString::fromLatin1(latin1.data(), qsizetype(latin1.size()));
}

QByteArray bytesOf(const std::string& text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

QString currentUserName()
{
    if (const passwd* entry = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(entry->pw_name);
    return QString::number(::geteuid());
}

QByteArray keyComment()
{
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return "kolvane@" + QByteArray(host);
}

QString libsshError(ssh_session session)
{
    const QString text = QString::fromLocal8Bit(ssh_get_error(session)).trimmed();
    return text.isEmpty() ? QStringLiteral("SSH connection lost") : text;
}

// The host key algorithms libssh offers, those of the key types known_hosts holds for the host
// first; the others follow in libssh's own order, so an unknown host can still be asked about.
QByteArray hostKeyPreference(const QList<QByteArray>& storedTypes)
{
    static const QList<QByteArray> kSupported{"ssh-ed25519",         "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
                                              "ecdsa-sha2-nistp256", "rsa-sha2-512",        "rsa-sha2-256"};
    QList<QByteArray> order;
    for (const QByteArray& type : storedTypes) {
        if (type == "ssh-rsa")   // the key type of an RSA key; its signatures are these two
            order << "rsa-sha2-512" << "rsa-sha2-256";
        else if (kSupported.contains(type))
            order << type;
    }
    for (const QByteArray& type : kSupported)
        if (!order.contains(type))
            order << type;
    return order.join(',');
}

} // namespace

struct SshSession::Connection {
    enum class Phase { TcpConnect, Handshake, Asking, Authentication, Channel, Up };
    enum class AuthStep { None, OwnKey, Agent, KeyboardInteractive, Password, Failed };
    enum class ChannelStep { Open, Pty, Shell };

    explicit Connection(quint64 id) : serial(id) {}
    ~Connection()
    {
        unwatch();
        if (channel)
            ssh_channel_free(channel);
        if (session) {
            ssh_disconnect(session);
            ssh_free(session);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void unwatch()
    {
        for (QSocketNotifier* notifier : {reader, writer}) {
            if (notifier) {
                notifier->setEnabled(false);
                notifier->deleteLater();   // may be the notifier whose activation is running now
            }
        }
        reader = writer = nullptr;
    }

    const quint64 serial;
    Phase phase = Phase::TcpConnect;
    bool wasUp = false;

    std::vector<nameservice::HostAddress> addresses;
    UniqueFd fd;   // ours throughout: libssh leaves a socket it was given open; closed after the session
    QSocketNotifier* reader = nullptr;
    QSocketNotifier* writer = nullptr;

    ssh_session session = nullptr;
    ssh_channel channel = nullptr;
    // Tells when stderr data has been buffered. Any libssh call may take packets in, and a
    // read of stdout that finds nothing left says nothing of stderr; without this a block
    // taken in by the other stream's read would wait unseen in libssh.
    ssh_channel_callbacks_struct callbacks{};
    bool stderrWaiting = false;
    bool mustRead = false;   // a libssh call took something in for the channel that nobody has read yet
    SshKeyPtr clientKey;

    AuthStep authStep = AuthStep::None;
    int methods = 0;
    int interactiveTries = 0;
    bool answeredKeyboardInteractive = false;   // prompts were answered: no password round after it
    bool passwordReady = false;
    ChannelStep channelStep = ChannelStep::Open;

    Question question = Question::HostKey;
    bool echoAnswer = false;
    SecretBuffer answer;
    int promptIndex = 0;
    int promptCount = 0;
    QList<knownhosts::StoredKey> storedKeys;   // known_hosts' lines for the host, as read when the handshake began
    QString hostName;        // as known_hosts names the host
    QByteArray hostKeyType;
    QByteArray hostKeyBlob;

    QByteArray toHost;       // terminal bytes not yet written to the channel (no room in its window, or
                             // a flush queued for the rest of the terminal's read)
    bool flushQueued = false;
    qsizetype toHostPos = 0;
};

SshSession::SshSession(TerminalWriter toTerminal, QObject* parent)
    : QObject(parent),
      m_toTerminal(std::move(toTerminal)),
      m_addressPatience(std::chrono::seconds(TSockets::kDefaultTimeout)),
      m_connect(new TcpConnect([this](UniqueFd socket, int posixError) { tcpConnected(std::move(socket), posixError); },
                               this)),
      m_handshakePatience(std::chrono::seconds(TSockets::kDefaultTimeout)),
      m_handshakeTimer(new QTimer(this)),
      m_flushTimer(new QTimer(this))
{
    m_handshakeTimer->setSingleShot(true);
    connect(m_handshakeTimer, &QTimer::timeout, this, &SshSession::handshakeTimedOut);
    m_flushTimer->setSingleShot(true);
    m_flushTimer->setInterval(0);
    connect(m_flushTimer, &QTimer::timeout, this, [this] {
        if (!m_conn || !m_conn->flushQueued)
            return;
        const quint64 serial = m_conn->serial;
        sendTerminalInput();
        if (isCurrent(serial))
            updateNotifiers();
    });
}

// A peer that took the connection and never speaks SSH (a telnet port, a silent listener, a banner
// and then nothing), or one that stops answering half-way through the login.
void SshSession::handshakeTimedOut()
{
    if (!m_conn || m_conn->phase == Connection::Phase::Up || m_conn->phase == Connection::Phase::Asking)
        return;
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(m_handshakePatience).count();
    endAtPrompt(QStringLiteral("ssh: the host did not complete the SSH login within %1 s").arg(seconds));
}

SshSession::~SshSession()
{
    release();
}

void SshSession::setKeyDirectory(const QString& dir)
{
    m_keyDirectory = dir;
}

QString SshSession::keyFile(const char* name) const
{
    return QDir(m_keyDirectory).filePath(QString::fromLatin1(name));
}

bool SshSession::isActive() const
{
    return m_conn != nullptr || m_dropped;
}

SessionState SshSession::state() const
{
    if (m_dropped)
        return SessionState::Dropped;
    if (!m_conn)
        return SessionState::Idle;
    return m_conn->phase == Connection::Phase::Up ? SessionState::Up : SessionState::Connecting;
}

void SshSession::open(const SessionTarget& target, const TerminalProfile& profile)
{
    SshTarget ssh;
    ssh.user = target.user;
    ssh.host = target.host;
    ssh.connectHost = target.connectHost.empty() ? target.host : target.connectHost;
    ssh.port = std::uint16_t(std::clamp(std::atoi(target.port.c_str()), 0, 65535));
    if (target.port.empty())
        ssh.port = 22;
    SshTerminal terminal;
    terminal.termType = QString::fromLatin1(profile.termType.data(), qsizetype(profile.termType.size()));
    terminal.cols = profile.width;
    terminal.rows = profile.height;
    terminal.clearScreenOnClose = profile.clearScreenOnClose;
    terminal.echoAnswers = profile.echoOpt;
    open(ssh, terminal);
}

// Held: the read notifier goes off and the channel is not read, so libssh takes no more of the
// host's data and its window fills. Released: what libssh already holds is read at the next turn,
// where no notifier would report it.
void SshSession::holdHostData(bool held)
{
    if (m_hostHeld == held)
        return;
    m_hostHeld = held;
    if (!m_conn)
        return;
    updateNotifiers();
    if (!held) {
        const quint64 serial = m_conn->serial;
        QMetaObject::invokeMethod(this, [this, serial] { if (isCurrent(serial)) step(); }, Qt::QueuedConnection);
    }
}

bool SshSession::isPending() const
{
    return m_conn && m_conn->phase != Connection::Phase::Asking && m_conn->phase != Connection::Phase::Up;
}

bool SshSession::isCurrent(quint64 serial) const
{
    return m_conn && m_conn->serial == serial;
}

void SshSession::writeTerminal(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    m_atLineStart = bytes.endsWith('\n');
    if (m_toTerminal)
        m_toTerminal(bytes);
}

void SshSession::writeHostData(const QByteArray& bytes)
{
    if (!m_hostData) {
        writeTerminal(bytes);
        return;
    }
    if (bytes.isEmpty())
        return;
    m_atLineStart = bytes.endsWith('\n');
    m_hostData(bytes);
}

void SshSession::writeOnOwnLine(const QByteArray& text)
{
    writeTerminal(m_atLineStart ? text : "\r\n" + text);
}

void SshSession::log(const QString& lines)
{
    for (const QString& line : lines.split(QStringLiteral("\r\n")))
        emit statusLine(line);
}

void SshSession::setTakesInput(bool takes)
{
    if (m_takesInput == takes)
        return;
    m_takesInput = takes;
    emit takesTerminalInput(takes);
}

void SshSession::open(const SshTarget& target, const SshTerminal& terminal)
{
    release();
    if (m_dropped) {
        m_dropped = false;
        emit sessionUp(false);
    }
    m_target = target;
    m_terminal = terminal;
    if (m_target.user.empty())
        m_target.user = currentUserName().toStdString();

    auto conn = std::make_unique<Connection>(m_nextSerial++);
    conn->addresses = nameservice::resolveHost(m_target.host.c_str());
    if (conn->addresses.empty()) {
        writeTerminal(bytesOf(sessiontext::onOwnLine(product::kHostNotResolved)));
        emit statusLine(text(product::kHostNotResolved));
        writeTerminal(bytesOf(product::kPrompt));
        return;
    }
    writeTerminal(bytesOf(sessiontext::tryingOnTerminal(m_target.host)));
    emit statusLine(text(sessiontext::trying(m_target.host)));
    emit telStatus(text(product::kTryingCaption));
    m_conn = std::move(conn);
    setTakesInput(true);

    if (m_keyDirectory.isEmpty() || !QDir().mkpath(m_keyDirectory)) {
        endAtPrompt(QStringLiteral("ssh: no folder for known_hosts and the gateway's key"));
        return;
    }
    ClientKey key = loadOrCreateClientKey(keyFile("id_ed25519"), keyComment());
    if (key.created) {
        emit statusLine(QStringLiteral("New ssh key %1; to let the gateway log in, add this line to the "
                                       "host's ~/.ssh/authorized_keys:").arg(keyFile("id_ed25519")));
        emit statusLine(QString::fromLatin1(key.publicLine));
    }
    if (!key.error.isEmpty())
        emit statusLine(key.error);
    m_conn->clientKey = std::move(key.key);

    m_connect->start(std::move(m_conn->addresses), m_target.port, m_addressPatience);
}

void SshSession::watchSocket()
{
    Connection& c = *m_conn;
    const quint64 serial = c.serial;
    const int fd = c.fd.get();
    c.reader = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    c.writer = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(c.reader, &QSocketNotifier::activated, this, [this, serial] { if (isCurrent(serial)) step(); });
    connect(c.writer, &QSocketNotifier::activated, this, [this, serial] { if (isCurrent(serial)) step(); });
}

void SshSession::updateNotifiers()
{
    if (!m_conn || !m_conn->reader)
        return;
    const Connection& c = *m_conn;
    // While a question waits for the terminal nothing is read: the host has nothing to say then,
    // and an unread socket must not wake us over and over.
    // While the host's data is held, the reader is off too, and the writer is on only for bytes of
    // ours the host's window had no room for: typed bytes still go out from fromTerminal.
    const bool held = m_hostHeld && c.phase == Connection::Phase::Up;
    c.reader->setEnabled(c.phase != Connection::Phase::Asking && !held);
    c.writer->setEnabled(c.session && outputWaiting() && (!held || c.toHostPos < c.toHost.size()));
    if (c.phase == Connection::Phase::Up && c.mustRead && !held) {
        // That flush took something in for the channel, which no notifier will report.
        const quint64 serial = c.serial;
        QMetaObject::invokeMethod(this, [this, serial] { if (isCurrent(serial)) step(); }, Qt::QueuedConnection);
    }
}
// libssh's own "write pending" flag stays set after every send until its own poll has seen the
// socket writable, even when the kernel took every byte; a write notifier on that flag alone fires
// for as long as nobody runs that poll (a question waiting for the terminal: endlessly). A flush
// without waiting does nothing when no byte waits, and otherwise sends what the socket takes now.
bool SshSession::outputWaiting()
{
    Connection& c = *m_conn;
    if (!(ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING))
        return false;
    return ssh_blocking_flush(c.session, 0) == SSH_AGAIN;
}

void SshSession::step()
{
    if (!m_conn)
        return;
    const quint64 serial = m_conn->serial;
    if (m_conn->session && (ssh_get_poll_flags(m_conn->session) & SSH_WRITE_PENDING)
        && ssh_blocking_flush(m_conn->session, 0) == SSH_ERROR) {
        endWithTransportError(libsshError(m_conn->session));
        return;
    }
    switch (m_conn->phase) {
    case Connection::Phase::TcpConnect:
        break;   // TcpConnect reports it
    case Connection::Phase::Handshake:
        stepHandshake();
        break;
    case Connection::Phase::Authentication:
        stepAuthentication();
        break;
    case Connection::Phase::Channel:
        stepChannel();
        break;
    case Connection::Phase::Up:
        // Writing may take packets in (a window adjust, data, the close), so reading comes last:
        // what is left inside libssh when this returns, no notifier would ever report.
        flushToHost();
        if (isCurrent(serial))
            pumpChannel();
        break;
    case Connection::Phase::Asking:
        break;
    }
    if (isCurrent(serial))
        updateNotifiers();
}

void SshSession::tcpConnected(UniqueFd socket, int posixError)
{
    if (!m_conn || m_conn->phase != Connection::Phase::TcpConnect)
        return;
    if (posixError != 0) {
        endWithTransportError(networkErrorText(posixError));
        return;
    }
    Connection& c = *m_conn;
    c.fd = std::move(socket);
    watchSocket();
    startHandshake();
}

// The TCP connection is up: libssh takes over on its socket, and the host has the handshake
// patience to come through the key exchange, the login and the channel.
void SshSession::startHandshake()
{
    Connection& c = *m_conn;
    m_handshakeTimer->start(m_handshakePatience);
    // known_hosts is read here, by the gateway's own bounded reader that never waits on a FIFO,
    // and only here: the host key is checked against what was read.
    QString error;
    std::optional<QByteArray> knownHosts = knownhosts::read(keyFile("known_hosts"), &error);
    if (!knownHosts) {
        endAtPrompt(error);
        return;
    }
    c.hostName = knownhosts::hostName(QString::fromStdString(m_target.connectHost), m_target.port);
    c.storedKeys = knownhosts::storedKeys(*knownHosts, c.hostName);
    c.session = ssh_new();
    if (!c.session) {
        endWithTransportError(QStringLiteral("SSH session could not be made"));
        return;
    }
    const int noConfig = 0;
    const QByteArray sshDir = m_keyDirectory.toLocal8Bit();
    const long port = m_target.port;
    // No ~/.ssh/config, no ~/.ssh: what the gateway does depends on its own files only. libssh
    // opens no file of its own either: its known_hosts files are the empty /dev/null, and the host
    // key types stored for the host are asked for first, as libssh would from the file itself.
    ssh_options_set(c.session, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
    ssh_options_set(c.session, SSH_OPTIONS_SSH_DIR, sshDir.constData());
    ssh_options_set(c.session, SSH_OPTIONS_HOST, m_target.connectHost.c_str());
    ssh_options_set(c.session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(c.session, SSH_OPTIONS_USER, m_target.user.c_str());
    ssh_options_set(c.session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(c.session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    const QByteArray hostKeys = hostKeyPreference(knownhosts::keyTypes(c.storedKeys));
    ssh_options_set(c.session, SSH_OPTIONS_HOSTKEYS, hostKeys.constData());
    const socket_t fd = c.fd.get();
    ssh_options_set(c.session, SSH_OPTIONS_FD, &fd);
    ssh_set_blocking(c.session, 0);
    c.phase = Connection::Phase::Handshake;
    const quint64 serial = c.serial;
    stepHandshake();
    if (isCurrent(serial))
        updateNotifiers();
}

void SshSession::stepHandshake()
{
    const int rc = ssh_connect(m_conn->session);
    if (rc == SSH_AGAIN)
        return;
    if (rc != SSH_OK) {
        endWithTransportError(libsshError(m_conn->session));
        return;
    }
    checkHostKey();
}

void SshSession::checkHostKey()
{
    Connection& c = *m_conn;
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(c.session, &key) != SSH_OK) {
        endWithTransportError(libsshError(c.session));
        return;
    }
    const SshKeyPtr owner(key);
    const QByteArray text = publicKeyText(key);   // "type base64"
    c.hostKeyType = text.left(text.indexOf(' '));
    c.hostKeyBlob = QByteArray::fromBase64(text.mid(text.indexOf(' ') + 1));
    const QString path = keyFile("known_hosts");
    const QString fingerprint = knownhosts::sha256Fingerprint(c.hostKeyBlob);
    const knownhosts::Lookup found = knownhosts::lookup(c.storedKeys, c.hostKeyType, c.hostKeyBlob);
    switch (found.result) {
    case knownhosts::Lookup::Result::Match:
        c.phase = Connection::Phase::Authentication;
        stepAuthentication();
        return;
    case knownhosts::Lookup::Result::Unknown:
        ask(Question::HostKey,
            QStringLiteral("The authenticity of host '%1' can't be established.\r\n"
                           "%2 key fingerprint is %3.\r\nAccept this host key? (yes/no) ")
                .arg(c.hostName, QString::fromLatin1(c.hostKeyType), fingerprint)
                .toUtf8(),
            m_terminal.echoAnswers);
        return;
    case knownhosts::Lookup::Result::Differs: {
        const QString warning =
            QStringLiteral("WARNING: the host key of %1 is not the one stored for it!\r\n"
                           "It offers the %2 key %3.\r\n"
                           "The stored %4 key is on line %5 of %6; remove that line only if the host's key "
                           "was changed on purpose.")
                .arg(c.hostName, QString::fromLatin1(c.hostKeyType), fingerprint,
                     QString::fromLatin1(found.storedType))
                .arg(found.line)
                .arg(path);
        writeOnOwnLine(warning.toUtf8());
        log(warning);
        endAtPrompt(QStringLiteral("Host key refused: not connected"));
        return;
    }
    }
}

void SshSession::stepAuthentication()
{
    using AuthStep = Connection::AuthStep;
    for (;;) {
        Connection& c = *m_conn;
        const auto next = [&c] { c.authStep = AuthStep(int(c.authStep) + 1); };
        int rc = SSH_AUTH_DENIED;
        switch (c.authStep) {
        case AuthStep::None:
            rc = ssh_userauth_none(c.session, nullptr);
            break;
        case AuthStep::OwnKey:
            if (!c.clientKey || !(c.methods & SSH_AUTH_METHOD_PUBLICKEY)) {
                next();
                continue;
            }
            rc = ssh_userauth_publickey(c.session, nullptr, c.clientKey.get());
            break;
        case AuthStep::Agent: {
            const char* agent = std::getenv("SSH_AUTH_SOCK");
            if (!agent || !*agent || !(c.methods & SSH_AUTH_METHOD_PUBLICKEY)) {
                next();
                continue;
            }
            rc = ssh_userauth_agent(c.session, nullptr);
            break;
        }
        case AuthStep::KeyboardInteractive:
            if (!(c.methods & SSH_AUTH_METHOD_INTERACTIVE) || c.interactiveTries >= kInteractiveTries) {
                next();
                continue;
            }
            rc = ssh_userauth_kbdint(c.session, nullptr, nullptr);
            break;
        case AuthStep::Password:
            if (!(c.methods & SSH_AUTH_METHOD_PASSWORD) || c.answeredKeyboardInteractive
                || c.interactiveTries >= kInteractiveTries) {
                next();
                continue;
            }
            if (!c.passwordReady) {
                ask(Question::Password,
                    QStringLiteral("%1@%2's password: ")
                        .arg(QString::fromStdString(m_target.user), QString::fromStdString(m_target.host))
                        .toUtf8(),
                    false);
                return;
            }
            rc = ssh_userauth_password(c.session, nullptr, c.answer.c_str());
            break;
        case AuthStep::Failed:
            endAtPrompt(QStringLiteral("Permission denied: SSH authentication failed for %1@%2")
                            .arg(QString::fromStdString(m_target.user), QString::fromStdString(m_target.host)));
            return;
        }

        if (rc == SSH_AUTH_AGAIN)
            return;
        if (c.authStep == AuthStep::Password) {
            c.answer.clear();   // the server has it; nothing of it stays here
            c.passwordReady = false;
        }
        if (rc == SSH_AUTH_ERROR) {
            endWithTransportError(libsshError(c.session));
            return;
        }
        if (rc == SSH_AUTH_SUCCESS) {
            c.phase = Connection::Phase::Channel;
            stepChannel();
            return;
        }
        if (rc == SSH_AUTH_INFO) {
            c.promptIndex = 0;
            c.promptCount = ssh_userauth_kbdint_getnprompts(c.session);
            const QString name = QString::fromUtf8(ssh_userauth_kbdint_getname(c.session)).trimmed();
            const QString instruction = QString::fromUtf8(ssh_userauth_kbdint_getinstruction(c.session)).trimmed();
            for (const QString& text : {name, instruction})
                if (!text.isEmpty())
                    writeOnOwnLine(text.toUtf8() + "\r\n");
            if (c.promptCount <= 0)
                continue;   // an empty round: answered by asking again
            c.answeredKeyboardInteractive = true;
            askNextKeyboardInteractivePrompt();
            return;
        }
        // Denied, or a partial success that needs a further method.
        c.methods = ssh_userauth_list(c.session, nullptr);
        // A typed answer that was wrong costs one of the three tries; a keyboard-interactive
        // round the server denies before asking anything (no device behind it) costs none.
        const bool typed = c.authStep == AuthStep::Password
            || (c.authStep == AuthStep::KeyboardInteractive && c.answeredKeyboardInteractive);
        if (typed && rc == SSH_AUTH_DENIED && ++c.interactiveTries < kInteractiveTries) {
            writeOnOwnLine(QByteArrayLiteral("Permission denied, please try again.\r\n"));
            continue;
        }
        next();
    }
}

void SshSession::askNextKeyboardInteractivePrompt()
{
    Connection& c = *m_conn;
    char echo = 0;
    const char* prompt = ssh_userauth_kbdint_getprompt(c.session, unsigned(c.promptIndex), &echo);
    ask(Question::KeyboardInteractive, QByteArray(prompt ? prompt : "Response: "), echo != 0 && m_terminal.echoAnswers);
}

void SshSession::ask(Question question, const QByteArray& prompt, bool echo)
{
    Connection& c = *m_conn;
    c.phase = Connection::Phase::Asking;
    c.question = question;
    c.echoAnswer = echo;
    c.answer.clear();
    m_handshakeTimer->stop();   // the terminal's time to answer is not the host's
    writeOnOwnLine(prompt);
    updateNotifiers();
}

void SshSession::takeAnswerByte(std::uint8_t byte)
{
    Connection& c = *m_conn;
    switch (byte) {
    case '\r':
        answered();
        return;
    case '\n':
    case 0:
        return;   // CR LF terminals end the answer once
    case 3:
        cancel();
        return;
    case 8:
    case 127:
        if (c.answer.eraseLast() && c.echoAnswer)
            writeTerminal(QByteArrayLiteral("\b \b"));
        return;
    default:
        if (c.answer.append(char(byte)) && c.echoAnswer)
            writeTerminal(QByteArray(1, char(byte)));
        return;
    }
}

void SshSession::answered()
{
    Connection& c = *m_conn;
    writeTerminal(QByteArrayLiteral("\r\n"));
    m_handshakeTimer->start(m_handshakePatience);
    switch (c.question) {
    case Question::HostKey: {
        const bool yes = QByteArray(c.answer.c_str()).trimmed().toLower() == "yes";
        c.answer.clear();
        if (!yes) {
            endAtPrompt(QStringLiteral("Host key not accepted: not connected"));
            return;
        }
        const QString path = keyFile("known_hosts");
        QString error;
        if (!knownhosts::append(path, knownhosts::entry(c.hostName, c.hostKeyType, c.hostKeyBlob), &error)) {
            endAtPrompt(error);
            return;
        }
        emit statusLine(QStringLiteral("Host key of %1 added to %2").arg(c.hostName, path));
        c.phase = Connection::Phase::Authentication;
        stepAuthentication();
        return;
    }
    case Question::KeyboardInteractive:
        ssh_userauth_kbdint_setanswer(c.session, unsigned(c.promptIndex), c.answer.c_str());
        c.answer.clear();
        if (++c.promptIndex < c.promptCount) {
            askNextKeyboardInteractivePrompt();
            return;
        }
        c.phase = Connection::Phase::Authentication;
        stepAuthentication();
        return;
    case Question::Password:
        c.passwordReady = true;
        c.phase = Connection::Phase::Authentication;
        stepAuthentication();
        return;
    }
}

void SshSession::stepChannel()
{
    using ChannelStep = Connection::ChannelStep;
    Connection& c = *m_conn;
    if (!c.channel) {
        if (!(c.channel = ssh_channel_new(c.session))) {
            endWithTransportError(libsshError(c.session));
            return;
        }
        c.callbacks.userdata = &c;
        c.callbacks.channel_data_function = [](ssh_session, ssh_channel, void*, uint32_t, int isStderr,
                                               void* conn) -> int {
            auto* c = static_cast<Connection*>(conn);
            c->mustRead = true;
            if (isStderr)
                c->stderrWaiting = true;
            return 0;   // nothing taken: the bytes stay in the channel's buffer for pumpChannel
        };
        // The end of the channel, too, may arrive inside a write.
        c.callbacks.channel_eof_function = [](ssh_session, ssh_channel, void* conn) {
            static_cast<Connection*>(conn)->mustRead = true;
        };
        c.callbacks.channel_close_function = [](ssh_session, ssh_channel, void* conn) {
            static_cast<Connection*>(conn)->mustRead = true;
        };
        ssh_callbacks_init(&c.callbacks);
        ssh_set_channel_callbacks(c.channel, &c.callbacks);
    }
    for (;;) {
        int rc = SSH_ERROR;
        switch (c.channelStep) {
        case ChannelStep::Open:
            rc = ssh_channel_open_session(c.channel);
            break;
        case ChannelStep::Pty: {
            const QByteArray type = m_terminal.termType.toLatin1();
            rc = ssh_channel_request_pty_size(c.channel, type.constData(), std::max(m_terminal.cols, 1),
                                              std::max(m_terminal.rows, 1));
            break;
        }
        case ChannelStep::Shell:
            rc = ssh_channel_request_shell(c.channel);
            break;
        }
        if (rc == SSH_AGAIN)
            return;
        if (rc != SSH_OK && ssh_is_connected(c.session) != 1) {
            endWithTransportError(libsshError(c.session));
            return;
        }
        switch (c.channelStep) {
        case ChannelStep::Open:
            if (rc != SSH_OK) {
                endAtPrompt(QStringLiteral("The host refused a session: ") + libsshError(c.session));
                return;
            }
            c.channelStep = ChannelStep::Pty;
            continue;
        case ChannelStep::Pty:
            if (rc != SSH_OK)   // a shell without a terminal still works, as with OpenSSH's client
                emit statusLine(QStringLiteral("The host gave the session no terminal (pty)"));
            c.channelStep = ChannelStep::Shell;
            continue;
        case ChannelStep::Shell:
            if (rc != SSH_OK) {
                endAtPrompt(QStringLiteral("The host refused a shell: ") + libsshError(c.session));
                return;
            }
            becomeUp();
            return;
        }
    }
}

void SshSession::becomeUp()
{
    Connection& c = *m_conn;
    m_handshakeTimer->stop();
    c.phase = Connection::Phase::Up;
    c.wasUp = true;
    const QString connected = text(sessiontext::connected(m_target.host));
    emit statusLine(connected);
    emit telStatus(connected);
    const quint64 serial = c.serial;
    emit sessionUp(true);
    if (isCurrent(serial))
        pumpChannel();   // the host may have sent its first bytes with the shell's answer
}

void SshSession::pumpChannel()
{
    const quint64 serial = m_conn->serial;
    for (int gathers = 0; isCurrent(serial) && !m_hostHeld; ++gathers) {
        if (gathers == kGathersPerTurn) {
            // More is waiting inside libssh, where no notifier sees it: continue after a turn.
            QMetaObject::invokeMethod(this, [this, serial] { if (isCurrent(serial)) step(); }, Qt::QueuedConnection);
            return;
        }
        Connection& c = *m_conn;
        // libssh takes the socket in 4 KiB at a time: what it holds and what the socket has now
        // are gathered into one write to the terminal, rather than a write for every piece.
        // A stdout read that finds its buffer empty takes in what the socket has and then looks
        // again, so 0 means stdout is drained; what that took in for stderr, the callback notes.
        // A stderr read may take packets in as well, so stdout is read once more after it.
        QByteArray gathered;
        gathered.reserve(kGatherBytes);
        int n = 0;
        while (gathered.size() < kGatherBytes) {
            const qsizetype at = gathered.size();
            gathered.resize(kGatherBytes);
            const auto room = uint32_t(kGatherBytes - at);
            n = ssh_channel_read_nonblocking(c.channel, gathered.data() + at, room, 0);
            if (n == 0 && c.stderrWaiting) {
                c.stderrWaiting = false;
                n = ssh_channel_read_nonblocking(c.channel, gathered.data() + at, room, 1);
                if (n > 0)
                    c.stderrWaiting = true;   // there may be more of it
                else if (n == 0) {
                    gathered.resize(at);
                    continue;   // stdout once more
                }
            }
            gathered.resize(at + std::max(n, 0));
            if (n <= 0)
                break;
        }
        if (!gathered.isEmpty())
            writeHostData(gathered);
        if (!isCurrent(serial))
            return;
        if (n == SSH_EOF) {
            endClosed();
            return;
        }
        if (n < 0) {
            endWithTransportError(libsshError(m_conn->session));
            return;
        }
        if (n == 0) {
            m_conn->mustRead = false;   // drained: libssh holds nothing more for the channel
            break;
        }
    }
    if (!isCurrent(serial) || m_hostHeld)
        return;   // held: what is left (the close included) is read once the terminal has room
    Connection& c = *m_conn;
    if (ssh_channel_is_eof(c.channel) || ssh_channel_is_closed(c.channel)) {
        endClosed();
        return;
    }
    if (ssh_is_connected(c.session) != 1 || (ssh_get_status(c.session) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
        endWithTransportError(libsshError(c.session));
}

// Everything queued goes in one channel write: libssh cuts it into packets as large as the host
// takes, and sends what the host's window has room for.
void SshSession::flushToHost()
{
    Connection& c = *m_conn;
    c.flushQueued = false;
    m_flushTimer->stop();
    while (c.toHostPos < c.toHost.size()) {
        const int n = ssh_channel_write(c.channel, c.toHost.constData() + c.toHostPos, uint32_t(c.toHost.size() - c.toHostPos));
        if (n == 0 || n == SSH_AGAIN)
            break;   // the host's window is full: its adjust arrives with the next read
        if (n < 0) {
            endWithTransportError(libsshError(c.session));
            return;
        }
        c.toHostPos += n;
    }
    if (c.toHostPos == c.toHost.size()) {
        c.toHost.clear();
        c.toHostPos = 0;
    } else if (c.toHostPos > c.toHost.size() / 2) {
        c.toHost.remove(0, c.toHostPos);   // compacting only past half keeps the copying linear
        c.toHostPos = 0;
    }
}

// The terminal's bytes to the channel. Its window adjusts, and what the host sent meanwhile, may
// be taken in by the write: read then, since no notifier reports what libssh holds. Otherwise
// the read notifier says when there is something to read.
void SshSession::sendTerminalInput()
{
    const quint64 serial = m_conn->serial;
    flushToHost();
    if (isCurrent(serial) && m_conn->mustRead)
        pumpChannel();
}

// A terminal that types faster than the host takes waits here, as it waits for a telnet host,
// rather than growing the queue without bound; a host that takes nothing for 30 s has failed.
void SshSession::drainToHostBelowHighWater()
{
    using Clock = std::chrono::steady_clock;
    const quint64 serial = m_conn->serial;
    auto deadline = Clock::now() + kToHostPatience;
    while (isCurrent(serial) && m_conn->toHost.size() - m_conn->toHostPos > kToHostHighWater) {
        Connection& c = *m_conn;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            endWithTransportError(networkErrorText(ETIMEDOUT));
            return;
        }
        short events = POLLIN;
        if (ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING)
            events |= POLLOUT;
        pollfd watch{ssh_get_fd(c.session), events, 0};
        if (::poll(&watch, 1, int(left)) < 0 && errno != EINTR) {
            endWithTransportError(networkErrorText(errno));
            return;
        }
        const qsizetype before = c.toHost.size() - c.toHostPos;
        step();
        if (isCurrent(serial) && m_conn->toHost.size() - m_conn->toHostPos < before)
            deadline = Clock::now() + kToHostPatience;
    }
}

void SshSession::fromTerminal(std::span<const std::uint8_t> bytes)
{
    if (!m_conn || bytes.empty())
        return;
    const quint64 serial = m_conn->serial;
    switch (m_conn->phase) {
    case Connection::Phase::Asking:
        for (const std::uint8_t byte : bytes) {
            takeAnswerByte(byte);
            // What follows the answer in the same block was typed ahead of a question not yet
            // asked; it is dropped rather than taken as the next answer.
            if (!isCurrent(serial) || m_conn->phase != Connection::Phase::Asking)
                break;
        }
        break;
    case Connection::Phase::Up:
        m_conn->toHost.append(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
        if (m_conn->toHost.size() - m_conn->toHostPos > kToHostHighWater) {
            flushToHost();
            if (isCurrent(serial))
                drainToHostBelowHighWater();
            if (isCurrent(serial))
                pumpChannel();   // writing may have taken packets in that nobody has read yet
        } else if (bytes.size() < std::size_t(TCommPortDriver::kInBufSize)) {
            sendTerminalInput();   // a block short of the serial component's size ends its read
        } else if (!m_conn->flushQueued) {
            // The serial component hands one read on in blocks of kInBufSize, one call each: they
            // go to the host together, in one channel write, once the read has been handed on.
            // A zero timer, not a posted call: it needs no wake-up of the event loop.
            m_conn->flushQueued = true;
            m_flushTimer->start();
        }
        break;
    default:
        break;   // connecting: not yet anyone to type to
    }
    if (isCurrent(serial))
        updateNotifiers();
}

void SshSession::cancel()
{
    if (!m_conn || m_conn->phase == Connection::Phase::Up)
        return;
    writeTerminal(QByteArrayLiteral("^C"));
    endAtPrompt(QStringLiteral("ssh: cancelled"));
}

void SshSession::disconnect()
{
    if (isActive())
        endClosed();
}

void SshSession::abandon()
{
    const bool heldControls = (m_conn && m_conn->wasUp) || m_dropped;
    release();
    m_dropped = false;
    setTakesInput(false);
    if (heldControls)
        emit sessionUp(false);
}

void SshSession::release()
{
    // Moved out first: whatever runs while libssh says goodbye sees no session.
    const std::unique_ptr<Connection> conn = std::move(m_conn);
    m_connect->cancel();
    m_handshakeTimer->stop();
    m_flushTimer->stop();
}

void SshSession::endAtPrompt(const QString& reason)
{
    release();
    writeTerminal("\r\n" + reason.toLatin1());
    emit statusLine(reason);
    emit telStatus(text(product::kNotConnected));
    setTakesInput(false);
    writeTerminal(bytesOf(product::kPrompt));
}

void SshSession::endClosed()
{
    const bool heldControls = (m_conn && m_conn->wasUp) || m_dropped;
    release();
    m_dropped = false;
    writeTerminal(bytesOf(sessiontext::onOwnLine(sessiontext::closed(SessionKind::Ssh))));
    emit statusLine(text(sessiontext::closed(SessionKind::Ssh)));
    emit telStatus(text(product::kNotConnected));
    setTakesInput(false);
    if (heldControls)
        emit sessionUp(false);
    if (m_terminal.clearScreenOnClose)
        writeTerminal(bytesOf(product::kClearScreen));
    writeTerminal(bytesOf(product::kPrompt));
}

void SshSession::endWithTransportError(const QString& description)
{
    // As after a telnet socket error: the description only, no prompt; a session that was up
    // keeps the window's controls until it is disconnected.
    m_dropped = m_conn && m_conn->wasUp;
    release();
    writeTerminal("\r\n" + description.toLatin1());
    emit statusLine(description);
    emit telStatus(text(product::kNotConnected));
    setTakesInput(false);
}
