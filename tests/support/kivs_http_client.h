// A small blocking HTTP/1.1 client over a plain socket for tests: one connection that is kept
// open between requests until either side closes it, and raw writes for malformed requests.
#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QtGlobal>

namespace kivstest {

struct HttpReply {
    bool ok = false;        // a complete response was read
    QString error;          // why not, when !ok
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // First header of that name, compared ignoring case; empty when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

// The JSON object of a reply's body, and its "err" member.
QJsonObject jsonOf(const HttpReply &reply);
QString errOf(const HttpReply &reply);

class HttpClient {
public:
    HttpClient(const QString &host, quint16 port, int timeoutMs = 10000);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // Sends one request on the open connection (connecting first when needed) and reads the
    // answer. "Host" and, with a body, "Content-Length" are added unless given.
    HttpReply request(const QByteArray &method, const QByteArray &target,
                      const QList<QPair<QByteArray, QByteArray>> &headers = {},
                      const QByteArray &body = {});
    HttpReply get(const QByteArray &target) { return request("GET", target); }

    // A small socket receive buffer (set before the next connect), so a client that stops
    // reading holds little of a long body in its kernel buffers.
    void setReceiveBufferBytes(int bytes) { m_receiveBuffer = bytes; }

    // Raw access for requests a well-behaved client would not send.
    bool connect();
    bool sendRaw(const QByteArray &bytes);
    HttpReply readReply(bool headRequest = false);
    // A long body read bit by bit, as a slow client takes it: the status line and headers
    // only (ok when they were read whole), then up to `max` body bytes at a time (returned; fewer
    // at the end of the stream or on the time-out), then whatever is left until the server
    // closes the connection (the number of bytes; -1 when it stayed open past `timeoutMs`).
    HttpReply readHead();
    QByteArray readSome(qsizetype max);
    qint64 drainUntilClose(int timeoutMs);
    // Whether the server closed the connection (end of stream) within `timeoutMs`.
    bool waitForPeerClose(int timeoutMs);
    bool isConnected() const { return m_fd >= 0; }
    void close();

private:
    bool fill(int timeoutMs);
    bool readExact(qsizetype n, QByteArray *out);
    bool readLine(QByteArray *line);

    QString m_host;
    quint16 m_port;
    int m_timeoutMs;
    int m_fd = -1;
    QByteArray m_buffer;
    bool m_eof = false;
    int m_receiveBuffer = 0;
};

} // namespace kivstest
