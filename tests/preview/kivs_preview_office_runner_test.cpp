// The office preview job runner over a real database with storage admission on: due jobs are
// claimed up to the pass's maximum, converted through the spool (answered by a stand-in worker),
// registered as preview artifacts with the viewer's lease and their storage settled; a job that
// cannot run ends dead with its code. The one conversion line (the real worker program over a
// converter the test holds) takes its users in turns.
#include "db/kivs_db_sql.h"
#include "job/kivs_job.h"
#include "preview/kivs_fake_spool_worker.h"
#include "preview/kivs_preview_service.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/stat.h>

namespace {

using kivstest::FakeSpoolWorker;

class OfficeJobRunner : public ::testing::Test {
protected:
    void SetUp() override
    {
        config = kivstest::configIn(dir);
        config.storage.admissionEnabled = true;
        config.storage.systemRootPath = dir.path();
        QString err;
        db = kivstest::freshDb(config, &err);
        ASSERT_TRUE(db) << err.toStdString();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        exec("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES('corp-a','A',0,?,?)",
             {now, now});
        tenantId = exec("SELECT id FROM tenant_corp WHERE corp_id='corp-a'").toLongLong();
        spool = dir.file(QStringLiteral("spool"));
        qputenv("J5KIV_OFFICE_PREVIEW_SPOOL_ROOT", spool.toUtf8());
    }
    void TearDown() override { qunsetenv("J5KIV_OFFICE_PREVIEW_SPOOL_ROOT"); }

    QVariant exec(const char *sql, const QVariantList &binds = {})
    {
        KivsSql q(db->db(), QString::fromLatin1(sql), binds);
        EXPECT_TRUE(q.ok()) << q.error().toStdString();
        return q.next() ? q.value(0) : QVariant();
    }

    // A ready library file with its content object and bytes; the payload of its office job.
    QJsonObject libraryJob(const QString &fileId, qint64 ownerUserId)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        exec("INSERT INTO content_object(object_id, corp_id, tenant_id, created_at, updated_at) VALUES(?,?,?,?,?)",
             {QStringLiteral("CO-") + fileId, "corp-a", tenantId, now, now});
        const qint64 objectId = exec("SELECT id FROM content_object WHERE object_id=?", {"CO-" + fileId}).toLongLong();
        exec("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, name, size, status, "
             "created_at, updated_at, content_object_id) VALUES('corp-a',?,?,7,'olga','report.docx',5,'ready',?,?,?)",
             {tenantId, fileId, now, now, objectId});
        const QString path = dir.file(fileId + QStringLiteral(".docx"));
        kivstest::writeBytes(path, "words");
        return QJsonObject{{"sourceType", "library"}, {"corpId", "corp-a"},       {"tenantId", double(tenantId)},
                           {"fileId", fileId},        {"fileName", "report.docx"}, {"fileSize", 5},
                           {"filePath", path},        {"ownerUserId", double(ownerUserId)}};
    }

    void enqueue(const QString &key, const QJsonObject &payload)
    {
        KivsJobRequest job;
        job.scopeType = QStringLiteral("tenant");
        job.jobType = QStringLiteral("preview_office_pdf");
        job.scopeId = tenantId;
        job.corpId = QStringLiteral("corp-a");
        job.idempotencyKey = key;
        job.nextRunAt = QDateTime::currentSecsSinceEpoch();
        job.maxAttempts = 1;
        job.payloadJson = QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
        QString err;
        ASSERT_TRUE(KivsJobService(db->db()).enqueue(job, &err)) << err.toStdString();
    }

    QString jobField(const QString &key, const char *column)
    {
        return exec(QStringLiteral("SELECT %1 FROM backend_job WHERE idempotency_key=?").arg(QLatin1String(column)).toLatin1(),
                    {key})
            .toString();
    }

    kivstest::TempDir dir;
    KivsConfig config;
    std::unique_ptr<KivsDb> db;
    qint64 tenantId = 0;
    QString spool;
};

