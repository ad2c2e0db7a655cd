// KivsRateLimitService: fixed-window rate limits of requests and bytes over a tenant's rate-limit
// rules. The server is one process, so the buckets are counted in memory (KivsRateCounters, one
// set per database): a check reads the tenant's rules (kept per thread until a rule changes, so a
// rule change counts from the next check) and then decides and counts every matching bucket at
// once under one short mutex, without a write lock on the database. The counts are written to
// rate_limit_bucket in batches, one write transaction each (kivsRateLimitFlush: every 250 ms and
// at shutdown), and a bucket the process does not hold yet is read from there, so a restart keeps
// what was written; a crash forgets at most the counts since the last batch.
// Writes rate_limit_bucket.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_request_kind.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <functional>
#include <memory>

// The counts of one database's buckets in this process. Checks on any thread count here; the
// counts not written yet go to rate_limit_bucket with flush().
class KivsRateCounters {
public:
    KivsRateCounters();
    ~KivsRateCounters();
    KivsRateCounters(const KivsRateCounters &) = delete;
    KivsRateCounters &operator=(const KivsRateCounters &) = delete;

    // The process's counters of the database named `databaseName` (QSqlDatabase::databaseName).
    static std::shared_ptr<KivsRateCounters> of(const QString &databaseName);

    // Writes the counts not written yet in one write transaction on `db`, then forgets the buckets
    // whose window ended by `nowSec` and whose counts are written. A failed write keeps its counts
    // for the next flush.
    bool flush(QSqlDatabase db, qint64 nowSec, QString *err = nullptr);
    // How much was counted and not written yet.
    qint64 unwrittenAmount() const;

private:
    friend class KivsRateLimitService;
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Writes the counts of `config`'s database through the calling thread's connection (the server's
// flusher: every 250 ms and once at shutdown).
bool kivsRateLimitFlush(const KivsConfig &config, QString *err = nullptr);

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
    template <typename... Rest>
    KivsRateLimitService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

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

    // Writes the counts of this service's database now, under its clock.
    bool flushCounts(QString *err = nullptr);

    // The clock in Unix milliseconds; tests move it to window edges.
    void setClock(std::function<qint64()> nowMs) { m_nowMs = std::move(nowMs); }
    // Counts in `counters` instead of the process's counters of the database (a test's second
    // process).
    void setCounters(std::shared_ptr<KivsRateCounters> counters) { m_counters = std::move(counters); }

private:
    qint64 nowMs() const;
    KivsRateCounters &counters();

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    std::function<qint64()> m_nowMs;
    std::shared_ptr<KivsRateCounters> m_counters;
};

// The rate-limit direction of a request's classified kind (base/kivs_request_kind.h): "upload",
// "download" or "crossNode" for the file channel, empty for every other request, which no
// direction's rules count.
QString kivsRateLimitDirection(KivsRequestKind kind);
