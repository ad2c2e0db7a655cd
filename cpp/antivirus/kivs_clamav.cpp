// The clamd client: INSTREAM and VERSION over a local stream socket or TCP.
#include "antivirus/kivs_clamav.h"

#include "antivirus/kivs_antivirus.h"
#include "base/kivs_mapped_bytes.h"

#include <QBuffer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTcpSocket>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr qint64 kLeaseCheckIntervalMs = 30000;
// The silence that ends a reply. A scan whose connection stays open pays this wait once after the
// last byte.
constexpr int kReplyDrainMs = 50;
constexpr int kMinChunkBytes = 4096;
constexpr int kMaxChunkBytes = 1048576;

// With adminSame false the admin reason keeps whatever the result held before. The status is
// stored as given, so "service_unavailable" stays in the result, while safeUserReason maps it to
// its canonical form for the user's text.
void setOutcome(KivsAntivirusScanResult &r, const QString &status, const QString &reason, bool adminSame)
{
    r.status = status;
    r.reasonCode = reason;
    if (adminSame)
        r.adminReasonCode = reason;
    r.safeUserReason = KivsAntivirusService::safeUserReason(status, reason);
}

// One connection to clamd, local or TCP, behind the few calls the exchanges need.
class ClamdConnection {
public:
    // Refused means the configuration ruled out an attempt, and only then is the refusal text set.
    // TimedOut and Failed come from a connection that was really tried.
    enum class Opened { Ok, Refused, TimedOut, Failed };

    // Null until open() has created a socket, so the calls below that go through it need an open()
    // that returned Ok.
    QIODevice *io() const { return m_local ? static_cast<QIODevice *>(m_local.get()) : m_tcp.get(); }

    Opened open(const AntivirusConfig &config, QString *refusal)
    {
        if (config.mode == QLatin1String("localSocket")) {
            if (config.socketPath.isEmpty() || !QFileInfo::exists(config.socketPath)) {
                // A socket the file never named is missing configuration, not a daemon that is down.
                *refusal = kivsAntivirusSocketMissingReason(config);
                return Opened::Refused;
            }
            m_local = std::make_unique<QLocalSocket>();
            // QLocalSocket takes a relative name as one in the temporary folder; the configuration's
            // relative path names a file below the working directory, as its other paths do.
            m_local->connectToServer(QFileInfo(config.socketPath).absoluteFilePath(), QIODevice::ReadWrite);
            // A local connect can complete inside connectToServer, so the state is looked at
            // before any waiting.
            if (m_local->state() == QLocalSocket::ConnectedState || m_local->waitForConnected(config.timeoutMs))
                return Opened::Ok;
            return m_local->error() == QLocalSocket::SocketTimeoutError ? Opened::TimedOut : Opened::Failed;
        }
        if (config.mode == QLatin1String("tcp")) {
            // The range is checked before the cast to 16 bits; without it port 65537 would wrap
            // round to 1.
            if (config.host.isEmpty() || config.port < 1 || config.port > 65535) {
                *refusal = QStringLiteral("clamav_tcp_unavailable");
                return Opened::Refused;
            }
            m_tcp = std::make_unique<QTcpSocket>();
            m_tcp->connectToHost(config.host, static_cast<quint16>(config.port), QIODevice::ReadWrite);
            if (m_tcp->waitForConnected(config.timeoutMs))
                return Opened::Ok;
            return m_tcp->error() == QAbstractSocket::SocketTimeoutError ? Opened::TimedOut : Opened::Failed;
        }
        *refusal = QStringLiteral("clamav_transport_unsupported");
        return Opened::Refused;
    }

    qint64 bytesToWrite() const { return io()->bytesToWrite(); }
    bool waitForBytesWritten(int ms) { return io()->waitForBytesWritten(ms); }
    bool waitForReadyRead(int ms) { return io()->waitForReadyRead(ms); }

    // Waits until everything written so far has left; a failed wait is a failure.
    bool flush(int timeoutMs)
    {
        while (bytesToWrite() > 0) {
            if (!waitForBytesWritten(timeoutMs))
                return false;
        }
        return true;
    }