TEST_F(OfficeJobRunner, RunsDueJobsToRegisteredPdfsWithTheirStorageSettled)
{
    FakeSpoolWorker worker(spool, kivstest::succeedWith("%PDF-1.4 converted"));
    const QString userKey = kivstest::sha256Hex("user job");
    const QString publicKey = kivstest::sha256Hex("public job");
    // Neither payload names a reservation: the runner reserves before it converts.
    enqueue(userKey, libraryJob(QStringLiteral("FL-user"), 7));
    enqueue(publicKey, libraryJob(QStringLiteral("FL-public"), 0));

    const KivsPreviewService svc(config, db->db());
    QString err;
    EXPECT_EQ(svc.processPendingOfficePreviewJobs(QStringLiteral("test-runner"), 3, &err), 2) << err.toStdString();
    EXPECT_EQ(svc.processPendingOfficePreviewJobs(QStringLiteral("test-runner"), 3, &err), 0);

    for (const QString &key : {userKey, publicKey}) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_EQ(jobField(key, "status"), QStringLiteral("succeeded"));
        const QJsonObject result = QJsonDocument::fromJson(jobField(key, "result_json").toUtf8()).object();
        EXPECT_EQ(result.value("previewJobKey").toString(), key);
        KivsPreviewService::Source keyed;
        keyed.previewJobKey = key;
        EXPECT_EQ(result.value("cachePath").toString(), svc.previewCachePath(keyed));
        EXPECT_EQ(kivstest::readBytes(result.value("cachePath").toString()), QByteArray("%PDF-1.4 converted"));
        EXPECT_EQ(exec("SELECT COUNT(*) FROM content_artifact WHERE artifact_type='preview' AND state='durable' AND "
                       "physical_size=18 AND relative_path LIKE ?",
                       {QStringLiteral("%") + key + QStringLiteral("/preview.pdf")})
                      .toInt(),
                  1);
        // The reservation was made for the key, its bytes consumed and the rest given back.
        EXPECT_EQ(exec("SELECT COUNT(*) FROM storage_reservation WHERE idempotency_key=? AND volume_role='data' AND "
                       "consumed_bytes=18 AND state<>'active' AND release_reason='preview_cache_committed'",
                       {QStringLiteral("preview:") + key})
                      .toInt(),
                  1);
    }
    EXPECT_EQ(exec("SELECT owner_type FROM processing_lease WHERE owner_key=?",
                   {QStringLiteral("user-7:preview:") + userKey})
                  .toString(),
              QStringLiteral("user"));
    // A public job's payload carries no policy id: two colons in a row.
    EXPECT_EQ(exec("SELECT owner_type FROM processing_lease WHERE owner_key=?",
                   {QStringLiteral("public:preview::") + publicKey})
                  .toString(),
              QStringLiteral("public"));
}

TEST_F(OfficeJobRunner, JobsThatCannotRunEndDeadWithTheirCode)
{
    FakeSpoolWorker worker(spool, kivstest::failWith(QStringLiteral("conversion_start_failed")));
    struct Case {
        const char *name;
        QString key;
        QString payloadJson; // empty: a library job's payload
        QString code;
    };
    const std::vector<Case> cases = {
        {"payload no object", kivstest::sha256Hex("bad payload"), "[1,2]", "preview_job_payload_invalid"},
        // Nor does it keep the line from reading the other jobs' turns.
        {"payload no JSON", kivstest::sha256Hex("no json"), "{\"sourceType", "preview_job_payload_invalid"},
        {"task file gone", kivstest::sha256Hex("no task file"),
         R"({"sourceType":"task","tenantId":TENANT,"filePk":4242,"taskId":"T1","fileId":"F1","fileSize":5})",
         "file_not_found"},
        {"worker failure", kivstest::sha256Hex("worker failure"), {}, "conversion_start_failed"},
    };
    for (const Case &c : cases) {
        if (c.payloadJson.isEmpty())
            enqueue(c.key, libraryJob(QStringLiteral("FL-fail"), 7));
        else
            enqueue(c.key, QJsonObject());
        if (!c.payloadJson.isEmpty())
            exec("UPDATE backend_job SET payload_json=? WHERE idempotency_key=?",
                 {QString(c.payloadJson).replace(QStringLiteral("TENANT"), QString::number(tenantId)), c.key});
    }
    const KivsPreviewService svc(config, db->db());
    QString err;
    EXPECT_EQ(svc.processPendingOfficePreviewJobs(QString(), 5, &err), 4) << err.toStdString();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jobField(c.key, "status"), QStringLiteral("dead"));
        EXPECT_EQ(jobField(c.key, "last_error"), c.code);
        EXPECT_EQ(jobField(c.key, "failure_retryable"), QStringLiteral("1"));
    }
    // The reservations of failed jobs were given back.
    EXPECT_EQ(exec("SELECT COUNT(*) FROM storage_reservation WHERE idempotency_key LIKE 'preview:%' AND state='active'")
                  .toInt(),
              0);
}

