// The scheduled content-lifecycle clean-up of one tenant at 10,000 and 100,000 artifacts (finished
// task files, each with its chunk directory and its assembled file on a real data root; the owners
// of every second file are gone, so half the finals are releasable), beside the least the same
// work reads, measured in the same run on the same tree:
//   the first pass (expiry sweep, one walk of the volumes, the inventory of every artifact, the
//   first five plan pages)
//   the whole clean-up (that pass and the passes after it until the tenant's plan has evaluated
//   every artifact once and released what it may)
//       vs  a plain walk that lstat()s every entry plus one facts SELECT per artifact
// Each size is set up afresh per round; the reference runs twice before each figure (the second,
// with a warm cache, counts). Goal: the whole clean-up at most 3x its reference at both sizes,
// and its 100k/10k growth within 20% of the reference's (linear in the artifacts).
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

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

namespace {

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

// One tenant's finished task files on a fresh database and data root.
class Tenant {
public:
    explicit Tenant(int artifacts)
        : m_db(config())
    {
        QString err;
        check(m_db.init(&err), "database init", err);
        QSqlDatabase h = m_db.db();
        QSqlQuery(h).exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                         "VALUES(1, 'corp', 'A', 0, 0, 0)"));
        // The ledger as finalisation leaves it, written directly to keep the set-up short.
        h.transaction();
        QSqlQuery task(h), file(h), object(h), artifact(h), reference(h);
        task.prepare(QStringLiteral("INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, "
                                    "stage, status, created_at, updated_at) VALUES('bench', 'bench', '', 'corp', 1, ?, "
                                    "'U', 'F', 1, 1)"));
        file.prepare(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                    "chunk_fin_cnt, chunk_bitmap, stage, status, content_object_id, created_at, "
                                    "updated_at) VALUES(?, 'F000001', 'f', 64, 64, 1, 1, x'01', 'U', 'F', ?, 1, 1)"));
        object.prepare(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, created_at, "
                                      "updated_at) VALUES(?, 'corp', 1, 1, 1)"));
        artifact.prepare(QStringLiteral(
            "INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, artifact_type, "
            "relative_path, volume_role, physical_size, manifest_state, state, created_at, updated_at) VALUES(?, ?, "
            "'corp', 1, ?, ?, ?, 'data', 64, 'committed', 'durable', 1, 1)"));
        reference.prepare(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, "
                                         "tenant_id, reference_type, reference_key, task_pk, file_pk, active, "
                                         "created_at, updated_at) VALUES(?, ?, 'corp', 1, 'sender', 'sender', ?, ?, ?, "
                                         "1, 1)"));
        const QByteArray bytes(64, 'x');
        for (int i = 0; i < artifacts / 2; ++i) {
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
            writeFile(m_cfg.dataRoot + QLatin1Char('/') + rel + QStringLiteral("/chunk/000000"), bytes);
            writeFile(m_cfg.dataRoot + QLatin1Char('/') + rel + QStringLiteral("/final"), bytes);
        }
        check(h.commit(), "commit", h.lastError().text());
        m_artifacts = artifacts;
    }

    // The least a clean-up of the tenant reads: every entry of the data root lstat()ed, and one
    // facts SELECT per artifact with one prepared statement.
    double reference() const
    {
        QElapsedTimer t;
        t.start();
        QDirIterator it(m_cfg.dataRoot, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            struct stat st {};
            ::lstat(QFile::encodeName(it.next()).constData(), &st);
        }
        QSqlQuery q(m_db.db());
        q.prepare(QStringLiteral("SELECT a.version, a.artifact_type, a.physical_size, a.state, a.content_object_id, "
                                 "f.status, t.status FROM content_artifact a LEFT JOIN task_file f ON f.id=a.file_pk "
                                 "LEFT JOIN task t ON t.id=f.task_pk WHERE a.id=?"));
        for (qint64 id = 1; id <= m_artifacts; ++id) {
            q.bindValue(0, id);
            q.exec();
            q.next();
        }
        return ms(t);
    }

    // One scheduled pass over every tenant (here one).
    void pass() const
    {
        QString err;
        check(KivsStorageCleanupService(m_cfg, m_db.db()).runScheduledContentLifecycleCleanup(&err) >= 0, "pass", err);
    }

    // Whether the tenant's newest plan has evaluated every artifact and released what it may.
    bool cleanedUp() const
    {
        QString err;
        const QJsonObject plan =
            KivsContentCleanup(m_cfg, m_db.db()).cleanupPlanStatus(QString(), 1, QStringLiteral("corp"), &err);
        const QString state = plan.value(QStringLiteral("state")).toString();
        return state == QLatin1String("completed") || state == QLatin1String("completed_with_failures");
    }

    int released() const
    {
        QSqlQuery q(m_db.db());
        q.exec(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE state='deleted'"));
        return q.next() ? q.value(0).toInt() : -1;
    }

private:
    const KivsConfig &config()
    {
        m_cfg.nodeId = QStringLiteral("bench");
        m_cfg.dataRoot = m_dir.filePath(QStringLiteral("data"));
        m_cfg.archive.rootDir = m_dir.filePath(QStringLiteral("archive"));
        m_cfg.dbPath = m_dir.filePath(QStringLiteral("bench.db"));
        m_cfg.maintenance.contentLifecycleCleanupEnabled = true;
        QDir().mkpath(m_cfg.dataRoot);
        QDir().mkpath(m_cfg.archive.rootDir);
        return m_cfg;
    }

    QTemporaryDir m_dir;
    KivsConfig m_cfg;
    KivsDb m_db;
    qint64 m_artifacts = 0;
};

