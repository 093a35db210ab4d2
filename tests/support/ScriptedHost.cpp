// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#include "ScriptedHost.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on destruction, with -1 standing for none. Copying is deleted
// because two owners would close the same number twice, and the second close could hit a
// descriptor opened since.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        // The old descriptor is closed before the new one is stored, so passing in the number
        // already held would leave a closed one behind.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// The listening address: 127.0.0.1, or ::1 with IPV6_V6ONLY so no IPv4 client can reach it.
socklen_t listenAddress(Loopback where, quint16 port, sockaddr_storage& out)
{
    out = {};
    if (where == Loopback::IPv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        // bind() gets the size of the family actually filled in, not that of the larger
        // sockaddr_storage.
        return sizeof v6;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof v4;
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Asks the kernel for the port, which is how a bind to port 0 learns what it was given. The family
// in the answer decides which layout to read it through.
quint16 boundPort(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("getsockname failed");
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

} // namespace

// Callers queue commands and change settings under the mutex, then write to wakeFd; the host
// thread in run() applies them and signals changed. The client descriptor is replaced or closed by
// the host thread alone, while callers may look at it under the lock. The port is set before the
// thread starts, so it is read without the lock.
struct ScriptedHost::Impl {
    enum class Kind { Send, Close, Reset };
    struct Command {
        Kind kind;
        QByteArray bytes;
        // Bytes the kernel has taken so far. A 10-byte send that stops at 4 resumes at offset 4,
        // and a nonzero value ties the command to the client that got them.
        qsizetype sent = 0;
        quint64 seq = 0;
    };

    Impl(Loopback where, quint16 wantedPort);
    ~Impl();
    void run();
    void wake() const;
    quint64 enqueue(Kind kind, QByteArray bytes = {});
    void waitDone(quint64 seq);
    template <typename Pred>
    bool waitFor(int timeoutMs, bool runEvents, Pred pred);

    // Host thread, with the lock held.
    void acceptClient();
    void readClient();
    void runCommands();
    void dropClient(bool closedByClient);
    bool mayRead(Clock::time_point now) const;
    int pollTimeout(Clock::time_point now) const;

    Fd listener;
    Fd wakeFd;
    quint16 port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    Fd client;
    int accepted = 0;
    // Connections already answered for by waitForClient(). With accepted at 2 and this at 1, the
    // next call succeeds at once and makes it 2.
    int acceptedReported = 0;
    int closedByClient = 0;
    int closedReported = 0;
    QByteArray inbox;
    std::deque<Command> commands;
    quint64 nextSeq = 1;
    // Highest sequence number finished. Numbers start at 1, so 0 means none, and because commands
    // finish in queue order a waiter can simply test doneSeq >= seq.
    quint64 doneSeq = 0;
    int paceBytes = 0;
    int paceMs = 0;
    bool held = false;
    // Earliest moment for the next paced read; ignored while paceBytes is 0 or less.
    Clock::time_point nextRead{};
};

ScriptedHost::Impl::Impl(Loopback where, quint16 wantedPort)
    : listener(::socket(where == Loopback::IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    sockaddr_storage address{};
    const socklen_t size = listenAddress(where, wantedPort, address);
    const int on = 1;
    if (where == Loopback::IPv6 && listener.valid())
        ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (!listener.valid() || !wakeFd.valid()
        || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0
        || ::listen(listener.get(), 8) != 0)
        throw std::runtime_error(where == Loopback::IPv6 ? "ScriptedHost cannot listen on ::1"
                                                         : "ScriptedHost cannot listen on 127.0.0.1");
    port = boundPort(listener.get());
    // Started last: a throw above leaves no thread to join, and run() finds the fields it needs
    // already set.
    thread = std::thread([this] { run(); });
}

// Commands still queued are abandoned. The join has to come before the members go, since run()
// uses them until it returns.
ScriptedHost::Impl::~Impl()
{
    {
        const std::lock_guard lock(mutex);
        stop = true;
    }
    wake();
    thread.join();
}

// Adds 1 to the eventfd counter, which makes poll() return. Several wakes before the host thread
// looks add up, and its single read clears them together.
void ScriptedHost::Impl::wake() const
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd.get(), &one, sizeof one);
}

quint64 ScriptedHost::Impl::enqueue(Kind kind, QByteArray bytes)
{
    quint64 seq = 0;
    {
        const std::lock_guard lock(mutex);
        // Number and queue position are taken under one lock, so two threads queueing at once
        // cannot get numbers that disagree with the order.
        seq = nextSeq++;
        commands.push_back(Command{kind, std::move(bytes), 0, seq});
    }
    wake();
    return seq;
}

// Close and reset return once they have happened, so a test can rely on the order of events.
// They run no events meanwhile: the client's reaction to them stays for the test to observe.
void ScriptedHost::Impl::waitDone(quint64 seq)
{
    // The result is dropped: after five seconds the caller goes on even if the command has not
    // run, for example when an earlier send is stuck on a client that reads nothing.
    waitFor(5000, false, [&] { return doneSeq >= seq; });
}

// With runEvents the calling thread's events keep being processed, so a component under test
// that sends from its event loop can make progress while the test waits for its bytes.
template <typename Pred>
bool ScriptedHost::Impl::waitFor(int timeoutMs, bool runEvents, Pred pred)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(mutex);
    if (!runEvents)
        return changed.wait_until(lock, deadline, pred);
    for (;;) {
        // The predicate is tested before the deadline, so a timeout of 0 still succeeds when the
        // condition already holds.
        if (changed.wait_for(lock, std::chrono::milliseconds(5), pred))
            return true;
        if (Clock::now() >= deadline)
            return false;
        // Event handlers may call back into this host, whose methods take the same non-recursive
        // mutex, so holding it here would deadlock.
        lock.unlock();
        QCoreApplication::processEvents(); // a no-op on a thread without an event loop
        lock.lock();
    }
}