    // Sends all of a block straight on the socket, waiting at most `timeoutMs` each time it cannot
    // take more. False when it stopped early: a wait ran out, the socket failed, or clamd has
    // something to say (it answers in the middle of a stream only to end it). The socket stays open
    // either way, so what clamd sent before closing can still be read; a failed write through the
    // socket classes would close it and drop that answer.
    bool writeAll(const char *data, qint64 size, int timeoutMs)
    {
        // The raw descriptor bypasses Qt's write buffer, so that buffer is flushed first;
        // otherwise older bytes could leave after newer ones and break the stream's framing.
        const int fd = int(m_local ? m_local->socketDescriptor() : m_tcp->socketDescriptor());
        if (fd < 0 || !flush(timeoutMs))
            return false;
        qint64 sent = 0;
        while (sent < size) {
            // Input is polled for along with output, so an early answer is noticed even while the
            // socket could still take more data.
            pollfd p{fd, POLLIN | POLLOUT, 0};
            const int ready = ::poll(&p, 1, timeoutMs);
            if (ready < 0 && errno == EINTR)
                continue;
            // Zero means the wait ran out. Readable input stops the sending before another byte
            // goes out and is left unread for the caller to drain.
            if (ready <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)))
                return false;
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // could end the process. MSG_DONTWAIT keeps send from blocking, so poll is the only
            // place that waits; a partial send just advances the offset.
            const ssize_t n = ::send(fd, data + sent, size_t(size - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

private:
    // One object serves one open(), which creates at most one of these. Their destruction closes
    // the connection, so the early returns of the exchanges need no cleanup.
    std::unique_ptr<QLocalSocket> m_local;
    std::unique_ptr<QTcpSocket> m_tcp;
};

// INSTREAM expects each chunk's length as four bytes in network order, whatever the host's order:
// 4096 is 0x1000 and becomes 00 00 10 00.
QByteArray bigEndianLength(quint32 n)
{
    QByteArray out(4, '\0');
    out[0] = char((n >> 24) & 0xff);
    out[1] = char((n >> 16) & 0xff);
    out[2] = char((n >> 8) & 0xff);
    out[3] = char(n & 0xff);
    return out;
}

} // namespace

namespace kivsantivirus {

// Trailing zero bytes are cut before decoding because trimmed() removes white space only and would
// stop at them. "stream: OK" followed by a zero byte and a newline becomes "stream: OK".
QString normalizedClamAvResponse(const QByteArray &reply)
{
    qsizetype end = reply.size();
    while (end > 0) {
        const char c = reply.at(end - 1);
        if (c != '\0' && c != '\n' && c != '\r')
            break;
        --end;
    }
    return QString::fromUtf8(reply.left(end)).trimmed();
}

// Cuts at the first colon only, so later colons stay in the name. "stream: Eicar-Test-Signature
// FOUND" gives "Eicar-Test-Signature", and a reply with nothing but the status word gives an empty
// name.
QString clamAvSignatureName(const QString &normalizedReply)
{
    const qsizetype colon = normalizedReply.indexOf(QLatin1Char(':'));
    QString name = (colon < 0 ? normalizedReply : normalizedReply.mid(colon + 1)).trimmed();
    // Only the trailing status word goes: a signature may itself contain "OK" or "FOUND".
    for (const QLatin1String word : {QLatin1String("FOUND"), QLatin1String("OK")}) {
        // The word must stand alone or follow white space, so a name ending in "BOOK" does not
        // lose its last two letters.
        if (name.endsWith(word) && (name.size() == word.size() || name.at(name.size() - word.size() - 1).isSpace())) {
            name.chop(word.size());
            break;
        }
    }
    return name.trimmed();
}

// Returns seconds since the epoch, with 0 for text that cannot be read, which queryVersion treats
// as no date. The text carries no zone, so the first form is taken as local time: the same text
// gives different values on hosts in different zones.
qint64 parseClamAvDatabaseTimestamp(const QString &text)
{
    if (text.isEmpty())
        return 0;
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z]{3}\\s+([A-Za-z]{3})\\s+(\\d{1,2})\\s+(\\d{2}):(\\d{2}):(\\d{2})\\s+(\\d{4})$"));
    // A fixed English list keeps the lookup independent of the process locale; the index plus one
    // is the month, so "Mar" at index 2 gives 3.
    static const QStringList months{QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"),
                                    QStringLiteral("Apr"), QStringLiteral("May"), QStringLiteral("Jun"),
                                    QStringLiteral("Jul"), QStringLiteral("Aug"), QStringLiteral("Sep"),
                                    QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};
    const QRegularExpressionMatch m = pattern.match(text);
    if (m.hasMatch()) {
        const int month = int(months.indexOf(m.captured(1))) + 1;
        // An unknown month has index -1 and so becomes 0, which skips the date building and leaves
        // the text to the RFC 2822 attempt.
        if (month > 0) {
            const QDate date(m.captured(7).toInt(), month, m.captured(2).toInt());
            const QTime time(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(5).toInt());
            const QDateTime at(date, time, Qt::LocalTime);
            if (date.isValid() && time.isValid() && at.isValid())
                return at.toSecsSinceEpoch();
        }
    }
    const QDateTime rfc = QDateTime::fromString(text, Qt::RFC2822Date);
    return rfc.isValid() ? rfc.toSecsSinceEpoch() : 0;
}

// Bypass mode ends as "error", not "clean", so content that was not scanned cannot pass as
// scanned. The user's reason comes out as "virus_scan_error", while the details name the bypass.
KivsAntivirusScanResult bypassedScanResult(qint64 size, const QString &fileName)
{
    KivsAntivirusScanResult r;
    r.status = QStringLiteral("error");
    r.reasonCode = QStringLiteral("virus_scan_bypassed");
    r.adminReasonCode = QStringLiteral("virus_scan_bypass_not_allowed");
    r.safeUserReason = KivsAntivirusService::safeUserReason(r.status, r.reasonCode);
    r.details = QJsonObject{{QStringLiteral("provider"), QStringLiteral("clamav")},
                            {QStringLiteral("mode"), QStringLiteral("bypass")},
                            {QStringLiteral("bypassed"), true},
                            {QStringLiteral("adminReasonCode"), QStringLiteral("virus_scan_bypass_not_allowed")},
                            {QStringLiteral("bytes"), QString::number(size)},
                            {QStringLiteral("fileName"), fileName}};
    return r;
}

} // namespace kivsantivirus

