/*
 * A background thread accepts connections on a listening socket and serves them one after another.
 * The test's thread sets the behaviour and reads the results, and both sides meet in the fields
 * guarded by m_mutex, with m_changed signalling progress. For each connection the code reads the
 * command and any stream, publishes what it read, and then answers, waits or closes as configured.
 * A behaviour has to be set before the client connects to be sure to apply to that connection.
 */
#include "support/kivs_fake_clamd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace kivsavtest {

namespace {

// Reads exactly `n` bytes; false on end of stream, error or a stalled peer.
bool readExactly(int fd, char *out, size_t n, QByteArray &log)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0)
            return false;
        // Logged piece by piece, so the bytes of an item that breaks off halfway still show up in
        // received().
        log.append(out + got, r);
        got += size_t(r);
    }
    return true;
}

void sendAll(int fd, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the whole test process.
        const ssize_t w = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (w <= 0)
            return;
        sent += w;
    }
}

} // namespace

FakeClamd::FakeClamd(const QString &socketPath)
    : m_path(socketPath)
{
    if (socketPath.isEmpty()) {
        m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // The port in addr is still 0, so bind() lets the system choose a free one and
        // getsockname() reads back which.
        if (::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0
            || ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            ::close(m_listenFd);
            m_listenFd = -1;
            return;
        }
        m_port = ntohs(addr.sin_port);
    } else {
        m_listenFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = socketPath.toLocal8Bit();
        std::strncpy(addr.sun_path, path.constData(), sizeof(addr.sun_path) - 1);
        ::unlink(path.constData());
        // A socket file left at this path would make bind() fail with EADDRINUSE, hence the unlink
        // just before.
        if (::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            ::close(m_listenFd);
            m_listenFd = -1;
            return;
        }
    }
    if (::listen(m_listenFd, 8) != 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return;
    }
    // Started last, so the thread sees the final descriptor and port. After a failure above there
    // is no thread, and listening() is false.
    m_thread = std::thread([this] { run(); });
}

FakeClamd::~FakeClamd()
{
    m_stop = true;
    release();
    // Joined before the descriptor is closed, since run() polls and accepts on it until it leaves
    // its loop.
    if (m_thread.joinable())
        m_thread.join();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    if (!m_path.isEmpty())
        ::unlink(m_path.toLocal8Bit().constData());
}

void FakeClamd::answer(const QList<QByteArray> &pieces, int pauseMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviour = Behaviour::Answer;
    m_pieces = pieces;
    m_pauseMs = pauseMs;
}

void FakeClamd::staySilent()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviour = Behaviour::Silent;
    // Clears an earlier release(), which would otherwise end the new silence at once.
    m_released = false;
}

void FakeClamd::closeWithoutAnswer()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviour = Behaviour::Close;
}

void FakeClamd::closeMidStream(qint64 bytes, const QByteArray &last)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviour = Behaviour::CloseMidStream;
    m_closeAfter = bytes;
    m_lastWords = last;
}

void FakeClamd::release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

QByteArray FakeClamd::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

QList<int> FakeClamd::chunkLengths() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_chunks;
}

// The count runs from construction and is not reset, so n is a total: after two handled
// connections, waiting for the next one takes n = 3. False when the time runs out first.
bool FakeClamd::waitHandled(int n, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_handled >= n; });
}

void FakeClamd::run()
{
    while (!m_stop) {
        pollfd p{m_listenFd, POLLIN, 0};
        // The 50 ms limit is what lets the loop notice m_stop while no client connects.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        ++m_connections;
        // A peer that stalls for 10 seconds makes recv() fail, so readExactly() gives up and the
        // thread moves on.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        serve(fd);
        ::close(fd);
        // Counted after the close, so when waitHandled() returns, the results of that connection
        // are stored and its socket is closed.
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_handled;
        m_changed.notify_all();
    }
}

void FakeClamd::serve(int fd)
{
    QByteArray log;
    QList<int> chunks;
    // The command ends at a zero byte ("z" commands) or a line feed.
    QByteArray command;
    char c = 0;
    // The terminator goes to the log but not into command, so "zINSTREAM" plus a zero byte
    // compares equal below.
    while (readExactly(fd, &c, 1, log) && c != '\0' && c != '\n')
        command.append(c);
    // -1 means no limit; the stream is then read to its terminator.
    qint64 closeAfter = -1;
    QByteArray lastWords;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_behaviour == Behaviour::CloseMidStream) {
            closeAfter = m_closeAfter;
            lastWords = m_lastWords;
        }
    }
    if (command == "zINSTREAM") {
        unsigned char length[4];
        qint64 content = 0;
        while (readExactly(fd, reinterpret_cast<char *>(length), 4, log)) {
            // Checked after a length prefix and before its data, so the cut falls between chunks.
            // With a limit of 10 and chunks of 8, the second chunk is still taken (16 bytes) and
            // the third prefix triggers the last words. That prefix is in the log but not in the
            // chunk list.
            if (closeAfter >= 0 && content >= closeAfter) {
                sendAll(fd, lastWords);
                break;
            }
            // The length is big-endian: the bytes 0, 0, 1, 0 give 256.
            const quint32 n = (quint32(length[0]) << 24) | (quint32(length[1]) << 16) | (quint32(length[2]) << 8)
                | quint32(length[3]);
            if (n == 0)
                break;
            chunks << int(n);
            QByteArray data(int(n), Qt::Uninitialized);
            if (!readExactly(fd, data.data(), n, log))
                break;
            content += n;
        }
    }

    Behaviour behaviour;
    QList<QByteArray> pieces;
    int pauseMs;
    {
        // Published before the reply pieces go out, so a client that already holds its reply finds
        // its own bytes in received().
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received = log;
        m_chunks = chunks;
        behaviour = m_behaviour;
        pieces = m_pieces;
        pauseMs = m_pauseMs;
    }
    if (behaviour == Behaviour::Silent) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_released || m_stop.load(); });
        return;
    }
    // A mid-stream close applies to streams alone; any other command falls through and gets the
    // configured pieces.
    if (behaviour == Behaviour::Close || (behaviour == Behaviour::CloseMidStream && command == "zINSTREAM"))
        return;
    for (const QByteArray &piece : pieces) {
        if (pauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        sendAll(fd, piece);
    }
}

} // namespace kivsavtest
