// Outbound task creation (KivsTaskService::sendAdd) for tasks of 1, 100 and 1,000 files, beside
// its limit measured in the same run: plain SQLite (the C API, one prepared statement per table,
// one transaction) inserting exactly the rows that creation wrote, read back from its tables, into
// a fresh database of the same schema (the same indexes, checks and triggers). The ratio is what
// the checks, look-ups, plans and ledger registration cost on top of writing the rows themselves.
// Storage admission is off, so the figure is the database work of creation alone; the chunk
// folders are made after the commit and are part of the figure.
//
// Goal: a 1,000-file task within 3x the plain inserts of its rows.
//
// Usage: kivs_bench_task_create [rounds]   (default 3)
#include "db/kivs_db.h"
#include "task/kivs_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#ifdef KIVS_BENCH_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr double kGoalRatio = 3.0;

// The tables creation writes, in the order it writes them.
const char *const kTables[] = {"task_display_seq", "task", "task_user_visibility", "task_recipient", "task_file",
                               "file_security_processing_plan", "file_security_processing_plan_stage",
                               "task_security_processing", "content_object", "content_artifact", "content_reference"};

void check(bool ok, const char *what, const QString &err)
{
    if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", what, qPrintable(err));
        std::exit(1);
    }
}

QJsonObject body(int files)
{
    QJsonArray list;
    for (int i = 0; i < files; ++i)
        list.append(QJsonObject{{"name", QStringLiteral("f%1.bin").arg(i)}, {"size", 4096},
                                {"sha256", QString(64, QLatin1Char('a'))}});
    return QJsonObject{{"recipients", QJsonArray{"bob"}},
                       {"subject", "bench"},
                       {"approverUsernames", QJsonArray{"appr"}},
                       {"fileList", QJsonObject{{"fileCnt", files}, {"totalSize", 4096 * files}, {"fileList", list}}}};
}

KivsConfig benchConfig(const QString &dir, const QString &db)
{
    KivsConfig cfg;
    cfg.nodeId = QStringLiteral("bench");
    cfg.tenant.mode = KivsTenantMode::Single;
    cfg.tenant.corpId = QStringLiteral("corp");
    cfg.dataRoot = dir + QStringLiteral("/data");
    cfg.dbPath = dir + QLatin1Char('/') + db;
    cfg.transfer.chunkSize = 1024;
    return cfg;
}

// A tenant, the sender, the recipient and an approver holding the built-in "auditor" role.
void seed(QSqlDatabase h)
{
    QSqlQuery(h).exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                     "VALUES(1, 'corp', 'A', 0, 0, 0)"));
    for (const char *name : {"alice", "bob", "appr"})
        QSqlQuery(h).exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, status, created_at, "
                                         "updated_at) VALUES('corp', 1, '%1', 0, 0, 0)")
                              .arg(QLatin1String(name)));
    QSqlQuery(h).exec(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT u.id, r.id FROM app_user u, role r "
                                     "WHERE u.username='appr' AND r.role_key='auditor' AND r.scope='builtin'"));
}

// The rows of one table above a row id, column names and values, as creation left them.
struct TableRows {
    QString table;
    QStringList columns;
    std::vector<QVariantList> rows;
};

qint64 maxRowId(QSqlDatabase h, const char *table)
{
    QSqlQuery q(h);
    q.exec(QStringLiteral("SELECT COALESCE(MAX(rowid), 0) FROM %1").arg(QLatin1String(table)));
    return q.next() ? q.value(0).toLongLong() : 0;
}

std::vector<TableRows> rowsAbove(QSqlDatabase h, const std::vector<qint64> &before, qint64 *count)
{
    std::vector<TableRows> out;
    *count = 0;
    for (size_t t = 0; t < std::size(kTables); ++t) {
        QSqlQuery q(h);
        q.prepare(QStringLiteral("SELECT * FROM %1 WHERE rowid > ? ORDER BY rowid").arg(QLatin1String(kTables[t])));
        q.addBindValue(before[t]);
        check(q.exec(), "row read", q.lastError().text());
        TableRows rows;
        rows.table = QLatin1String(kTables[t]);
        for (int c = 0; c < q.record().count(); ++c)
            rows.columns.append(q.record().fieldName(c));
        while (q.next()) {
            QVariantList values;
            for (int c = 0; c < rows.columns.size(); ++c)
                values.append(q.value(c));
            rows.rows.push_back(values);
        }
        *count += qint64(rows.rows.size());
        out.push_back(rows);
    }
    return out;
}

#ifdef KIVS_BENCH_HAVE_SQLITE3
void bindValue(sqlite3_stmt *st, int index, const QVariant &v)
{
    if (v.isNull()) {
        sqlite3_bind_null(st, index);
    } else if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int) {
        sqlite3_bind_int64(st, index, v.toLongLong());
    } else if (v.typeId() == QMetaType::Double) {
        sqlite3_bind_double(st, index, v.toDouble());
    } else if (v.typeId() == QMetaType::QByteArray) {
        const QByteArray b = v.toByteArray();
        sqlite3_bind_blob(st, index, b.constData(), int(b.size()), SQLITE_TRANSIENT);
    } else {
        const QByteArray s = v.toString().toUtf8();
        sqlite3_bind_text(st, index, s.constData(), int(s.size()), SQLITE_TRANSIENT);
    }
}

