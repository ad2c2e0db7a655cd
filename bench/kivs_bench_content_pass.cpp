// The scheduled content-lifecycle pass over one tenant with 100,000 artifacts (50,000 finished task
// files, each with its chunk directory and its assembled file on a real data root; the owners of
// every second file are gone, so half the finals are releasable), beside what the same work costs
// done plainly in the same run:
//   the first pass (expiry sweep, one walk of the volumes, inventory, five plan pages)
//       vs  a plain walk that lstat()s every entry plus one facts SELECT per artifact of the
//           five pages
//   the whole plan build (every artifact evaluated once, page by page, then sealed)
//       vs  the same walk plus one facts SELECT per artifact, the least any evaluation reads
// Goal: the build stays within 10x of the plain reads (it evaluates each artifact with a few more
// statements and writes one item row each), and no page holds the write lock while it evaluates.
#include "content/kivs_content_cleanup.h"
#include "db/kivs_db.h"
#include "retention/kivs_storage_cleanup.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/stat.h>

namespace {

constexpr int kFiles = 50000;

void check(bool ok, const char *what, const QString &err)
{
    if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", what, qPrintable(err));
        std::abort();
    }
}

void exec(QSqlQuery &q, const QVariantList &binds)
{
    for (const QVariant &v : binds)
        q.addBindValue(v);
    check(q.exec(), "insert", q.lastQuery() + QLatin1Char(' ') + q.lastError().text());
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    check(f.open(QIODevice::WriteOnly), "write", path);
    f.write(bytes);
}

double ms(const QElapsedTimer &t) { return t.nsecsElapsed() / 1e6; }

void line(const char *what, double measured, const char *refWhat, double reference)
{
    std::printf("%-34s %10.1f ms   %-44s %9.1f ms   ratio %.1f\n", what, measured, refWhat, reference,
                reference > 0 ? measured / reference : 0.0);
}