namespace {

// Whatever clamd has sent on the connection, up to a pause.
QByteArray drainReply(ClamdConnection &conn)
{
    QByteArray reply = conn.io()->readAll();
    // Each arrival starts a fresh pause, so a reply split over several packets is collected whole.
    // A closed connection ends the loop too.
    while (conn.waitForReadyRead(kReplyDrainMs))
        reply += conn.io()->readAll();
    return reply;
}

// clamd's answer to a stream, judged.
void judgeAnswer(KivsAntivirusScanResult &r, const QByteArray &reply, const QString &fileName)
{
    const QString answer = kivsantivirus::normalizedClamAvResponse(reply);
    r.details.insert(QStringLiteral("scanner"), QStringLiteral("clamd"));
    r.details.insert(QStringLiteral("fileName"), fileName);
    // FOUND is tested before OK, so a signature whose name holds a word starting with "OK" still
    // counts as infected. An empty or unfamiliar reply matches no branch and ends as an error
    // rather than a pass.
    if (answer.contains(QLatin1String(" FOUND"))) {
        setOutcome(r, QStringLiteral("infected"), QStringLiteral("virus_signature_detected"), true);
        r.signature = kivsantivirus::clamAvSignatureName(answer);
    } else if (answer.contains(QLatin1String(" OK"))) {
        setOutcome(r, QStringLiteral("clean"), QStringLiteral("virus_scan_clean"), true);
    } else if (answer.contains(QLatin1String("ERROR"))) {
        setOutcome(r, QStringLiteral("error"), QStringLiteral("clamav_scan_error"), true);
    } else {
        setOutcome(r, QStringLiteral("error"), QStringLiteral("clamav_bad_response"), true);
    }
}

// A stream that could not be sent whole. clamd ends a stream longer than its StreamMaxLength with
// "INSTREAM size limit exceeded" and a closed connection: its verdict on this content, which every
// later attempt would meet again. Anything else clamd says as it drops a stream (its temporary
// folder full, say) is the daemon's trouble, like no answer at all: the transport failure `reason`,
// waited out and tried again.
void stoppedEarly(KivsAntivirusScanResult &r, ClamdConnection &conn, const QString &fileName, const char *reason)
{
    const QByteArray answer = drainReply(conn);
    // The size-limit reply also carries the word ERROR, so judgeAnswer records it as
    // "clamav_scan_error" with the admin reason set, which the transport failure below leaves
    // alone.
    if (answer.contains("INSTREAM size limit exceeded"))
        judgeAnswer(r, answer, fileName);
    else
        setOutcome(r, QStringLiteral("error"), QString::fromLatin1(reason), false);
}

} // namespace

