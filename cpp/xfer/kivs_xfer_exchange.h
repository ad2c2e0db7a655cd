// One HTTP exchange with a peer node on the transfer worker's thread: the request prepared with
// the outbound node authentication, sent on the peer's kept manager, waited for in a local event
// loop, and its reply checked for the pinned peer certificate before its status or body is read.
#pragma once
#include "xfer/kivs_xfer.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

class QNetworkReply;
class QNetworkRequest;

struct XferExchangeResult {
    int status = 0;           // HTTP status, 0 when none
    bool networkError = false;
    QByteArray body;
    QString error;            // a time-out or the outbound TLS refusal; empty otherwise
};

class XferExchange {
public:
    // Without a network of the worker's, the exchange makes a manager of its own for its call.
    // `lane`: which of the peer's managers carries it (KivsXferNetwork::managerFor).
    XferExchange(const KivsConfig &config, KivsXferNetwork *network, const PeerNodeConfig &peer, int lane = 0);
    template <typename... Rest>
    XferExchange(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary
    ~XferExchange();
    XferExchange(const XferExchange &) = delete;
    XferExchange &operator=(const XferExchange &) = delete;

    // Client certificate and peer verification name on the request; false: nothing may be sent.
    bool prepare(QNetworkRequest *request, QString *err) const;
    QNetworkAccessManager *manager();
    // Reads a finished reply (or aborts one that timed out, with `timeoutCode`) and schedules its
    // deletion. A refused TLS identity or a transport failure drops the peer's kept connections.
    XferExchangeResult finish(QNetworkReply *reply, bool timedOut, const char *timeoutCode);

private:
    void dropConnections();

    const KivsConfig &m_config;
    KivsXferNetwork *m_network = nullptr;
    std::unique_ptr<KivsXferNetwork> m_own;
    PeerNodeConfig m_peer;
    int m_lane = 0;
};

// Runs a local event loop until every reply finished or `timeoutMs` passed; true when all
// finished. A quit of the thread's event loop ends the wait at once.
bool kivsXferWaitForReplies(const QList<QNetworkReply *> &replies, int timeoutMs);
// The same until at least one of them finished (true), or `timeoutMs` passed without one (false).
bool kivsXferWaitForAnyReply(const QList<QNetworkReply *> &replies, int timeoutMs);
