// Outbound task creation (KivsTaskService::sendAdd) for tasks of 1 and of 100 files, beside the
// plain reference measured in the same run: the same number of rows, inserted with one prepared
// statement per row into a scratch table, one transaction per task. The ratio is what the
// checks, lookups, plans and ledger registration cost on top of writing the rows themselves.
// Storage admission is off, so the figure is the database work of creation alone.
#include "db/kivs_db.h"
#include "task/kivs_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>

namespace {

void check(bool ok, const char *what, const QString &err)
{
    if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", what, qPrintable(err));
        std::abort();
    }
}

qint64 rowsWritten(QSqlDatabase db)
{
    qint64 total = 0;
    for (const char *table : {"task", "task_recipient", "task_user_visibility", "task_file", "task_display_seq",
                              "file_security_processing_plan", "file_security_processing_plan_stage",
                              "task_security_processing", "content_object", "content_artifact", "content_reference"}) {
        QSqlQuery q(db);
        q.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table)));
        q.next();
        total += q.value(0).toLongLong();
    }
    return total;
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    KivsConfig cfg;
    cfg.nodeId = QStringLiteral("bench");
    cfg.tenant.mode = KivsTenantMode::Single;
    cfg.tenant.corpId = QStringLiteral("corp");
    cfg.dataRoot = dir.filePath(QStringLiteral("data"));
    cfg.dbPath = dir.filePath(QStringLiteral("bench.db"));
    cfg.transfer.chunkSize = 1024;
    QDir().mkpath(cfg.dataRoot);
    KivsDb db(cfg);
    QString err;
    check(db.init(&err), "database init", err);
    QSqlDatabase h = db.db();
    QSqlQuery(h).exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                     "VALUES(1, 'corp', 'A', 0, 0, 0)"));
    for (const char *name : {"alice", "bob", "appr"})
        QSqlQuery(h).exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, status, created_at, "
                                         "updated_at) VALUES('corp', 1, '%1', 0, 0, 0)")
                              .arg(QLatin1String(name)));
    // The approver a task names holds the built-in "auditor" role.
    QSqlQuery(h).exec(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT u.id, r.id FROM app_user u, role r "
                                     "WHERE u.username='appr' AND r.role_key='auditor' AND r.scope='builtin'"));
    QSqlQuery(h).exec(QStringLiteral("CREATE TABLE bench_rows(id INTEGER PRIMARY KEY, a TEXT, b INTEGER, c TEXT)"));
    AuthUser alice;
    alice.userId = 1;
    alice.tenantId = 1;
    alice.corpId = QStringLiteral("corp");
    alice.username = QStringLiteral("alice");

    std::printf("%-28s %12s %10s   %-34s %12s   %s\n", "creation", "per task", "rows", "reference", "per task", "ratio");
    struct Run {
        int files;
        int tasks;
    };
    for (const Run &run : {Run{1, 200}, Run{100, 10}}) {
        const QJsonObject request = body(run.files);
        const qint64 rowsBefore = rowsWritten(h);
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < run.tasks; ++i) {
            int status = 0;
            KivsTaskService(cfg, h).sendAdd(alice, request, &err, &status);
            check(status == 200, "sendAdd", err);
        }
        const double createMs = t.nsecsElapsed() / 1e6 / run.tasks;
        const qint64 rowsPerTask = (rowsWritten(h) - rowsBefore) / run.tasks;

        QSqlQuery insert(h);
        insert.prepare(QStringLiteral("INSERT INTO bench_rows(a, b, c) VALUES(?, ?, ?)"));
        t.restart();
        for (int i = 0; i < run.tasks; ++i) {
            QSqlQuery(h).exec(QStringLiteral("BEGIN IMMEDIATE"));
            for (qint64 r = 0; r < rowsPerTask; ++r) {
                insert.addBindValue(QStringLiteral("row-%1").arg(r));
                insert.addBindValue(r);
                insert.addBindValue(QString(64, QLatin1Char('a')));
                check(insert.exec(), "reference insert", insert.lastError().text());
            }
            QSqlQuery(h).exec(QStringLiteral("COMMIT"));
        }
        const double referenceMs = t.nsecsElapsed() / 1e6 / run.tasks;
        std::printf("%-28s %9.2f ms %10lld   %-34s %9.2f ms   %.1f\n",
                    qPrintable(QStringLiteral("sendAdd, %1 file(s)").arg(run.files)), createMs,
                    static_cast<long long>(rowsPerTask), "same rows, plain prepared inserts", referenceMs,
                    referenceMs > 0 ? createMs / referenceMs : 0.0);
    }
    return 0;
}