KivsClamAvProvider::KivsClamAvProvider(const AntivirusConfig &config)
    : m_config(config)
{
}

// Builds a complete result without touching a socket. Callers that need another status overwrite
// it afterwards and keep the scan mode and details filled in here.
KivsAntivirusScanResult KivsClamAvProvider::unavailable(const QString &reasonCode) const
{
    KivsAntivirusScanResult r;
    r.scanMode = m_config.mode;
    setOutcome(r, QStringLiteral("service_unavailable"), reasonCode, true);
    r.details = QJsonObject{{QStringLiteral("provider"), QStringLiteral("clamav")},
                            {QStringLiteral("mode"), m_config.mode}};
    return r;
}

// Runs one whole exchange: connect, command, length-prefixed chunks, a zero length, then the
// reply. The device must already be open for reading, and `size` is the number of bytes expected
// from its current position. Every failure returns at once, without a verdict on the content.
KivsAntivirusScanResult KivsClamAvProvider::scanDevice(QIODevice *device, qint64 size, const QString &fileName,
                                                       const ProgressCallback &progress) const
{
    KivsAntivirusScanResult r;
    r.scanMode = m_config.mode;
    r.details = QJsonObject{{QStringLiteral("provider"), QStringLiteral("clamav")},
                            {QStringLiteral("mode"), m_config.mode},
                            {QStringLiteral("bytes"), QString::number(size)}};
    // scanBytes comes here without a size check of its own, so the limit must be tested here as
    // well. A limit of zero or less means none.
    if (m_config.maxFileBytes > 0 && size > m_config.maxFileBytes) {
        setOutcome(r, QStringLiteral("error"), QStringLiteral("virus_scan_size_limit"), true);
        return r;
    }

    QElapsedTimer sinceCheck;
    sinceCheck.start();
    // The lease check: forced before every step of the exchange, otherwise once per 30 s.
    const auto leaseHeld = [&](bool forced) {
        // Without a callback the lease counts as held. The timer restarts only after a successful
        // check, so the interval runs from the end of the last one.
        if (!progress || (!forced && sinceCheck.elapsed() < kLeaseCheckIntervalMs))
            return true;
        if (!progress())
            return false;
        sinceCheck.restart();
        return true;
    };
    // Only the outcome changes; the details gathered so far stay in the result.
    const auto leaseLost = [&] {
        setOutcome(r, QStringLiteral("error"), QStringLiteral("antivirus_scan_lease_lost"), true);
        return r;
    };

    if (!leaseHeld(true))
        return leaseLost();

    ClamdConnection conn;
    QString refusal;
    switch (conn.open(m_config, &refusal)) {
    case ClamdConnection::Opened::Ok:
        break;
    case ClamdConnection::Opened::Refused:
        // This replaces the prepared result, so the "bytes" detail is not part of a refusal.
        return unavailable(refusal);
    case ClamdConnection::Opened::TimedOut:
        setOutcome(r, QStringLiteral("timeout"), QStringLiteral("clamav_connect_timeout"), false);
        return r;
    case ClamdConnection::Opened::Failed:
        setOutcome(r, QStringLiteral("service_unavailable"), QStringLiteral("clamav_connect_failed"), false);
        return r;
    }

    if (!leaseHeld(true))
        return leaseLost();
    // The z prefix tells clamd that the command ends in a zero byte and that its reply will too.
    // Here sizeof counts that byte: nine characters and the zero make ten.
    static const char command[] = "zINSTREAM";  // sent with its terminating zero byte
    if (!conn.writeAll(command, sizeof(command), m_config.timeoutMs)) {
        setOutcome(r, QStringLiteral("error"), QStringLiteral("clamav_command_write_failed"), false);
        return r;
    }

    if (!leaseHeld(true))
        return leaseLost();
    // Out-of-range settings are pulled to the nearer bound: 1000 becomes 4096 and 5000000 becomes
    // 1048576. The upper bound also keeps each length well within 32 bits.
    const qint64 chunkBytes = std::clamp(m_config.streamChunkBytes, kMinChunkBytes, kMaxChunkBytes);
    KivsMappedBytes chunk(chunkBytes);
    qint64 remaining = size;
    // With 4096-byte chunks and full reads, 10000 bytes go out as 4096, 4096 and 1808. A size of 0
    // skips the loop, and clamd still receives a valid empty stream to judge.
    while (remaining > 0) {
        // The smaller of the two bounds the read, so bytes added to the source after its size was
        // taken are not sent.
        const qint64 n = device->read(chunk.data(), std::min(remaining, chunkBytes));
        if (n <= 0) {
            // A source that ends before `size` must not reach the terminator, or clamd would give
            // a verdict on part of the content. Leaving here drops the connection with the stream
            // unfinished.
            setOutcome(r, QStringLiteral("error"),
                       n < 0 ? QStringLiteral("scan_source_read_failed") : QStringLiteral("scan_source_short_read"),
                       false);
            return r;
        }
        // The prefix carries the count really read, not the count asked for; a device may return
        // less, and a wrong length would make clamd misread all that follows.
        const QByteArray length = bigEndianLength(quint32(n));
        if (!conn.writeAll(length.constData(), length.size(), m_config.timeoutMs)
            || !conn.writeAll(chunk.constData(), n, m_config.timeoutMs)) {
            stoppedEarly(r, conn, fileName, "clamav_stream_write_failed");
            return r;
        }
        remaining -= n;
        // Not forced, so the callback runs at most once per interval however small the chunks are.
        if (!leaseHeld(false))
            return leaseLost();
    }

    if (!leaseHeld(true))
        return leaseLost();
    // A chunk length of zero marks the end of the stream; clamd gives its normal verdict only
    // after it.
    static const char terminator[4] = {0, 0, 0, 0};
    if (!conn.writeAll(terminator, sizeof(terminator), m_config.timeoutMs)) {
        stoppedEarly(r, conn, fileName, "clamav_stream_finish_failed");
        return r;
    }

    if (!leaseHeld(true))
        return leaseLost();
    QByteArray reply = conn.io()->readAll();
    if (reply.isEmpty()) {
        // clamd may still be scanning at this point, so timeoutMs has to cover that work as well
        // as the reply's journey.
        if (!conn.waitForReadyRead(m_config.timeoutMs)) {
            setOutcome(r, QStringLiteral("timeout"), QStringLiteral("clamav_response_timeout"), false);
            return r;
        }
        reply = conn.io()->readAll();
    }
    // The first read may hold only part of the reply, and judging it before the rest has arrived
    // could miss the status word at its end.
    reply += drainReply(conn);
    judgeAnswer(r, reply, fileName);
    return r;
}