// Inserts the rows into a fresh copy of the schema with the server's connection settings; the
// milliseconds of the insert transaction alone.
double plainInsertMs(const QString &emptySchema, const QString &path, const std::vector<TableRows> &tables)
{
    QFile::remove(path);
    check(QFile::copy(emptySchema, path), "schema copy", path);
    sqlite3 *db = nullptr;
    check(sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK, "plain open", path);
    for (const char *pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"})
        sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
    // Creation fills a file's ledger link after its row; the plain side inserts final rows, so
    // foreign keys are checked at the commit.
    sqlite3_exec(db, "PRAGMA defer_foreign_keys=ON", nullptr, nullptr, nullptr);
    QElapsedTimer t;
    t.start();
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "plain begin",
          QString::fromUtf8(sqlite3_errmsg(db)));
    sqlite3_exec(db, "PRAGMA defer_foreign_keys=ON", nullptr, nullptr, nullptr);
    for (const TableRows &rows : tables) {
        if (rows.rows.empty())
            continue;
        QStringList marks;
        for (int c = 0; c < rows.columns.size(); ++c)
            marks.append(QStringLiteral("?"));
        // The display counter's row exists in neither copy before the first task.
        const QString sql = QStringLiteral("INSERT OR REPLACE INTO %1(%2) VALUES(%3)")
                                .arg(rows.table, rows.columns.join(QLatin1Char(',')), marks.join(QLatin1Char(',')));
        sqlite3_stmt *st = nullptr;
        check(sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK, "plain prepare",
              QString::fromUtf8(sqlite3_errmsg(db)));
        for (const QVariantList &values : rows.rows) {
            for (int c = 0; c < values.size(); ++c)
                bindValue(st, c + 1, values.at(c));
            check(sqlite3_step(st) == SQLITE_DONE, "plain insert", QString::fromUtf8(sqlite3_errmsg(db)));
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "plain commit",
          QString::fromUtf8(sqlite3_errmsg(db)));
    const double ms = t.nsecsElapsed() / 1e6;
    sqlite3_close(db);
    return ms;
}
#endif

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    QTemporaryDir dir;
    const KivsConfig cfg = benchConfig(dir.path(), QStringLiteral("bench.db"));
    QDir().mkpath(cfg.dataRoot);
    KivsDb db(cfg);
    QString err;
    check(db.init(&err), "database init", err);
    QSqlDatabase h = db.db();
    seed(h);

    // The empty schema the plain side starts from, seeded alike.
    const KivsConfig emptyCfg = benchConfig(dir.path(), QStringLiteral("empty.db"));
    {
        KivsDb empty(emptyCfg);
        check(empty.init(&err), "empty schema init", err);
        seed(empty.db());
        QSqlQuery(empty.db()).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    }

    AuthUser alice;
    alice.userId = 1;
    alice.tenantId = 1;
    alice.corpId = QStringLiteral("corp");
    alice.username = QStringLiteral("alice");

    std::printf("%-24s %12s %8s   %-40s %12s   %6s   %s\n", "creation", "per task", "rows",
                "limit: plain SQLite, the same rows", "per task", "ratio", "goal");
    for (const int files : {1, 100, 1000}) {
        const QJsonObject request = body(files);
        double createMs = 0;
        double plainMs = 0;
        qint64 rowCount = 0;
        for (int r = 0; r < rounds; ++r) {
            std::vector<qint64> before;
            for (const char *table : kTables)
                before.push_back(maxRowId(h, table));
            QElapsedTimer t;
            t.start();
            int status = 0;
            KivsTaskService(cfg, h).sendAdd(alice, request, &err, &status);
            createMs += t.nsecsElapsed() / 1e6;
            check(status == 200, "sendAdd", err);
            const std::vector<TableRows> rows = rowsAbove(h, before, &rowCount);
#ifdef KIVS_BENCH_HAVE_SQLITE3
            plainMs += plainInsertMs(emptyCfg.dbPath, dir.filePath(QStringLiteral("plain.db")), rows);
#endif
        }
        createMs /= rounds;
        plainMs /= rounds;
        const bool goal = files == 1000;
        std::printf("%-24s %9.2f ms %8lld   %-40s %9.2f ms   %6.2f   %s\n",
                    qPrintable(QStringLiteral("sendAdd, %1 file(s)").arg(files)), createMs,
                    static_cast<long long>(rowCount), "one transaction, prepared inserts", plainMs,
                    plainMs > 0 ? createMs / plainMs : 0.0,
                    goal ? qPrintable(QStringLiteral("<= %1x").arg(kGoalRatio)) : "-");
    }
    return 0;
}
