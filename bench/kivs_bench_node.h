// The set-up the in-process benchmarks share: a temporary directory (under a given parent or the
// system's), a configuration of one node with a single tenant "corp" in it, its fresh database on
// one warm connection, and rows for the tenant and its users.
//
//     kivsbench::Node node(parentDirOrEmpty);
//     node.cfg.transfer.chunkSize = ...;   // adjust before open()
//     node.open();
//     const qint64 tenant = node.addTenant();
//     const qint64 bob = node.addUser(tenant, "bob");
#pragma once
#include "base/kivs_config.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

namespace kivsbench {

// Milliseconds per run of `run`, over `rounds` runs after one warm-up run (statement cache, pages).
inline double millisPer(int rounds, const std::function<void()> &run)
{
    run(); // warm the statement cache and the pages
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < rounds; ++i)
        run();
    return double(t.nsecsElapsed()) / 1e6 / rounds;
}

// Two pieces of work timed side by side: `slices` alternating runs of a share of the rounds each,
// so a change in the machine's speed during the run weighs on both figures alike. Milliseconds
// per round of each.
inline std::pair<double, double> millisPerInterleaved(int rounds, const std::function<void()> &first,
                                                      const std::function<void()> &second, int slices = 10)
{
    first();
    second();
    slices = std::max(1, std::min(slices, rounds));
    qint64 firstNs = 0;
    qint64 secondNs = 0;
    int done = 0;
    QElapsedTimer t;
    for (int s = 0; s < slices; ++s) {
        const int n = (rounds - done) / (slices - s);
        t.start();
        for (int i = 0; i < n; ++i)
            first();
        firstNs += t.nsecsElapsed();
        t.start();
        for (int i = 0; i < n; ++i)
            second();
        secondNs += t.nsecsElapsed();
        done += n;
    }
    return {double(firstNs) / 1e6 / rounds, double(secondNs) / 1e6 / rounds};
}


inline void check(bool ok, const char *what, const QString &err = {})
{
    if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", what, qPrintable(err));
        std::abort();
    }
}

inline qint64 insert(QSqlDatabase db, const QString &sql, const QVariantList &binds = {})
{
    KivsSql q(db, sql, binds);
    check(q.ok(), "insert", q.error());
    return q.lastInsertId().toLongLong();
}

class Node {
public:
    explicit Node(const QString &parentDir = {})
        : tmp((parentDir.isEmpty() ? QDir::tempPath() : parentDir) + QStringLiteral("/kivs-bench-XXXXXX"))
    {
        check(tmp.isValid(), "temporary directory", tmp.errorString());
        cfg.nodeId = QStringLiteral("bench");
        cfg.tenant.mode = KivsTenantMode::Single;
        cfg.tenant.corpId = QStringLiteral("corp");
        cfg.dataRoot = tmp.filePath(QStringLiteral("data"));
        cfg.dbPath = tmp.filePath(QStringLiteral("bench.db"));
        QDir().mkpath(cfg.dataRoot);
    }

    // Creates the database and opens the connection the benchmark runs on.
    void open()
    {
        QString err;
        {
            KivsDb init(cfg);
            check(init.init(&err), "database init", err);
        }
        conn = std::make_unique<KivsDb>(cfg);
        check(conn->open(&err), "database open", err);
    }

    QSqlDatabase db() const { return conn->db(); }
    QString path(const QString &name) const { return tmp.filePath(name); }

    qint64 addTenant()
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return insert(db(),
                      QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                     "VALUES(?, ?, 0, ?, ?)"),
                      {cfg.tenant.corpId, cfg.tenant.corpId, now, now});
    }

    qint64 addUser(qint64 tenantId, const QString &username)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return insert(db(),
                      QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, "
                                     "updated_at) VALUES(?, ?, ?, 'user', 0, ?, ?)"),
                      {cfg.tenant.corpId, tenantId, username, now, now});
    }

    QTemporaryDir tmp;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
};

} // namespace kivsbench