// One facts SELECT per artifact id in [from, to], with one prepared statement.
void plainFacts(QSqlDatabase h, qint64 from, qint64 to)
{
    QSqlQuery q(h);
    q.prepare(QStringLiteral("SELECT a.version, a.artifact_type, a.physical_size, a.state, a.content_object_id, "
                             "f.status, t.status FROM content_artifact a LEFT JOIN task_file f ON f.id=a.file_pk "
                             "LEFT JOIN task t ON t.id=f.task_pk WHERE a.id=?"));
    for (qint64 id = from; id <= to; ++id) {
        q.bindValue(0, id);
        q.exec();
        q.next();
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    KivsConfig cfg;
    cfg.nodeId = QStringLiteral("bench");
    cfg.dataRoot = dir.filePath(QStringLiteral("data"));
    cfg.archive.rootDir = dir.filePath(QStringLiteral("archive"));
    cfg.dbPath = dir.filePath(QStringLiteral("bench.db"));
    cfg.maintenance.contentLifecycleCleanupEnabled = true;
    QDir().mkpath(cfg.dataRoot);
    QDir().mkpath(cfg.archive.rootDir);
    KivsDb db(cfg);
    QString err;
    check(db.init(&err), "database init", err);
    QSqlDatabase h = db.db();
    QSqlQuery(h).exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                     "VALUES(1, 'corp', 'A', 0, 0, 0)"));

    // The ledger as finalisation leaves it, written directly to keep the set-up short.
    h.transaction();
    QSqlQuery task(h), file(h), object(h), artifact(h), reference(h);
    task.prepare(QStringLiteral("INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, stage, "
                                "status, created_at, updated_at) VALUES('bench', 'bench', '', 'corp', 1, ?, 'U', 'F', "
                                "1, 1)"));
    file.prepare(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                "chunk_fin_cnt, chunk_bitmap, stage, status, content_object_id, created_at, updated_at) "
                                "VALUES(?, 'F000001', 'f', 64, 64, 1, 1, x'01', 'U', 'F', ?, 1, 1)"));
    object.prepare(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, created_at, updated_at) "
                                  "VALUES(?, 'corp', 1, 1, 1)"));
    artifact.prepare(QStringLiteral(
        "INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, artifact_type, "
        "relative_path, volume_role, physical_size, manifest_state, state, created_at, updated_at) VALUES(?, ?, "
        "'corp', 1, ?, ?, ?, 'data', 64, 'committed', 'durable', 1, 1)"));
    reference.prepare(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, "
                                     "tenant_id, reference_type, reference_key, task_pk, file_pk, active, created_at, "
                                     "updated_at) VALUES(?, ?, 'corp', 1, 'sender', 'sender', ?, ?, ?, 1, 1)"));
    const QByteArray bytes(64, 'x');
    for (int i = 0; i < kFiles; ++i) {
        const QString taskId = QStringLiteral("T%1").arg(i, 8, 10, QLatin1Char('0'));
        exec(object, {QStringLiteral("CO%1").arg(i)});
        const qint64 objectId = object.lastInsertId().toLongLong();
        exec(task, {taskId});
        const qint64 taskPk = task.lastInsertId().toLongLong();
        exec(file, {taskPk, objectId});
        const qint64 filePk = file.lastInsertId().toLongLong();
        const QString rel = QStringLiteral("task/bench/tenant-1/%1/F000001").arg(taskId);
        exec(artifact, {QStringLiteral("CAc%1").arg(i), objectId, filePk, QStringLiteral("chunk"), rel + "/chunk"});
        exec(artifact, {QStringLiteral("CAf%1").arg(i), objectId, filePk, QStringLiteral("final"), rel + "/final"});
        exec(reference, {QStringLiteral("CR%1").arg(i), objectId, taskPk, filePk, i % 2});
        writeFile(cfg.dataRoot + QLatin1Char('/') + rel + QStringLiteral("/chunk/000000"), bytes);
        writeFile(cfg.dataRoot + QLatin1Char('/') + rel + QStringLiteral("/final"), bytes);
    }
    check(h.commit(), "commit", h.lastError().text());
    std::printf("content-lifecycle pass, one tenant: %d task files, %d artifacts, %d files on disk\n", kFiles,
                2 * kFiles, 2 * kFiles);

    QElapsedTimer t;
    t.start();
    check(KivsStorageCleanupService(cfg, h).runScheduledContentLifecycleCleanup(&err) >= 0, "first pass", err);
    const double firstPass = ms(t);

    t.restart();
    QDirIterator it(cfg.dataRoot, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        struct stat st {};
        ::lstat(QFile::encodeName(it.next()).constData(), &st);
    }
    const double walk = ms(t);
    t.restart();
    plainFacts(h, 1, 5000);
    const double plainFirst = walk + ms(t);
    line("first pass", firstPass, "walk + lstat + 5,000 facts SELECTs", plainFirst);

    // The rest of the build, as a manual plan would continue it (the background plan of the first
    // pass is set aside so this one starts from the first artifact).
    QSqlQuery(h).exec(QStringLiteral("UPDATE maintenance_cleanup_plan SET state='superseded'"));
    const KivsContentCleanup svc(cfg, h);
    t.restart();
    QJsonObject plan;
    int calls = 0;
    do {
        plan = svc.prepareCleanupPlan(QStringLiteral("manual"), 1000, 5, QStringLiteral("bench"), 1,
                                      QStringLiteral("corp"), &err);
        check(!plan.isEmpty(), "plan build", err);
        ++calls;
    } while (plan.value(QStringLiteral("state")).toString() == QLatin1String("building"));
    const double build = ms(t);
    t.restart();
    plainFacts(h, 1, 2 * kFiles);
    const double plainBuild = walk + ms(t);
    line("whole plan build", build, "walk + lstat + a facts SELECT per artifact", plainBuild);
    std::printf("plan %s: %d items, %d candidates, %d calls; goal: ratio at most 10\n",
                qPrintable(plan.value(QStringLiteral("state")).toString()),
                plan.value(QStringLiteral("rowsScanned")).toInt(),
                plan.value(QStringLiteral("candidateCount")).toInt(), calls);
    return 0;
}