// A converter that holds each conversion until the test puts "go" into the job's folder (which its
// sandbox shows it), then writes its PDF.
const char kHeldConverter[] = R"SH(#!/bin/sh
out="${10}"; in="${11}"; b=$(basename "$in"); b="${b%.*}"
while [ ! -e "$(dirname "$in")/go" ]; do sleep 0.05; done
printf '%%PDF-1 held\n' > "$out/$b.pdf"
)SH";

// The server's preview worker thread on a connection of its own: one job per pass, as the server
// runs it, until stopped.
class ConversionLine {
public:
    explicit ConversionLine(const KivsConfig &config)
    {
        m_thread = std::thread([this, config] {
            KivsDb conn(config);
            QString err;
            if (!conn.open(&err))
                return;
            const KivsPreviewService svc(config, conn.db());
            while (!m_stop) {
                if (svc.processPendingOfficePreviewJobs(QStringLiteral("line"), 1, &err) <= 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~ConversionLine()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One user's documents hold the line a minute each at worst: a document of another user queued
// behind three of them converts next, once the one converting now is done, and the first user's
// others after it.
TEST_F(OfficeJobRunner, TheConversionLineTakesItsUsersInTurns)
{
    const QString converter = dir.file(QStringLiteral("held.sh"));
    ASSERT_TRUE(kivstest::writeBytes(converter, kHeldConverter));
    ::chmod(QFile::encodeName(converter).constData(), 0755);
    QProcess worker;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("J5KIV_LOG_DIR"), dir.file(QStringLiteral("log")));
    worker.setProcessEnvironment(env);
    worker.start(kivstest::programPath(), {QStringLiteral("--office-preview-worker"), QStringLiteral("--office-preview-spool"),
                                           spool, QStringLiteral("--office-preview-executable"), converter});
    ASSERT_TRUE(worker.waitForStarted());

    const KivsPreviewService svc(config, db->db());
    QStringList keys;
    const auto request = [&](const QString &fileId, qint64 userId) {
        const QJsonObject payload = libraryJob(fileId, userId);
        KivsPreviewService::Source s;
        s.sourceType = QStringLiteral("library");
        s.corpId = QStringLiteral("corp-a");
        s.tenantId = tenantId;
        s.fileId = fileId;
        s.fileName = fileId + QStringLiteral(".docx");
        s.fileSize = 5;
        s.filePath = payload.value("filePath").toString();
        s.ownerUserId = userId;
        QString err;
        ASSERT_TRUE(svc.ensureOfficePreviewJob(&s, &err)) << err.toStdString();
        ASSERT_EQ(s.reason, QStringLiteral("conversion_pending"));
        keys << s.previewJobKey;
    };
    // The document the worker converts now (its input's name without ".docx"), empty between two.
    const QString running = kivsspool::stateDir(spool, kivsspool::kRunning);
    const auto converting = [&] {
        for (const QString &job : QDir(running).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QStringList inputs = QDir(running + QLatin1Char('/') + job).entryList({QStringLiteral("*.docx")});
            if (!inputs.isEmpty())
                return QFileInfo(inputs.first()).completeBaseName();
        }
        return QString();
    };
    const auto release = [&] {
        for (const QString &job : QDir(running).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            kivstest::writeBytes(running + QLatin1Char('/') + job + QStringLiteral("/go"), "");
    };

    for (const char *fileId : {"FL-a1", "FL-a2", "FL-a3"})
        request(QLatin1String(fileId), 7);
    ConversionLine line(config);
    ASSERT_TRUE(kivstest::waitUntil([&] { return converting() == QLatin1String("FL-a1"); }, 30000));
    request(QStringLiteral("FL-b1"), 8);

    QStringList order{QStringLiteral("FL-a1")};
    while (order.size() < 4) {
        const QString now = order.last();
        release();
        const bool next = kivstest::waitUntil(
            [&] {
                const QString c = converting();
                return !c.isEmpty() && c != now;
            },
            30000);
        ASSERT_TRUE(next) << "after " << now.toStdString();
        order << converting();
    }
    release();
    EXPECT_EQ(order, (QStringList{"FL-a1", "FL-b1", "FL-a2", "FL-a3"}));
    EXPECT_TRUE(kivstest::waitUntil([&] { return exec("SELECT COUNT(*) FROM backend_job WHERE status='succeeded'").toInt() == 4; },
                                    30000));
    worker.kill();
    worker.waitForFinished();
}

} // namespace
