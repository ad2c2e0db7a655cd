// The audit export file of one tenant with a million audit records (or the number given): the
// writer of the export jobs (writeAuditExportFile on the service's own connection: the filtered
// query, CSV cells with formula defusing and quoting, an atomic 0600 file, the read-back SHA-256),
// beside, from the same run and the same database file:
//  - raw SQLite: the same statement stepped through the SQLite C API, each row's columns joined by
//    commas with no escaping into a plain file with fwrite, then the file read back through the
//    same SHA-256; the ratio is what Qt's SQL layer, the cell escaping and the atomic file cost on
//    top of the database and disk work, and its goal is at most 3.
// It also prints the process's peak resident memory after the export, which must stay far below
// the file's size: rows stream from the cursor to the file in 1 MiB blocks.
//
//     kivs_bench_audit_export [records=1000000] [rounds=2]
#include "base/kivs_hash.h"
#include "kivs_bench_node.h"
#include "retention/kivs_export_internal.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

using kivsbench::millisPer;

constexpr double kGoal = 3.0;

QString sha256OfFile(const QString &path)
{
    QFile in(path);
    kivsbench::check(in.open(QIODevice::ReadOnly), "read back", in.errorString());
    KivsSha256 sha;
    for (QByteArray block = in.read(1048576); !block.isEmpty(); block = in.read(1048576))
        sha.addData(block);
    return sha.resultHex();
}

long peakResidentMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int records = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;

    kivsbench::Node node;
    node.open();
    QSqlDatabase db = node.db();
    const qint64 tenant = node.addTenant();
    QElapsedTimer fill;
    fill.start();
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE")), "begin");
    {
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral(
            "INSERT INTO audit_event(corp_id, tenant_id, node_id, event_type, event_category, severity, "
            "sensitivity_level, username, source_ip, task_id, file_id, status, error_code, action_key, created_at) "
            "VALUES('corp', ?, 'bench', ?, 'system', 'info', 'normal', ?, '10.0.0.7', ?, 'F000001', 'success', ?, "
            "'transfer.download', ?)"));
        for (int i = 0; i < records; ++i) {
            insert.addBindValue(tenant);
            insert.addBindValue(i % 3 ? QStringLiteral("file.download") : QStringLiteral("login.session_issued"));
            // Every hundredth user name looks like a formula, so the defusing is on the path.
            insert.addBindValue(i % 100 ? QStringLiteral("user%1").arg(i % 5000) : QStringLiteral("=cmd%1").arg(i));
            insert.addBindValue(QStringLiteral("TASK%1").arg(i, 8, 10, QLatin1Char('0')));
            insert.addBindValue(i % 50 ? QString() : QStringLiteral("reason, with comma"));
            insert.addBindValue(1700000000 + i);
            kivsbench::check(insert.exec(), "insert", insert.lastError().text());
        }
    }
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("COMMIT")), "commit");
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("ANALYZE")), "analyze");
    std::printf("filled %d audit records in %.1f s; %d rounds per figure\n", records, fill.elapsed() / 1000.0, rounds);

    const QString dir = node.cfg.dataRoot + QStringLiteral("/audit-export");
    QString lastFile;
    qint64 size = 0;
    const double writer = millisPer(rounds, [&] {
        QString err;
        kivs_retention::ExportWritten written;
        kivsbench::check(kivs_retention::writeAuditExportFile(node.cfg, db, {tenant, QStringLiteral("corp"), dir},
                                                              std::numeric_limits<qint64>::max() / 2,
                                                              KivsAuditLogFilter(), nullptr, &written, &err),
                         "writeAuditExportFile", err);
        const QString &path = written.path;
        const QJsonObject &result = written.result;
        kivsbench::check(result.value(QStringLiteral("rowCount")).toString().toLongLong() == records, "row count");
        if (!lastFile.isEmpty())
            QFile::remove(lastFile);
        lastFile = path;
        size = QFileInfo(path).size();
    });
    const long peak = peakResidentMiB();

    sqlite3 *raw = nullptr;
    kivsbench::check(sqlite3_open_v2(qPrintable(node.cfg.dbPath), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
                     "sqlite open");
    const QString rawPath = node.path(QStringLiteral("raw.csv"));
    const double plain = millisPer(rounds, [&] {
        sqlite3_stmt *st = nullptr;
        kivsbench::check(
            sqlite3_prepare_v2(raw,
                               "SELECT id, event_type, severity, corp_id, node_id, username, source_ip, task_id, "
                               "file_id, src_address, dst_address, status, error_code, event_category, action_key, "
                               "target_fingerprint, created_at FROM audit_event WHERE tenant_id=? AND "
                               "event_category='system' AND id<=? ORDER BY created_at DESC, id DESC",
                               -1, &st, nullptr) == SQLITE_OK,
            "prepare", QString::fromUtf8(sqlite3_errmsg(raw)));
        sqlite3_bind_int64(st, 1, tenant);
        sqlite3_bind_int64(st, 2, std::numeric_limits<qint64>::max() / 2);
        FILE *out = std::fopen(qPrintable(rawPath), "wb");
        kivsbench::check(out != nullptr, "raw file");
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < 17; ++c) {
                if (c)
                    std::fputc(',', out);
                const unsigned char *text = sqlite3_column_text(st, c);
                if (text)
                    std::fputs(reinterpret_cast<const char *>(text), out);
            }
            std::fputc('\n', out);
        }
        sqlite3_finalize(st);
        std::fclose(out);
        sha256OfFile(rawPath);
    });
    sqlite3_close(raw);

    const double ratio = writer / plain;
    std::printf("audit export of %d records (%.1f MiB file): writer %.0f ms, raw SQLite + fwrite + SHA-256 %.0f ms, "
                "ratio %.2f (goal <= %.1f) %s\n",
                records, size / 1048576.0, writer, plain, ratio, kGoal, ratio <= kGoal ? "ok" : "ABOVE GOAL");
    std::printf("peak resident memory after the exports: %ld MiB (file %.1f MiB)\n", peak, size / 1048576.0);
    return 0;
}
