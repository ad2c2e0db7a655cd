// Downloads: (1) state polls per second of a ready, encrypted task file through the download
// operation's poll (KivsTaskService::taskFileDownloadOperationState: every check, the content
// version, the prepared copy, the operation row), beside one primary-key SELECT of the operation
// row on the same database as the raw-SQLite reference; (2) the time until an encrypted file of
// the given size is ready to download (enqueue + the decrypt worker's pass: decrypt, verify,
// register, publish), beside a flushed plain copy of the same number of bytes and the bare
// decryption (KivsCryptoFileService::decryptFile) of the same cipher file.
//
//     build/bench/kivs_bench_download [MiB, default 1024] [directory, default a temporary one] [polls, default 20000]
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "content/kivs_content_lifecycle.h"
#include "crypto/kivs_crypto.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "task/kivs_task.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

namespace {

void check(bool ok, const char *what, const QString &err = {})
{
    if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", what, qPrintable(err));
        std::abort();
    }
}

qint64 insert(QSqlDatabase db, const QString &sql, const QVariantList &binds)
{
    KivsSql q(db, sql, binds);
    check(q.ok(), "insert", q.error());
    return q.lastInsertId().toLongLong();
}

struct Stored {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString taskId;
    QString fileId;
    QString cipher;
};

// A finished task file of `mib` MiB stored encrypted, as finalisation leaves it.
Stored storeEncrypted(const KivsConfig &cfg, QSqlDatabase db, qint64 tenant, qint64 user, qint64 mib, int n)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    Stored s;
    s.taskId = QStringLiteral("TBENCH%1").arg(n, 20, 10, QLatin1Char('0'));
    s.fileId = QStringLiteral("F%1").arg(n, 6, 10, QLatin1Char('0'));
    s.taskPk = insert(db,
                      "INSERT INTO task (task_id, tenant_id, corp_id, stage, status, local_node, src_node, dst_node, "
                      "dst_user, approval_status, creator_user_id, created_at, updated_at) VALUES "
                      "(?,?,'corp','U','F',?,?,?,'bob','approved',?,?,?)",
                      {s.taskId, tenant, cfg.nodeId, cfg.nodeId, cfg.nodeId, user, now, now});
    const QString plainPath = QDir(cfg.dataRoot).filePath("plain-source");
    {
        QFile f(plainPath);
        check(f.open(QIODevice::WriteOnly), "plain source");
        QByteArray block(1 << 20, Qt::Uninitialized);
        QRandomGenerator gen(7);
        for (qint64 i = 0; i < mib; ++i) {
            gen.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            f.write(block);
        }
    }
    s.filePk = insert(db,
                      "INSERT INTO task_file (task_pk, file_id, name, size, status, stage, chunk_size, chunk_cnt, "
                      "chunk_fin_cnt, chunk_bitmap, created_at, updated_at) VALUES (?,?,'big.bin',?,'F','U',8388608,1,1,X'01',?,?)",
                      {s.taskPk, s.fileId, mib << 20, now, now});
    const KivsContentLifecycle ledger(cfg, db);
    QString err;
    check(ledger.registerTaskFile(s.taskPk, s.filePk, &err), "register", err);
    const QString segment = tenantStorageSegment(tenant);
    s.cipher = cipherPath(cfg, cfg.nodeId, segment, s.taskId, s.fileId);
    QDir().mkpath(QFileInfo(s.cipher).absolutePath());
    RadoCryptoProvider provider;
    check(provider.load(cfg.crypto, &err), "provider", err);
    KivsLocalKeyStore store(&provider);
    KivsCryptoFileService files(&provider, &store, &cfg.crypto);
    files.setEnvelopeContext(cfg.nodeId, s.taskId, s.fileId);
    KivsCryptoFileMeta meta;
    check(files.encryptFile(plainPath, s.cipher, cfg.crypto.masterKeyPath, 4096, &meta, &err), "encrypt", err);
    QFile::remove(plainPath);
    const QString rel = QStringLiteral("/task/%1/%2/%3/%4/cipher/final.rado").arg(cfg.nodeId, segment, s.taskId, s.fileId);
    KivsArtifactRegistration reg;
    reg.filePk = s.filePk;
    reg.type = KivsArtifactType::Cipher;
    reg.relativePath = rel.mid(1);
    reg.physicalSize = QFileInfo(s.cipher).size();
    reg.sha256 = meta.cipherSha256;
    reg.manifestState = KivsManifestState::Committed;
    reg.state = KivsArtifactState::Durable;
    check(ledger.registerArtifact(reg, nullptr, &err), "cipher artifact", err);
    insert(db,
           "INSERT INTO task_file_crypto (file_pk, provider, preferred_provider, actual_provider, fallback_provider, "
           "provider_status, mode, algorithm, frame_size, cipher_rel_path, plain_sha256, cipher_sha256, wrap_iv, "
           "wrapped_key, wrapped_key_mac, local_wrap_node_id, provider_node_id, provider_task_id, provider_file_id, "
           "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
           {s.filePk, meta.provider, meta.preferredProvider, meta.actualProvider, meta.fallbackProvider,
            meta.providerStatus, meta.mode, meta.algorithm, meta.frameSize, rel, meta.plainSha256, meta.cipherSha256,
            meta.wrapIv, meta.wrappedKey, meta.wrappedKeyMac, meta.localWrapNodeId, meta.providerNodeId,
            meta.providerTaskId, meta.providerFileId, now, now});
    return s;
}