// The disabled test comes first, so the path is not touched when scanning is off. The size is
// taken once after opening, and only the last part of the path goes into the result as the file
// name.
KivsAntivirusScanResult KivsClamAvProvider::scanFile(const QString &path, const ProgressCallback &progress) const
{
    if (!m_config.enabled)
        return unavailable(QStringLiteral("antivirus_disabled"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // unavailable() supplies the mode and details; the next call then changes the status to
        // "error", since the source failed and not the scanner.
        KivsAntivirusScanResult r = unavailable(QStringLiteral("scan_source_open_failed"));
        setOutcome(r, QStringLiteral("error"), r.reasonCode, true);
        return r;
    }
    return scanStream(&file, file.size(), QFileInfo(path).fileName(), progress);
}

// The device stays the caller's and is read from where it stands. Disabled, bypass and size limit
// are settled in this order before any connection or lease check, so those outcomes never call
// `progress`.
KivsAntivirusScanResult KivsClamAvProvider::scanStream(QIODevice *device, qint64 size, const QString &name,
                                                       const ProgressCallback &progress) const
{
    if (!m_config.enabled)
        return unavailable(QStringLiteral("antivirus_disabled"));
    if (m_config.mode == QLatin1String("bypass"))
        return kivsantivirus::bypassedScanResult(size, name);
    if (m_config.maxFileBytes > 0 && size > m_config.maxFileBytes) {
        KivsAntivirusScanResult r;
        r.scanMode = m_config.mode;
        setOutcome(r, QStringLiteral("error"), QStringLiteral("virus_scan_size_limit"), true);
        r.details = QJsonObject{{QStringLiteral("provider"), QStringLiteral("clamav")},
                                {QStringLiteral("mode"), m_config.mode},
                                {QStringLiteral("bytes"), QString::number(size)},
                                {QStringLiteral("maxFileBytes"), QString::number(m_config.maxFileBytes)}};
        return r;
    }
    return scanDevice(device, size, name, progress);
}

// Wraps the bytes in a read-only buffer so that they take the same path as a file. Oversized
// content is turned away inside scanDevice, whose details do not include the limit.
KivsAntivirusScanResult KivsClamAvProvider::scanBytes(const QByteArray &bytes, const QString &fileName,
                                                      const ProgressCallback &progress) const
{
    if (!m_config.enabled)
        return unavailable(QStringLiteral("antivirus_disabled"));
    if (m_config.mode == QLatin1String("bypass"))
        return kivsantivirus::bypassedScanResult(bytes.size(), fileName);
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) {
        KivsAntivirusScanResult r = unavailable(QStringLiteral("scan_buffer_open_failed"));
        setOutcome(r, QStringLiteral("error"), r.reasonCode, true);
        return r;
    }
    return scanDevice(&buffer, bytes.size(), fileName, progress);
}

