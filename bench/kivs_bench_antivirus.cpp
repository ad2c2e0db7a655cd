// Two lookups that run for every scan:
//  1. the module switch (isModuleEnabled), against the one indexed read it is built on, prepared
//     and run with the plain SQLite C API on the same file (goal: at least 0.5 of the plain rate),
//     with the full effective state beside it;
//  2. the lookup of an earlier clean verdict for the same content among many scan records, as every
//     task file scan runs it (findCleanVerdict: the lower-case digest compared as stored, served by
//     idx_antivirus_scan_verdict), beside the same statement through the plain SQLite C API (goal:
//     at least 0.5 of the plain rate) and the case-folding comparison it replaced, which no index
//     serves, each with its query plan.
//
// Usage: kivs_bench_antivirus [scan records]   (default 200000)
#include "antivirus/kivs_scan_records.h"
#include "db/kivs_db.h"
#include "modules/kivs_module_capability.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>
#include <cstdlib>

#ifdef KIVS_BENCH_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr qint64 kTenant = 1;

void die(const QString &what)
{
    std::fprintf(stderr, "%s\n", qPrintable(what));
    std::exit(1);
}

void exec(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql))
        die(q.lastError().text() + QStringLiteral(" in ") + sql);
}

QString shaOf(int i)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).toHex());
}

// Runs `body` for about `ms` milliseconds; calls per second.
template <class Body>
double rate(int ms, Body body)
{
    QElapsedTimer t;
    t.start();
    qint64 n = 0;
    while (t.elapsed() < ms) {
        for (int i = 0; i < 100; ++i)
            body(i);
        n += 100;
    }
    return double(n) * 1000.0 / double(t.elapsed());
}

void plan(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
    for (int i = 0; i < 3; ++i)
        q.addBindValue(0);
    if (!q.exec())
        die(q.lastError().text());
    while (q.next())
        std::printf("      plan: %s\n", qPrintable(q.value(3).toString()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int records = argc > 1 ? std::atoi(argv[1]) : 200000;
    QTemporaryDir dir;
    KivsConfig config;
    config.nodeId = QStringLiteral("bench");
    config.dataRoot = dir.path();
    config.dbPath = dir.filePath(QStringLiteral("bench.db"));
    config.tenant.corpId = QStringLiteral("corp-a");
    config.archive.rootDir = dir.filePath(QStringLiteral("archive"));
    KivsDb db(config);
    QString err;
    if (!db.init(&err))
        die(err);
    exec(db.db(), QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                 "VALUES(1, 'corp-a', 'A', 0, 0, 0)"));

    // A tenant whose health probes have run many times.
    {
        exec(db.db(), QStringLiteral("BEGIN"));
        QSqlQuery ins(db.db());
        ins.prepare(QStringLiteral("INSERT INTO module_health_record(corp_id, tenant_id, module_key, provider_key, "
                                   "health_status, checked_at, created_at) VALUES('corp-a', 1, ?, 'p', ?, ?, 0)"));
        for (int i = 0; i < 5000; ++i) {
            ins.addBindValue(i % 2 ? QStringLiteral("antivirus") : QStringLiteral("archive"));
            ins.addBindValue(i % 7 ? QStringLiteral("healthy") : QStringLiteral("degraded"));
            ins.addBindValue(1000 + i / 3);
            if (!ins.exec())
                die(ins.lastError().text());
        }
        exec(db.db(), QStringLiteral("COMMIT"));
    }

    std::printf("module switch (5000 health records of the tenant)\n");
    const KivsModuleCapabilityService modules(config, db.db());
    const double switchRate = rate(1500, [&](int) {
        if (!modules.isModuleEnabled(kTenant, QStringLiteral("antivirus")))
            die(QStringLiteral("module switched off"));
    });
    const double stateRate = rate(1500, [&](int) {
        if (modules.effectiveModuleState(kTenant, QStringLiteral("antivirus")).isEmpty())
            die(QStringLiteral("no state"));
    });
    std::printf("  isModuleEnabled:                %12.0f /s\n", switchRate);
    std::printf("  effectiveModuleState:           %12.0f /s\n", stateRate);
#ifdef KIVS_BENCH_HAVE_SQLITE3
    {
        sqlite3 *raw = nullptr;
        if (sqlite3_open(config.dbPath.toUtf8().constData(), &raw) != SQLITE_OK)
            die(QStringLiteral("sqlite3_open failed"));
        // Like a service built for one scan, the statement is prepared for each call.
        const double plainRate = rate(1500, [&](int) {
            sqlite3_stmt *st = nullptr;
            sqlite3_prepare_v2(raw,
                               "SELECT health_status FROM module_health_record WHERE tenant_id=? AND module_key=? "
                               "ORDER BY checked_at DESC, id DESC LIMIT 1",
                               -1, &st, nullptr);
            sqlite3_bind_int64(st, 1, kTenant);
            sqlite3_bind_text(st, 2, "antivirus", -1, SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_ROW)
                die(QStringLiteral("no health row"));
            sqlite3_finalize(st);
        });
        sqlite3_close(raw);
        std::printf("  plain SQLite, the one read:     %12.0f /s\n", plainRate);
        std::printf("  ratio (goal at least 0.50):     %12.2f\n", switchRate / plainRate);
    }
#else
    std::printf("  plain SQLite C API not available in this build: no ratio\n");
#endif

    // Many scan records of one tenant, a clean verdict for content number 7 among them.
    {
        exec(db.db(), QStringLiteral("BEGIN"));
        QSqlQuery ins(db.db());
        const bool prepared = ins.prepare(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                   "file_size, sha256, status, updated_at, policy_fingerprint, executor_node_id) "
                                   "VALUES('corp-a', 1, 'task_file', ?, ?, ?, ?, ?, 'fp', 'bench')"));
        if (!prepared)
            die(ins.lastError().text());
        for (int i = 0; i < records; ++i) {
            ins.addBindValue(QString::number(i));
            ins.addBindValue(1000 + i % 50);
            ins.addBindValue(shaOf(i));
            ins.addBindValue(i % 10 ? QStringLiteral("clean") : QStringLiteral("error"));
            ins.addBindValue(i);
            if (!ins.exec())
                die(ins.lastError().text());
        }
        exec(db.db(), QStringLiteral("COMMIT"));
        exec(db.db(), QStringLiteral("ANALYZE"));
    }
    const QString wanted = shaOf(7);
    const qint64 wantedSize = 1000 + 7 % 50;
    // The key a task file scan asks with; the digest in upper case, as a client may declare it.
    KivsCleanVerdictKey key;
    key.tenantId = kTenant;
    key.targetType = QStringLiteral("task_file");
    key.fileSize = wantedSize;
    key.sha256 = wanted.toUpper();
    key.policyFingerprint = QStringLiteral("fp");
    key.provider = QStringLiteral("clamav");
    key.executorNodeId = QStringLiteral("bench");
    const KivsScanRecordStore antivirus(config, db.db());
    std::printf("clean verdict lookup among %d scan records\n", records);
    const double production = rate(1500, [&](int) {
        KivsCleanVerdict found;
        if (!antivirus.findCleanVerdict(key, &found))
            die(QStringLiteral("verdict not found"));
    });
    {
        QSqlQuery q(db.db());
        q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + kivsantivirus::cleanVerdictSql());
        for (int i = 0; i < 11; ++i)
            q.addBindValue(QString());
        if (!q.exec())
            die(q.lastError().text());
        while (q.next())
            std::printf("      plan: %s\n", qPrintable(q.value(3).toString()));
    }
    // What the lookup was before: the digest folded to lower case on both sides, which no index
    // serves.
    const QString folded = QStringLiteral(
        "SELECT id FROM antivirus_scan_record WHERE tenant_id=? AND target_type='task_file' AND status='clean' AND "
        "LOWER(COALESCE(sha256,''))=LOWER(?) AND file_size=? AND policy_fingerprint='fp' AND "
        "executor_node_id='bench' ORDER BY updated_at DESC, id DESC LIMIT 1");
    QSqlQuery foldedQuery(db.db());
    foldedQuery.prepare(folded);
    const double scanned = rate(1500, [&](int) {
        foldedQuery.bindValue(0, kTenant);
        foldedQuery.bindValue(1, wanted.toUpper());
        foldedQuery.bindValue(2, wantedSize);
        if (!foldedQuery.exec() || !foldedQuery.next())
            die(QStringLiteral("folded verdict not found: ") + foldedQuery.lastError().text());
        foldedQuery.finish();
    });
    plan(db.db(), folded);
    std::printf("  findCleanVerdict (production):  %12.0f /s\n", production);
    std::printf("  case-folding comparison:        %12.0f /s\n", scanned);
    std::printf("  ratio production/folded:        %12.1f\n", production / scanned);