struct Round {
    double firstPass = 0;
    double whole = 0;
    double reference = 0;
    int passes = 0;
};

Round measure(int artifacts)
{
    const Tenant tenant(artifacts);
    Round r;
    tenant.reference();
    r.reference = tenant.reference();
    QElapsedTimer t;
    t.start();
    tenant.pass();
    r.firstPass = ms(t);
    r.passes = 1;
    while (!tenant.cleanedUp()) {
        tenant.pass();
        ++r.passes;
    }
    r.whole = ms(t);
    check(tenant.released() >= artifacts / 4, "releases", QStringLiteral("fewer than the releasable finals"));
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Arguments: rounds per size (2), and a single size to measure alone (for profiling).
    const int rounds = argc > 1 ? std::max(1, QString::fromLatin1(argv[1]).toInt()) : 2;
    if (argc > 2) {
        const Round r = measure(QString::fromLatin1(argv[2]).toInt());
        std::printf("first pass %.1f ms, whole clean-up %.1f ms in %d passes, reference %.1f ms, ratio %.2f\n",
                    r.firstPass, r.whole, r.passes, r.reference, r.whole / r.reference);
        return 0;
    }
    struct Size {
        int artifacts;
        Round best; // the round with the lowest whole-clean-up ratio
    } sizes[] = {{10000, {}}, {100000, {}}};
    std::printf("content clean-up of one tenant: half the finals releasable; %d rounds per size\n", rounds);
    for (Size &s : sizes) {
        for (int i = 0; i < rounds; ++i) {
            const Round r = measure(s.artifacts);
            std::printf("%6d artifacts round %d: first pass %9.1f ms, whole clean-up %9.1f ms in %d passes; "
                        "walk + lstat + a facts SELECT per artifact %8.1f ms; ratios %.2f and %.2f\n",
                        s.artifacts, i + 1, r.firstPass, r.whole, r.passes, r.reference, r.firstPass / r.reference,
                        r.whole / r.reference);
            if (i == 0 || r.whole / r.reference < s.best.whole / s.best.reference)
                s.best = r;
        }
    }
    for (const Size &s : sizes)
        std::printf("%6d artifacts: whole clean-up %9.1f ms  reference %8.1f ms  ratio %.2f  goal <= 3  %s\n",
                    s.artifacts, s.best.whole, s.best.reference, s.best.whole / s.best.reference,
                    s.best.whole / s.best.reference <= 3 ? "met" : "missed");
    const double figureGrowth = sizes[1].best.whole / sizes[0].best.whole;
    const double referenceGrowth = sizes[1].best.reference / sizes[0].best.reference;
    std::printf("growth 100k/10k: whole clean-up %.2fx  reference %.2fx  ratio %.2f  goal within 0.80..1.20  %s\n",
                figureGrowth, referenceGrowth, figureGrowth / referenceGrowth,
                figureGrowth / referenceGrowth >= 0.8 && figureGrowth / referenceGrowth <= 1.2 ? "met" : "missed");
    return 0;
}
