// The finalize worker's steps on a real database and data root: tasks whose files were uploaded
// in two chunks, registered in the content ledger and given frozen security plans written by the
// test (the "virus" and "crypto" stages applicable only where a case says so).
#pragma once
#include "content/kivs_content_task_files.h"
#include "task/kivs_task_fixture.h"

#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kivstasktest {

class FinalizeSteps : public TaskDb {
public:
    struct File {
        qint64 taskPk = 0;
        qint64 filePk = 0;
        QString taskId;
        QString fileId;
        qint64 tenantId = 0;
        QByteArray content;
    };

    // How the files of one uploaded task are made.
    struct Upload {
        bool virus = false;
        bool crypto = false;
        bool contentObject = true;
        qint64 tenantId = 0; // the fixture's tenant when 0
        QString corpId = QStringLiteral("corp-a");
        qint64 chunkSize = 4;
    };

    // A task of `files` uploaded files of 5 bytes in two chunks, registered in the content ledger
    // with frozen plans; `virus` and `crypto` say whether those stages apply.
    QList<File> addUploadedTask(int files, bool virus = false, bool crypto = false, bool contentObject = true)
    {
        QList<QByteArray> contents;
        for (int i = 0; i < files; ++i)
            contents << QByteArray("abcd") + char('0' + i % 10);
        Upload u;
        u.virus = virus;
        u.crypto = crypto;
        u.contentObject = contentObject;
        return addUploaded(contents, u);
    }

    // A task with one uploaded file per content, each cut into chunks of `u.chunkSize` bytes.
    QList<File> addUploaded(const QList<QByteArray> &contents, const Upload &u)
    {
        QList<File> out;
        const qint64 tenantId = u.tenantId > 0 ? u.tenantId : tenant;
        const qint64 taskPk = addTask({{"tenant_id", tenantId}, {"corp_id", u.corpId}});
        const QString taskId = value(QStringLiteral("SELECT task_id FROM task WHERE id=?"), {taskPk}).toString();
        for (const QByteArray &content : contents) {
            File f;
            f.taskPk = taskPk;
            f.taskId = taskId;
            f.tenantId = tenantId;
            f.content = content;
            const int chunks = int((content.size() + u.chunkSize - 1) / u.chunkSize);
            f.filePk = addFile(taskPk, {{"sha256_client", kivstest::sha256Hex(f.content)}, {"hash_scheme", "whole-sha256-v0"},
                                        {"manifest_state", "legacy"}, {"size", content.size()},
                                        {"chunk_size", u.chunkSize}, {"chunk_cnt", chunks}, {"chunk_fin_cnt", chunks},
                                        {"chunk_bitmap", QByteArray((chunks + 7) / 8, '\xff')}});
            f.fileId = value(QStringLiteral("SELECT file_id FROM task_file WHERE id=?"), {f.filePk}).toString();
            QString err;
            if (u.contentObject) {
                EXPECT_TRUE(KivsContentTaskFiles(cfg, db()).registerTaskFile(taskPk, f.filePk, &err)) << err.toStdString();
            }
            freezePlan(taskPk, f.filePk, u.virus, u.crypto);
            for (int c = 0; c < chunks; ++c)
                EXPECT_TRUE(kivstest::writeBytes(chunkFile(f, c), f.content.mid(c * u.chunkSize, u.chunkSize)));
            out << f;
        }
        return out;
    }
    QString chunkFile(const File &f, int index) const
    {
        return chunkPath(cfg, cfg.nodeId, tenantStorageSegment(f.tenantId), f.taskId, f.fileId, index);
    }
    void freezePlan(qint64 taskPk, qint64 filePk, bool virus, bool crypto)
    {
        const qint64 plan = insert(QStringLiteral("file_security_processing_plan"),
                                   {{"task_pk", taskPk}, {"file_pk", filePk}, {"plan_version", 1},
                                    {"configuration_epoch", QStringLiteral("epoch-test")}, {"created_at", now()}});
        const QStringList keys{"transfer", "hash", "virus", "crypto", "integrity", "ledger", "archive"};
        for (int i = 0; i < keys.size(); ++i) {
            const bool applicable = (keys[i] == "virus" && virus) || (keys[i] == "crypto" && crypto)
                                    || keys[i] == "transfer" || keys[i] == "hash" || keys[i] == "integrity";
            insert(QStringLiteral("file_security_processing_plan_stage"),
                   {{"plan_pk", plan}, {"step_key", keys[i]}, {"ordinal", i + 1}, {"applicable", applicable ? 1 : 0},
                    {"created_at", now()}});
        }
    }
    QString fileValue(qint64 filePk, const QString &column) const
    {
        return value(QStringLiteral("SELECT %1 FROM task_file WHERE id=?").arg(column), {filePk}).toString();
    }
    QString fileDirOf(const File &f) const
    {
        return fileDir(cfg, cfg.nodeId, tenantStorageSegment(f.tenantId), f.taskId, f.fileId);
    }
    void exec(const QString &sql, const QVariantList &binds = {}) const { kivstest::exec(db(), sql, binds); }
    void enableCrypto()
    {
        cfg.crypto.enabled = true;
        cfg.crypto.bulkProvider = QStringLiteral("openssl");
        cfg.crypto.masterKeyPath = dir.file(QStringLiteral("master.key"));
    }
};

} // namespace kivstasktest