#ifdef KIVS_BENCH_HAVE_SQLITE3
    {
        sqlite3 *raw = nullptr;
        if (sqlite3_open(config.dbPath.toUtf8().constData(), &raw) != SQLITE_OK)
            die(QStringLiteral("sqlite3_open failed"));
        const QByteArray sql = kivsantivirus::cleanVerdictSql().toUtf8();
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(raw, sql.constData(), -1, &st, nullptr) != SQLITE_OK)
            die(QStringLiteral("prepare failed"));
        const QByteArray sha = wanted.toUtf8();
        // The same statement, prepared once and run with the plain C API, its row read into texts:
        // the indexed read itself.
        const double plainRate = rate(1500, [&](int) {
            sqlite3_reset(st);
            sqlite3_bind_int64(st, 1, kTenant);
            sqlite3_bind_text(st, 2, sha.constData(), int(sha.size()), SQLITE_STATIC);
            sqlite3_bind_int64(st, 3, wantedSize);
            sqlite3_bind_text(st, 4, "task_file", -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 5, "fp", -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 6, "clamav", -1, SQLITE_STATIC);
            for (int i = 7; i <= 9; ++i)
                sqlite3_bind_text(st, i, "", -1, SQLITE_STATIC);
            sqlite3_bind_int64(st, 10, 0);
            sqlite3_bind_text(st, 11, "bench", -1, SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_ROW)
                die(QStringLiteral("no verdict row"));
            // The verdict's columns read as the service reads them.
            volatile qint64 sink = sqlite3_column_int64(st, 0) + sqlite3_column_int64(st, 5);
            for (int c = 1; c <= 4; ++c)
                sink = sink + QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, c))).size();
        });
        sqlite3_finalize(st);
        sqlite3_close(raw);
        std::printf("  plain SQLite, same statement:   %12.0f /s\n", plainRate);
        std::printf("  ratio (goal at least 0.50):     %12.2f\n", production / plainRate);
    }
#endif
    return 0;
}
