/*
 * A single socket feeds a single buffer, m_buffer, which holds bytes that have arrived but are not
 * yet consumed. fill() is the one place that receives; the reading methods take what they need
 * from the front of the buffer and leave the rest for the next one. request() builds the message,
 * sends it through sendRaw() and lets readReply() parse the head and then the body. m_eof tells an
 * ended stream from a time-out, and it is reset together with the descriptor and the buffer.
 */
#include "support/kivs_http_client.h"

#include <QJsonDocument>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>

namespace kivstest {

QByteArray HttpReply::header(const QByteArray &name) const
{
    for (const auto &[k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

// Tells an absent header from one with an empty value, which header() returns alike.
bool HttpReply::hasHeader(const QByteArray &name) const
{
    for (const auto &[k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

HttpClient::HttpClient(const QString &host, quint16 port, int timeoutMs)
    : m_host(host), m_port(port), m_timeoutMs(timeoutMs)
{
}

HttpClient::~HttpClient()
{
    close();
}

// Buffer and end flag go with the descriptor, so leftovers of one connection are not parsed as a
// reply on the next. Calling it with nothing open does no harm.
void HttpClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_buffer.clear();
    m_eof = false;
}

bool HttpClient::connect()
{
    close();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    if (::inet_pton(AF_INET, m_host.toLatin1().constData(), &addr.sin_addr) != 1)
        return false;
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    // Set before the handshake, because TCP settles its window scaling there from the buffer size.
    if (m_receiveBuffer > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &m_receiveBuffer, sizeof m_receiveBuffer);
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close();
        return false;
    }
    // Without Nagle's algorithm, small raw writes leave at once instead of waiting for earlier
    // data to be acknowledged.
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool HttpClient::sendRaw(const QByteArray &bytes)
{
    if (m_fd < 0 && !connect())
        return false;
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // send() may take just part of the bytes, hence the loop; MSG_NOSIGNAL makes a closed peer
        // an error here rather than a SIGPIPE.
        const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        sent += n;
    }
    return true;
}

// Waits for data once and appends up to 64 KiB; true means that the buffer grew. False covers no
// connection, a time-out, and the end of the stream or a receive error; the last two also set
// m_eof, which callers check to tell them from a time-out.
bool HttpClient::fill(int timeoutMs)
{
    if (m_fd < 0 || m_eof)
        return false;
    pollfd p{m_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0)
        return false;
    char buf[65536];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) {
        m_eof = true;
        return false;
    }
    m_buffer.append(buf, n);
    return true;
}

// The time-out spans the whole line, not each receive, so a server sending one byte at a time
// cannot stretch it. On failure the partial line stays in the buffer.
bool HttpClient::readLine(QByteArray *line)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        const qsizetype i = m_buffer.indexOf("\r\n");
        if (i >= 0) {
            *line = m_buffer.left(i);
            // Removes the line ending too: "HTTP/1.1 200 OK" ends at index 15, so 17 bytes go.
            m_buffer.remove(0, i + 2);
            return true;
        }
        const int left = m_timeoutMs - int(t.elapsed());
        if (left <= 0 || !fill(left))
            return false;
    }
}

// All or nothing: on failure out is left as it was and the buffer keeps what has arrived.
bool HttpClient::readExact(qsizetype n, QByteArray *out)
{
    QElapsedTimer t;
    t.start();
    while (m_buffer.size() < n) {
        const int left = m_timeoutMs - int(t.elapsed());
        if (left <= 0 || !fill(left))
            return false;
    }
    *out = m_buffer.left(n);
    m_buffer.remove(0, n);
    return true;
}

HttpReply HttpClient::readHead()
{
    HttpReply r;
    QByteArray line;
    if (!readLine(&line)) {
        r.error = m_eof ? QStringLiteral("closed") : QStringLiteral("timeout");
        return r;
    }
    const QList<QByteArray> parts = line.split(' ');
    // The reason phrase may be missing, so two parts are enough.
    if (parts.size() < 2 || !parts[0].startsWith("HTTP/1.")) {
        r.error = QStringLiteral("bad status line: ") + QString::fromLatin1(line);
        return r;
    }
    r.status = parts[1].toInt();
    for (;;) {
        if (!readLine(&line)) {
            r.error = QStringLiteral("truncated header");
            return r;
        }
        if (line.isEmpty())
            break;
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            r.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    // Here ok covers the head alone; readReply() takes it back until the body is complete too.
    r.ok = true;
    return r;
}

QByteArray HttpClient::readSome(qsizetype max)
{
    // Waits only when nothing is buffered, and for a single receive, so a result shorter than max
    // does not mean that the body has ended.
    if (m_buffer.isEmpty())
        fill(m_timeoutMs);
    const QByteArray out = m_buffer.left(max);
    m_buffer.remove(0, out.size());
    return out;
}

// Bytes already buffered count towards the total, and the buffer is emptied after each receive, so
// a very long body does not pile up in memory.
qint64 HttpClient::drainUntilClose(int timeoutMs)
{
    qint64 total = m_buffer.size();
    m_buffer.clear();
    QElapsedTimer t;
    t.start();
    while (!m_eof) {
        const int left = timeoutMs - int(t.elapsed());
        if (left <= 0)
            return -1;
        // fill() also returns false at the end of the stream; with m_eof set that is the awaited
        // close, not a failure.
        if (!fill(left) && !m_eof)
            return -1;
        total += m_buffer.size();
        m_buffer.clear();
    }
    return total;
}

HttpReply HttpClient::readReply(bool headRequest)
{
    HttpReply r = readHead();
    if (!r.ok)
        return r;
    r.ok = false;
    QByteArray line;
    // These replies have no body even if a Content-Length is present, as it can be for HEAD;
    // waiting for one would run into the time-out.
    const bool noBody = headRequest || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (!noBody) {
        if (r.header("Transfer-Encoding").toLower().contains("chunked")) {
            for (;;) {
                if (!readLine(&line)) {
                    r.error = QStringLiteral("truncated chunk");
                    return r;
                }
                bool ok = false;
                // The size is hexadecimal, and an extension after a semicolon is dropped: "1a;x=y"
                // gives 26.
                const qsizetype size = line.split(';').first().trimmed().toLongLong(&ok, 16);
                if (!ok) {
                    r.error = QStringLiteral("bad chunk size");
                    return r;
                }
                QByteArray chunk;
                // The two extra bytes are the line ending after the data: for size 5, 7 bytes are
                // read and 5 kept. For the closing chunk of size 0 they are the blank line that
                // ends a body without trailers, so the next reply starts at its status line.
                if (!readExact(size + 2, &chunk)) {
                    r.error = QStringLiteral("truncated chunk");
                    return r;
                }
                if (size == 0)
                    break;
                r.body.append(chunk.left(size));
            }
        } else if (r.hasHeader("Content-Length")) {
            if (!readExact(r.header("Content-Length").toLongLong(), &r.body)) {
                r.error = QStringLiteral("truncated body");
                return r;
            }
        } else {
            // With neither chunks nor a length, the body runs to the end of the stream, so
            // everything buffered belongs to it. The time-out applies to each receive here.
            while (fill(m_timeoutMs)) {
            }
            r.body = m_buffer;
            m_buffer.clear();
        }
    }
    r.ok = true;
    return r;
}

HttpReply HttpClient::request(const QByteArray &method, const QByteArray &target,
                              const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &body)
{
    if (m_fd < 0 && !connect()) {
        HttpReply r;
        r.error = QStringLiteral("connect failed");
        return r;
    }
    QByteArray req = method + ' ' + target + " HTTP/1.1\r\n";
    bool hasHost = false;
    bool hasLength = false;
    for (const auto &[k, v] : headers) {
        // A header given by the caller suppresses the automatic one, whatever its value, so tests
        // can send a wrong Host or length.
        hasHost |= k.compare("Host", Qt::CaseInsensitive) == 0;
        hasLength |= k.compare("Content-Length", Qt::CaseInsensitive) == 0
                     || k.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0;
        req += k + ": " + v + "\r\n";
    }
    if (!hasHost)
        req += "Host: " + m_host.toLatin1() + ':' + QByteArray::number(m_port) + "\r\n";
    // A POST or PUT without a body still states a length of 0, while a GET without one states
    // none.
    if (!hasLength && (!body.isEmpty() || method == "POST" || method == "PUT"))
        req += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    if (!sendRaw(req)) {
        HttpReply r;
        r.error = QStringLiteral("send failed");
        return r;
    }
    // A reply that failed drops the connection as well, since its remaining bytes could be taken
    // for the start of the next reply.
    HttpReply r = readReply(method == "HEAD");
    // The server ends the connection after this answer; the next request opens a new one.
    if (!r.ok || r.header("Connection").toLower() == "close")
        close();
    return r;
}

// Unlike drainUntilClose(), this keeps bytes that arrive while waiting, so they can still be read
// afterwards.
bool HttpClient::waitForPeerClose(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!m_eof) {
        const int left = timeoutMs - int(t.elapsed());
        if (left <= 0)
            return false;
        if (!fill(left) && !m_eof)
            return false;
    }
    return true;
}

// A body that is not a JSON object gives an empty object, so errOf() then returns an empty string.
QJsonObject jsonOf(const HttpReply &reply)
{
    return QJsonDocument::fromJson(reply.body).object();
}

QString errOf(const HttpReply &reply)
{
    return jsonOf(reply).value(QStringLiteral("err")).toString();
}

} // namespace kivstest
