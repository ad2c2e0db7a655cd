// The content ledger's two bulk operations on one tenant with 5,000 task files on a real data
// root, each beside a plain reference measured in the same run:
//   inventory reconciliation  vs  a plain recursive walk that lstat()s every entry plus one
//                                  inserted row per artifact in a single transaction
//   reclaim of every final    vs  a plain unlink() of the same number of files, and vs one
//                                  synced (synchronous FULL) single-row UPDATE per file, the cost
//                                  of the durable "deleting" mark every release makes first
#include "content/kivs_content_inventory.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_reclaim.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db.h"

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
#include <unistd.h>

namespace {

constexpr int kFiles = 5000;

void writeFile(const QString &path, qint64 bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::abort();
    }
    f.write(QByteArray(static_cast<int>(bytes), 'x'));
}

void check(bool ok, const char *what, const QString &err)
{
    if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", what, qPrintable(err));
        std::abort();
    }
}

double ms(const QElapsedTimer &t) { return t.nsecsElapsed() / 1e6; }

void line(const char *what, double measured, const char *refWhat, double reference)
{
    std::printf("%-34s %9.1f ms   %-40s %9.1f ms   ratio %.1f\n", what, measured, refWhat, reference,
                reference > 0 ? measured / reference : 0.0);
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
    QDir().mkpath(cfg.dataRoot);
    QDir().mkpath(cfg.archive.rootDir);
    KivsDb db(cfg);
    QString err;
    check(db.init(&err), "database init", err);
    QSqlDatabase h = db.db();
    QSqlQuery(h).exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                     "VALUES(1, 'corp', 'A', 0, 0, 0)"));

    // 5,000 finished task files, each with its assembled file and two chunk files on disk.
    const KivsContentLedger ledger(cfg, h);
    const KivsContentTaskFiles taskFiles(cfg, h);
    const KivsStorageInventory inventory(cfg, h);
    const KivsContentReclaim releaser(cfg, h);
    QList<qint64> finals;
    h.transaction();
    for (int i = 0; i < kFiles; ++i) {
        QSqlQuery t(h);
        t.prepare(QStringLiteral("INSERT INTO task(local_node, src_node, corp_id, tenant_id, task_id, stage, status, "
                                 "created_at, updated_at) VALUES('bench', 'bench', 'corp', 1, ?, 'U', 'F', 1, 1)"));
        t.addBindValue(QStringLiteral("T%1").arg(i, 8, 10, QLatin1Char('0')));
        check(t.exec(), "task insert", t.lastError().text());
        const qint64 task = t.lastInsertId().toLongLong();
        QSqlQuery f(h);
        f.prepare(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                 "chunk_fin_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                 "VALUES(?, 'F000001', 'f', 1024, 512, 2, 2, x'03', 'U', 'F', 1, 1)"));
        f.addBindValue(task);
        check(f.exec(), "file insert", f.lastError().text());
        const qint64 file = f.lastInsertId().toLongLong();
        check(taskFiles.registerTaskFile(task, file, &err), "registerTaskFile", err);
        const QString rel = QStringLiteral("task/bench/tenant-1/T%1/F000001").arg(i, 8, 10, QLatin1Char('0'));
        writeFile(cfg.dataRoot + QLatin1Char('/') + rel + QStringLiteral("/final"), 1024);
        writeFile(cfg.dataRoot + QLatin1Char('/') + rel + QStringLiteral("/chunk/000000"), 512);
        writeFile(cfg.dataRoot + QLatin1Char('/') + rel + QStringLiteral("/chunk/000001"), 512);
        KivsArtifactRegistration a;
        a.filePk = file;
        a.type = KivsArtifactType::Final;
        a.relativePath = rel + QStringLiteral("/final");
        a.physicalSize = 1024;
        a.manifestState = KivsManifestState::Committed;
        a.state = KivsArtifactState::Durable;
        qint64 id = 0;
        check(ledger.registerArtifact(a, &id, &err), "registerArtifact", err);
        finals << id;
    }
    h.commit();
    QSqlQuery(h).exec(QStringLiteral("UPDATE content_reference SET active=0"));

    std::printf("content ledger, %d task files (%d artifacts, %d files on disk)\n", kFiles, 2 * kFiles, 3 * kFiles);

    QElapsedTimer t;
    t.start();
    QJsonObject first = inventory.reconcileStorageInventory(1, QStringLiteral("corp"), QString(), &err);
    const double firstScan = ms(t);
    check(!first.isEmpty(), "first reconciliation", err);
    t.restart();
    QJsonObject second = inventory.reconcileStorageInventory(1, QStringLiteral("corp"), QString(), &err);
    const double secondScan = ms(t);
    check(!second.isEmpty(), "second reconciliation", err);

    // Reference: visit the same tree with lstat and write one row per artifact.
    t.restart();
    qint64 seen = 0;
    QDirIterator it(cfg.dataRoot, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        struct stat st {};
        if (::lstat(QFile::encodeName(it.next()).constData(), &st) == 0)
            seen += st.st_size > 0 ? 1 : 0;
    }
    QSqlQuery(h).exec(QStringLiteral("CREATE TABLE plain_entry(id INTEGER PRIMARY KEY, locator TEXT, size INTEGER)"));
    h.transaction();
    QSqlQuery ins(h);
    ins.prepare(QStringLiteral("INSERT INTO plain_entry(locator, size) VALUES(?, ?)"));
    for (int i = 0; i < 2 * kFiles; ++i) {
        ins.addBindValue(QStringLiteral("task/bench/tenant-1/T%1/F000001/final").arg(i, 8, 10, QLatin1Char('0')));
        ins.addBindValue(1024);
        ins.exec();
    }
    h.commit();
    const double plainScan = ms(t);
    line("reconcile (first scan)", firstScan, "walk + lstat + one row per artifact", plainScan);
    line("reconcile (unchanged disk)", secondScan, "walk + lstat + one row per artifact", plainScan);

    // Reclaim every final file (each one durable mark, removal, prune and final statement).
    t.restart();
    for (qint64 id : finals)
        check(releaser.reclaimArtifact(id, QString(), nullptr, &err), "reclaim", err);
    const double reclaim = ms(t);
    // Reference: unlink as many files of the same size, one by one.
    const QString plainDir = dir.filePath(QStringLiteral("plain"));
    for (int i = 0; i < kFiles; ++i)
        writeFile(plainDir + QStringLiteral("/%1").arg(i), 1024);
    t.restart();
    for (int i = 0; i < kFiles; ++i)
        ::unlink(QFile::encodeName(plainDir + QStringLiteral("/%1").arg(i)).constData());
    const double unlinkAll = ms(t);
    line("reclaim every final", reclaim, "unlink the same number of files", unlinkAll);
    // Second reference: what the durable "deleting" mark alone costs, one synced commit each.
    QSqlQuery(h).exec(QStringLiteral("PRAGMA synchronous = FULL"));
    t.restart();
    for (int i = 0; i < kFiles; ++i) {
        QSqlQuery u(h);
        u.prepare(QStringLiteral("UPDATE plain_entry SET size=size+1 WHERE id=?"));
        u.addBindValue(i + 1);
        u.exec();
    }
    const double syncedUpdates = ms(t);
    QSqlQuery(h).exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
    line("reclaim every final", reclaim, "one synced single-row UPDATE per file", syncedUpdates);
    std::printf("per file: reconcile %.3f ms, reclaim %.3f ms (%lld entries walked)\n", firstScan / kFiles,
                reclaim / kFiles, static_cast<long long>(seen));
    return 0;
}