double flushedCopySeconds(const QString &from, const QString &to)
{
    QElapsedTimer t;
    t.start();
    QFile in(from);
    QFile out(to);
    check(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly), "copy open");
    QByteArray buf(8 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buf.data(), buf.size());
        if (n <= 0)
            break;
        out.write(buf.constData(), n);
    }
    out.flush();
    ::fsync(out.handle());
    out.close();
    return t.elapsed() / 1000.0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 1024;
    const int polls = argc > 3 ? QString::fromLocal8Bit(argv[3]).toInt() : 20000;
    QTemporaryDir tmp(argc > 2 ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/kivs-bench-XXXXXX")
                               : QDir::tempPath() + QStringLiteral("/kivs-bench-XXXXXX"));
    check(tmp.isValid(), "temporary directory", tmp.errorString());
    KivsConfig cfg;
    cfg.nodeId = QStringLiteral("bench");
    cfg.tenant.mode = KivsTenantMode::Single;
    cfg.tenant.corpId = QStringLiteral("corp");
    cfg.dataRoot = tmp.filePath(QStringLiteral("data"));
    cfg.dbPath = tmp.filePath(QStringLiteral("bench.db"));
    cfg.crypto.enabled = true;
    cfg.crypto.bulkProvider = QStringLiteral("openssl");
    cfg.crypto.masterKeyPath = tmp.filePath(QStringLiteral("master.key"));
    QDir().mkpath(cfg.dataRoot);
    QString err;
    {
        KivsDb init(cfg);
        check(init.init(&err), "init", err);
    }
    KivsDb conn(cfg);
    check(conn.open(&err), "open", err);
    QSqlDatabase db = conn.db();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 tenant = insert(db, "INSERT INTO tenant_corp (corp_id, name, status, created_at, updated_at) VALUES "
                                     "('corp','corp',0,?,?)",
                                 {now, now});
    const qint64 user = insert(db, "INSERT INTO app_user (corp_id, tenant_id, username, role, status, created_at, "
                                   "updated_at) VALUES ('corp',?,'bob','user',0,?,?)",
                               {tenant, now, now});
    AuthUser bob;
    bob.userId = user;
    bob.tenantId = tenant;
    bob.corpId = QStringLiteral("corp");
    bob.username = QStringLiteral("bob");
    bob.role = QStringLiteral("user");
    bob.sessionId = QStringLiteral("bench-session");
    const KivsTaskService tasks(cfg, db);

    // (2) Time to ready.
    const Stored big = storeEncrypted(cfg, db, tenant, user, mib, 1);
    QElapsedTimer ready;
    ready.start();
    KivsFilePreparationState s;
    check(tasks.prepareDownloadPlain(big.filePk, cfg.nodeId, tenant, "corp", big.taskId, big.fileId, true, &s, &err),
          "prepare", err);
    check(tasks.processPendingDownloadDecryptJobs(QStringLiteral("bench"), 5, &err) == 1, "decrypt pass", err);
    check(tasks.prepareDownloadPlain(big.filePk, cfg.nodeId, tenant, "corp", big.taskId, big.fileId, false, &s, &err)
              && s.ready,
          "ready", err + s.reasonCode);
    const double readySeconds = ready.elapsed() / 1000.0;
    const double copySeconds = flushedCopySeconds(big.cipher, tmp.filePath("copy"));
    QFile::remove(tmp.filePath("copy"));
    double bareSeconds = 0;
    {
        KivsCryptoFileMeta meta;
        QString rel;
        bool found = false;
        check(tasks.loadOptionalCryptoMeta(big.filePk, &meta, &rel, &found, &err) && found, "meta", err);
        RadoCryptoProvider provider;
        check(provider.load(cfg.crypto, &err), "provider", err);
        KivsLocalKeyStore store(&provider);
        KivsCryptoFileService files(&provider, &store, &cfg.crypto);
        files.setEnvelopeContext(cfg.nodeId, big.taskId, big.fileId);
        QElapsedTimer t;
        t.start();
        check(files.decryptFile(big.cipher, tmp.filePath("bare"), cfg.crypto.masterKeyPath, meta, mib << 20, {}, &err),
              "bare decrypt", err);
        bareSeconds = t.elapsed() / 1000.0;
        QFile::remove(tmp.filePath("bare"));
    }
    std::printf("time to ready, %lld MiB encrypted: %.2f s | bare decryptFile %.2f s (ratio %.2f) | flushed plain copy "
                "%.2f s (ratio %.2f)\n",
                mib, readySeconds, bareSeconds, readySeconds / bareSeconds, copySeconds, readySeconds / copySeconds);

    // (1) Polls of the ready file's download operation.
    const QJsonObject body{{"taskId", big.taskId}, {"fileId", big.fileId}, {"platform", "web"}};
    int status = 200;
    const QJsonObject op = tasks.taskFileDownloadOperationCreate(bob, body, &err, &status);
    check(err.isEmpty() && op.value("state").toString() == "ready", "create", err + op.value("state").toString());
    QJsonObject poll = body;
    poll.insert("operationId", op.value("operationId"));
    poll.insert("generation", op.value("generation"));
    const auto changes = [&] {
        KivsSql q(db, "SELECT total_changes()");
        return q.ok() && q.next() ? q.value(0).toLongLong() : -1;
    };
    const qint64 changesBefore = changes();
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < polls; ++i) {
        const QJsonObject r = tasks.taskFileDownloadOperationState(bob, poll, &err, &status);
        check(err.isEmpty() && r.value("state").toString() == "ready", "poll", err);
    }
    const double pollRate = polls / (t.elapsed() / 1000.0);
    const qint64 rowsWritten = changes() - changesBefore;
    t.restart();
    for (int i = 0; i < polls; ++i) {
        KivsSql q(db, "SELECT state FROM file_download_operation WHERE operation_id=?", {op.value("operationId").toString()});
        check(q.ok() && q.next(), "raw read", q.error());
    }
    const double rawRate = polls / (t.elapsed() / 1000.0);
    std::printf("state polls of a ready encrypted file: %.0f/s, %lld rows written in %d polls | raw SQLite "
                "operation-row read %.0f/s (ratio %.3f)\n",
                pollRate, rowsWritten, polls, rawRate, pollRate / rawRate);
    return 0;
}