// True only when engine, signature version and a readable date were all found. False can still
// come with some outputs written, so a caller must not take them as untouched. Each output pointer
// may be null.
bool KivsClamAvProvider::queryVersion(QString *engineVersion, QString *signatureVersion,
                                      qint64 *signatureDatabaseUpdatedAt) const
{
    if (!m_config.enabled || m_config.mode == QLatin1String("bypass"))
        return false;
    ClamdConnection conn;
    QString refusal;
    if (conn.open(m_config, &refusal) != ClamdConnection::Opened::Ok)
        return false;
    // Without the z prefix the command ends at the newline, so the literal's zero byte is left
    // out: eight bytes are sent.
    static const char command[] = "VERSION\n";
    const qint64 length = sizeof(command) - 1;
    if (conn.io()->write(command, length) != length || !conn.flush(m_config.timeoutMs))
        return false;
    if (conn.io()->bytesAvailable() <= 0 && !conn.waitForReadyRead(m_config.timeoutMs))
        return false;
    const QString answer = kivsantivirus::normalizedClamAvResponse(conn.io()->readAll());
    if (answer.isEmpty() || !answer.contains(QLatin1String("ClamAV"), Qt::CaseInsensitive))
        return false;

    static const QRegularExpression product(QStringLiteral("^ClamAV\\s*"), QRegularExpression::CaseInsensitiveOption);
    // The reply has the form "ClamAV engine/signatures/date". Without a signature database the
    // later parts can be absent, hence the size checks before each access.
    const QStringList parts = answer.split(QLatin1Char('/'));
    const QString engine = parts.at(0).trimmed().remove(product);
    const QString signatures = parts.size() > 1 ? parts.at(1).trimmed() : QString();
    const qint64 date = parts.size() > 2 ? kivsantivirus::parseClamAvDatabaseTimestamp(parts.at(2).trimmed()) : 0;
    if (engineVersion)
        *engineVersion = engine;
    // A missing part leaves the caller's value as it was, while a date that is present but
    // unreadable is written as 0.
    if (signatureVersion && parts.size() > 1)
        *signatureVersion = signatures;
    if (signatureDatabaseUpdatedAt && parts.size() > 2)
        *signatureDatabaseUpdatedAt = date;
    return !engine.trimmed().isEmpty() && !signatures.trimmed().isEmpty() && date > 0;
}
