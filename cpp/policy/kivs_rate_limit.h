// KivsRateLimitService: fixed-window rate limits of requests and bytes over a tenant's rate-limit
// rules. Buckets live in rate_limit_bucket; one check is one rule read plus one short write
// transaction that reads and grows every matching bucket at once.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_request_kind.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <functional>

class KivsRateLimitService {
public:
    struct MatchedPolicy {
        QString policyId;
        QString direction;
        QString metric;
        QString mode;
        qint64 limitValue = 0;
        qint32 windowSeconds = 0;
        QString bucketSubject;
    };

    // What one check counts: the tenant's rules of one direction and metric ("requests" or
    // "bytes") that apply to one subject, a user ("user", with its id and name) or a peer node
    // ("node", keyed "node:<id>").
    struct Check {
        qint64 tenantId = 0;
        QString corpId;
        QString direction;
        QString metric;
        QString subjectType;
        QString subjectKey;
        qint64 userId = 0;
        QString username;
    };

    KivsRateLimitService(const KivsConfig &config, QSqlDatabase db);

    bool allowRequestCount(const AuthUser &user, const QString &direction, QString *err = nullptr,
                           qint64 *retryAfterMs = nullptr);
    bool allowTransferBytes(const AuthUser &user, const QString &direction, qint64 bytes, QString *err = nullptr,
                            qint64 *retryAfterMs = nullptr);
    bool allowTransferPull(const QString &corpId, const QString &nodeId, qint64 bytes, QString *err = nullptr,
                           qint64 *retryAfterMs = nullptr);
    bool streamingBytesPerSecond(const AuthUser &user, const QString &direction, qint64 *rate,
                                 QString *err = nullptr);
    bool cleanupExpiredBuckets(int batchLimit, int *removed = nullptr, QString *err = nullptr);

    bool collectMatchingPolicies(const Check &check, QList<MatchedPolicy> *out, QString *err = nullptr);
    bool consumeMatchingPolicies(const Check &check, qint64 amount, QString *err = nullptr,
                                 qint64 *retryAfterMs = nullptr);
    bool resolveTenantIdForCorpId(const QString &corpId, qint64 *tenantId, QString *err) const;

    // The clock in Unix milliseconds; tests move it to window edges.
    void setClock(std::function<qint64()> nowMs) { m_nowMs = std::move(nowMs); }

private:
    qint64 nowMs() const;

    KivsConfig m_config;
    QSqlDatabase m_db;
    std::function<qint64()> m_nowMs;
};

// The rate-limit direction of a request's classified kind (base/kivs_request_kind.h): "upload",
// "download" or "crossNode" for the file channel, empty for every other request, which no
// direction's rules count.
QString kivsRateLimitDirection(KivsRequestKind kind);