bool ScriptedHost::Impl::mayRead(Clock::time_point now) const
{
    return client.valid() && !held && (paceBytes <= 0 || now >= nextRead);
}

int ScriptedHost::Impl::pollTimeout(Clock::time_point now) const
{
    // Rounded up: with 0.4 ms left the wait is 1 ms. Rounding down would give 0 and make the loop
    // spin until nextRead.
    if (client.valid() && !held && paceBytes > 0 && now < nextRead)
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextRead - now).count());
    return -1; // everything else wakes us through a descriptor
}

// The lock is released only around poll(). The client is the same after it as before, because this
// thread alone changes it, whereas pace, hold, stop and the queue may have changed meanwhile.
void ScriptedHost::Impl::run()
{
    std::unique_lock lock(mutex);
    while (!stop) {
        const auto now = Clock::now();
        pollfd watch[2] = {{wakeFd.get(), POLLIN, 0}, {-1, 0, 0}};
        if (!client.valid()) {
            // The listener is watched only while no client is served; further connections wait in
            // the listen backlog until the present one is dropped.
            watch[1] = {listener.get(), POLLIN, 0};
        } else {
            // POLLOUT is requested only with a send at the front, since an idle socket is usually
            // writable and would wake the loop again and again.
            const bool wantWrite = !commands.empty() && commands.front().kind == Kind::Send;
            const short events = static_cast<short>((mayRead(now) ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
            // With nothing to do on the client, leave it out: a hang-up would wake us in a loop.
            watch[1] = {events != 0 ? client.get() : -1, events, 0};
        }
        const int timeout = pollTimeout(now);
        lock.unlock();
        const int ready = ::poll(watch, 2, timeout);
        lock.lock();
        if (ready < 0 && errno != EINTR)
            break;
        if (watch[0].revents & POLLIN) {
            // Reading resets the counter; left nonzero, it would make the next poll() return
            // immediately.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd.get(), &count, sizeof count);
        }
        // Hang-ups and errors go through readClient() too, where recv() reports them and the
        // client is dropped. mayRead() is asked again with a fresh clock because pace or hold may
        // have changed during poll().
        if (!client.valid() && (watch[1].revents & POLLIN))
            acceptClient();
        else if (client.valid() && (watch[1].revents & (POLLIN | POLLHUP | POLLERR)) && mayRead(Clock::now()))
            readClient();
        // Runs whatever woke the loop, so sends queued before a client arrived start in the same
        // pass that accepts it.
        runCommands();
        changed.notify_all();
    }
}

void ScriptedHost::Impl::acceptClient()
{
    // The client socket is non-blocking because it is read and written with the mutex held; a
    // stalled call would lock out the test's thread.
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    client.reset(fd);
    ++accepted;
}

void ScriptedHost::Impl::readClient()
{
    char buffer[65536];
    const size_t want = paceBytes > 0 ? std::min<size_t>(sizeof buffer, static_cast<size_t>(paceBytes)) : sizeof buffer;
    const ssize_t n = ::recv(client.get(), buffer, want, 0);
    if (n > 0) {
        inbox.append(buffer, n);
        // With 10 bytes and 100 ms this gives at most about 100 bytes a second. A read that
        // returned fewer bytes is followed by the full pause as well.
        if (paceBytes > 0)
            nextRead = Clock::now() + std::chrono::milliseconds(paceMs);
        return;
    }
    // Zero is the client's end of stream. The three excluded errors only mean nothing could be
    // read just now, so the client is kept.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        dropClient(true);
}

void ScriptedHost::Impl::runCommands()
{
    while (!commands.empty()) {
        Command& command = commands.front();
        // Without a client, a close or reset falls through and counts as done at once, so its
        // caller is not left waiting.
        if (!client.valid()) {
            if (command.kind == Kind::Send)
                return; // kept for the next client
        } else if (command.kind == Kind::Send) {
            while (command.sent < command.bytes.size()) {
                const ssize_t n = ::send(client.get(), command.bytes.constData() + command.sent,
                                         static_cast<size_t>(command.bytes.size() - command.sent), MSG_NOSIGNAL);
                if (n > 0) {
                    command.sent += n;
                    continue;
                }
                // Progress stays in command.sent, and POLLOUT brings the loop back here to go on.
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    return;
                // dropClient() may pop the very command this reference points to, so it must not
                // be touched afterwards.
                dropClient(true); // an untouched send waits for the next client
                return;
            }
        } else if (command.kind == Kind::Close) {
            // Half-close and keep reading: closing with unread input would turn the FIN into a reset.
            ::shutdown(client.get(), SHUT_WR);
        } else {
            // Lingering on with zero seconds makes close() discard unsent data and send a reset.
            // Earlier sends have reached the kernel by now but perhaps not the client; call
            // delivered() first if the test needs them to arrive.
            const linger abortive{1, 0};
            ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            // The reset itself is at the front and dropClient() pops only sends, so command stays
            // valid for the lines below.
            dropClient(false);
        }
        doneSeq = command.seq;
        commands.pop_front();
    }
}

// The inbox is left alone, so what the client sent can still be read. A reset made by the host
// passes false and therefore does not satisfy waitForClientClosed().
void ScriptedHost::Impl::dropClient(bool byClient)
{
    client.reset();
    if (byClient)
        ++closedByClient;
    // Bytes meant for this client are of no use to the next one.
    while (!commands.empty() && commands.front().kind == Kind::Send && commands.front().sent > 0) {
        doneSeq = commands.front().seq;
        commands.pop_front();
    }
}

ScriptedHost::ScriptedHost(Loopback where, quint16 port) : d(std::make_unique<Impl>(where, port)) {}

ScriptedHost::~ScriptedHost() = default;

quint16 ScriptedHost::port() const
{
    return d->port;
}

bool ScriptedHost::waitForClient(int timeoutMs)
{
    if (!d->waitFor(timeoutMs, true, [&] { return d->accepted > d->acceptedReported; }))
        return false;
    const std::lock_guard lock(d->mutex);
    ++d->acceptedReported;
    return true;
}

void ScriptedHost::send(const QByteArray& bytes)
{
    d->enqueue(Impl::Kind::Send, bytes);
}

bool ScriptedHost::sendAll(const QByteArray& bytes, int timeoutMs)
{
    const quint64 seq = d->enqueue(Impl::Kind::Send, bytes);
    return d->waitFor(timeoutMs, true, [&] { return d->doneSeq >= seq; });
}

// SIOCOUTQ gives the bytes in the socket's send queue not yet acknowledged. Acknowledgements do
// not signal changed, so this relies on waitFor() testing again every few milliseconds. Sends
// still in the command queue are not counted, hence sendAll() first.
bool ScriptedHost::delivered(int timeoutMs)
{
    return d->waitFor(timeoutMs, true, [&] {
        int unacknowledged = 0;
        return d->client.valid() && ::ioctl(d->client.get(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    });
}

QByteArray ScriptedHost::received() const
{
    const std::lock_guard lock(d->mutex);
    return QByteArray(d->inbox.constData(), d->inbox.size()); // a deep copy: nothing shared with the host thread
}

// Emptying the inbox also restarts the count that waitForReceived() compares against.
QByteArray ScriptedHost::take()
{
    const std::lock_guard lock(d->mutex);
    return std::exchange(d->inbox, QByteArray());
}

bool ScriptedHost::waitForReceived(int count, int timeoutMs)
{
    return d->waitFor(timeoutMs, true, [&] { return d->inbox.size() >= count; });
}

void ScriptedHost::closeClient()
{
    d->waitDone(d->enqueue(Impl::Kind::Close));
}

void ScriptedHost::resetClient()
{
    d->waitDone(d->enqueue(Impl::Kind::Reset));
}

bool ScriptedHost::waitForClientClosed(int timeoutMs)
{
    if (!d->waitFor(timeoutMs, true, [&] { return d->closedByClient > d->closedReported; }))
        return false;
    const std::lock_guard lock(d->mutex);
    ++d->closedReported;
    return true;
}

// The wake makes the host thread work out its poll timeout afresh. A pause already running still
// applies to a new nonzero pace, while (0, 0) ends it at once.
void ScriptedHost::setReadPace(int bytesPerRead, int pauseMs)
{
    {
        const std::lock_guard lock(d->mutex);
        d->paceBytes = bytesPerRead;
        d->paceMs = pauseMs;
    }
    d->wake();
}

// A held client is not read, so its end of stream also goes unnoticed by reading until the hold is
// lifted.
void ScriptedHost::holdReading(bool hold)
{
    {
        const std::lock_guard lock(d->mutex);
        d->held = hold;
    }
    d->wake();
}

int ScriptedHost::clientCount() const
{
    const std::lock_guard lock(d->mutex);
    return d->accepted;
}

// Probing by bind instead of connect leaves the listener undisturbed, which matters for a server
// that accepts just one connection.
bool loopbackPortListening(quint16 port)
{
    const Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    const sockaddr_in address = loopback(port);
    return probe.valid() && ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0
           && ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
}

// The port is free only at the moment of asking: the probe closes on return and another process
// may then take it.
quint16 unusedLoopbackPort()
{
    const Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(0);
    if (!probe.valid() || ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("no free port on 127.0.0.1");
    return boundPort(probe.get());
}

// Each step that fails records its reason and returns with m_active still false, so construction
// does not throw for a missing privilege.
PrivateHosts::PrivateHosts(const QByteArray& hostsFileText)
{
    // mkstemp() writes the chosen name over the Xs, so this must be a writable array.
    char path[] = "/tmp/kolvane-hosts-XXXXXX";
    const Fd file(::mkstemp(path));
    if (!file.valid()) {
        m_why = "no temporary hosts file";
        return;
    }
    // Stored before anything else can fail, so the destructor removes the file on the error paths
    // too.
    m_file = path;
    if (::write(file.get(), hostsFileText.constData(), size_t(hostsFileText.size())) != hostsFileText.size()) {
        m_why = "cannot write the temporary hosts file";
        return;
    }
    ::fchmod(file.get(), 0644);
    // Opened before unshare(), while the path still leads to the namespace to return to.
    m_savedNamespace = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (m_savedNamespace < 0 || ::unshare(CLONE_NEWNS) != 0) {
        m_why = "no private mount namespace here (unshare needs CAP_SYS_ADMIN): " + QByteArray(std::strerror(errno));
        return;
    }
    // Private first, or the bind mount would show through to the system's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        m_why = "cannot bind a hosts file over /etc/hosts: " + QByteArray(std::strerror(errno));
        return;
    }
    m_active = true;
}

PrivateHosts::~PrivateHosts()
{
    if (m_savedNamespace >= 0) {
        // Leaving the namespace drops its mounts with it: the system's /etc/hosts is untouched.
        if (m_active && ::setns(m_savedNamespace, CLONE_NEWNS) != 0)
            qWarning("PrivateHosts: still in the private namespace (%s); a thread started inside it lives on",
                     std::strerror(errno));
        ::close(m_savedNamespace);
    }
    if (!m_file.isEmpty())
        ::unlink(m_file.constData());
}
