// Office preview jobs as a preview request meets them: the first request queues one job, and a
// later one brings an ended job back into the queue only by the rules (a live claim is never
// taken; a lost claim, a reclaimed PDF, a storage refusal, a timeout or an absent worker after
// 60 s within three tries, a slow decryption every time; never a document that used up the
// converter's whole minute), else reports the job's state.
#include "db/kivs_db.h"
#include "preview/kivs_preview_internal.h"
#include "preview/kivs_preview_service.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

// The seeded tenant, content object and library row, the four bytes on disk and the fields in
// source() all describe one document, plan.docx. Changing the id, size, owner or path in one place
// means changing it in the others. GoogleTest builds a new fixture for each test, so no job or
// cached PDF passes from one test to the next.
class OfficePreviewJobs : public ::testing::Test {
public:
    void SetUp() override
    {
        // The configuration must be filled before the database is opened from it. The fatal
        // assertions here keep the test body from running on a missing connection or document.
        cfg = kivstest::configIn(dir);
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        ASSERT_TRUE(conn) << err.toStdString();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        tenant = kivstest::insertRow(db(), "tenant_corp", {{"corp_id", "corp-a"}, {"name", "a"}, {"status", 0},
                                                           {"created_at", now}, {"updated_at", now}});
        // The id of this row becomes the library file's content_object_id, the link without which
        // a cached PDF cannot be registered as an artifact.
        const qint64 object = kivstest::insertRow(db(), "content_object", {{"object_id", "CO1"}, {"corp_id", "corp-a"},
                                                                           {"tenant_id", tenant}, {"created_at", now},
                                                                           {"updated_at", now}});
        kivstest::insertRow(db(), "file_library",
                            {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"file_id", "FL1"}, {"owner_user_id", 7},
                             {"owner_username", "alice"}, {"name", "plan.docx"}, {"size", 4}, {"storage_key", "lib/FL1"},
                             {"status", "ready"}, {"created_at", now}, {"updated_at", now},
                             {"content_object_id", object}});
        // The path joins the data root and the row's storage_key, the same path source() hands to
        // the service.
        const QString docx = QDir(cfg.dataRoot).filePath("lib/FL1");
        QDir().mkpath(QFileInfo(docx).absolutePath());
        QFile f(docx);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("docx");
    }

    QSqlDatabase db() const { return conn->db(); }

    // Returns a fresh value with no job key, state or reason set. A second request made with it
    // can therefore report only what the service finds in the database and the cache, not
    // leftovers of the first.
    KivsPreviewService::Source source() const
    {
        KivsPreviewService::Source s;
        s.sourceType = "library";
        s.corpId = "corp-a";
        s.tenantId = tenant;
        s.fileId = "FL1";
        s.fileName = "plan.docx";
        s.fileSize = 4;
        s.ownerUserId = 7;
        s.filePath = QDir(cfg.dataRoot).filePath("lib/FL1");
        return s;
    }

    // Writes the source's cached PDF with `bytes` (giving the source its job key); its path.
    QString writeCache(const KivsPreviewService &svc, KivsPreviewService::Source *s, const QByteArray &bytes) const
    {
        // The key has to be set first, because the cache path is built from it.
        s->previewJobKey = svc.previewJobKey(*s);
        const QString cache = svc.previewCachePath(*s);
        QDir().mkpath(QFileInfo(cache).absolutePath());
        QFile f(cache);
        // A non-fatal check, since GoogleTest's fatal assertions cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << cache.toStdString();
        f.write(bytes);
        return cache;
    }

    // Reads the preview job's payload and is meant for a table with a single such row. A missing
    // row or unreadable JSON gives an empty object rather than an error.
    QJsonObject payload() const
    {
        return QJsonDocument::fromJson(
                   kivstest::queryValue(db(), "SELECT payload_json FROM backend_job WHERE job_type='preview_office_pdf'")
                       .toByteArray())
            .object();
    }

    // Members are destroyed in reverse order, so the connection goes before the configuration and
    // the directory it was opened from.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    qint64 tenant = 0;
};

TEST_F(OfficePreviewJobs, FirstRequestQueuesOneJobAndTheSecondWaitsForIt)
{
    const KivsPreviewService svc(cfg, db());
    // Both passes must look the same to the caller. Only the row count after the loop tells that
    // the second one joined the existing job instead of adding another.
    for (int i = 0; i < 2; ++i) {
        KivsPreviewService::Source s = source();
        QString err;
        ASSERT_TRUE(svc.ensureOfficePreviewJob(&s, &err)) << err.toStdString();
        EXPECT_TRUE(s.processing);
        EXPECT_FALSE(s.ready);
        EXPECT_EQ(s.reason, "conversion_pending");
        EXPECT_EQ(s.previewType, "pdf");
        EXPECT_EQ(s.mimeType, "application/pdf");
        EXPECT_EQ(s.previewJobKey.size(), 64);
    }
    EXPECT_EQ(kivstest::scalar(db(), "SELECT COUNT(*) FROM backend_job"), 1);
    // With one attempt per job the queue does not run it again by itself. Bringing it back is left
    // to a later preview request, which counts its tries in the payload's retryCount.
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT status || '/' || max_attempts || '/' || subject_type FROM backend_job")
                  .toString(),
              "queued/1/preview");
    const QJsonObject p = payload();
    EXPECT_EQ(p.value("fileId").toString(), "FL1");
    EXPECT_EQ(p.value("ownerUserId").toInteger(), 7);
    // Storage is reserved when the request queues the job, and the payload carries the reservation
    // on to whoever runs it.
    EXPECT_FALSE(p.value("storageReservationId").toString().isEmpty());
}

// One row of the re-queue table: the job as the request finds it, and what the request leaves.
struct RequeueCase {
    const char *name;
    const char *status;
    // A code, optionally followed by a colon and a detail. When the job stays ended, the request
    // reports the whole text as its reason.
    const char *lastError;
    qint64 finishedAgo;        // 0: no finished_at
    // A negative value is a claim that has already run out, so -5 means five seconds ago.
    std::optional<qint64> claimExpiresIn; // relative to now; unset: NULL
    // Jobs are queued with one attempt, so 1 here means that none is left.
    int attempts;
    // Tries already spent, kept in the payload and not in a column. At 2 a job may still come back
    // and leaves with 3; at 3 it stays ended.
    int retryCount;
    bool cachedPdf;            // a valid cached PDF of the key exists
    // Expected:
    const char *statusAfter;
    // With processing and ready both false, the request reports a job that has ended for good, and
    // reason holds its code.
    bool processing;
    bool ready;
    const char *reason;
    // Goes up by one when a lost claim, a timeout or an absent worker brings the job back. A
    // reclaimed PDF, a storage refusal and a slow decryption leave it as it was, which is why the
    // decryption row starts and ends at 9.
    int retryCountAfter;
};

TEST_F(OfficePreviewJobs, EndedJobsComeBackOnlyByTheRules)
{
    // The row's status and the reported state can differ. A timeout 10 seconds old leaves the row
    // dead yet reports processing, as the 60-second wait is still on; at 66 seconds the same job
    // is queued again and retryCount goes from 0 to 1. A claim that ran out at retryCount 3 leaves
    // the row running but reports the lost claim.
    const RequeueCase cases[] = {
        {"a live claim is left alone", "running", "", 0, 120, 1, 0, false, "running", true, false, "conversion_pending", 0},
        {"a claim run out with no attempt left", "running", "", 0, -5, 1, 0, false, "queued", true, false,
         "conversion_pending", 1},
        {"ended by the queue after its claim ran out", "dead", "backend_job_lease_expired", 1, {}, 1, 1, false,
         "queued", true, false, "conversion_pending", 2},
        {"a lost claim for the fourth time", "dead", "backend_job_lease_expired", 1, {}, 1, 3, false, "dead", false,
         false, "backend_job_lease_expired", 3},
        {"a claim run out for the fourth time", "running", "", 0, -5, 1, 3, false, "running", false, false,
         "backend_job_lease_expired", 3},
        {"succeeded, its PDF reclaimed", "succeeded", "", 30, {}, 1, 0, false, "queued", true, false,
         "conversion_pending", 0},
        {"succeeded, its PDF cached", "succeeded", "", 30, {}, 1, 0, true, "succeeded", false, true, "", 0},
        {"timed out just now", "dead", "conversion_timeout", 10, {}, 1, 0, false, "dead", true, false,
         "conversion_pending", 0},
        {"timed out over a minute ago", "dead", "conversion_timeout", 61 + 5, {}, 1, 0, false, "queued", true, false,
         "conversion_pending", 1},
        {"timed out a fourth time", "dead", "conversion_timeout", 120, {}, 1, 3, false, "dead", false, false,
         "conversion_timeout", 3},
        {"the converter's whole minute ran out just now", "dead", "conversion_timeout:converter_limit", 10, {}, 1, 0,
         false, "dead", false, false, "conversion_timeout:converter_limit", 0},
        {"the converter's whole minute ran out over a minute ago", "dead", "conversion_timeout:converter_limit", 120,
         {}, 1, 0, false, "dead", false, false, "conversion_timeout:converter_limit", 0},
        {"no worker, over a minute ago", "dead", "preview_worker_unavailable", 120, {}, 1, 2, false, "queued", true,
         false, "conversion_pending", 3},
        {"decryption still running, just now", "dead", "decrypt_pending", 10, {}, 1, 0, false, "dead", true, false,
         "decrypt_pending", 0},
        {"decryption still running, any number of times", "dead", "decrypt_pending", 120, {}, 1, 9, false, "queued",
         true, false, "conversion_pending", 9},
        {"a storage refusal", "dead", "storage_volume_unavailable:data", 1, {}, 1, 0, false, "queued", true, false,
         "conversion_pending", 0},
        {"any other failure stays", "dead", "conversion_failed:bad document", 600, {}, 1, 0, false, "dead", false,
         false, "conversion_failed:bad document", 0},
    };
    const KivsPreviewService svc(cfg, db());
    for (const RequeueCase &c : cases) {
        SCOPED_TRACE(c.name);
        // payload() and the UPDATE below address the job without its key, so the table must hold
        // just this case's row.
        kivstest::exec(db(), "DELETE FROM backend_job");
        KivsPreviewService::Source s = source();
        s.previewJobKey = svc.previewJobKey(s);
        const QString cache = svc.previewCachePath(s);
        // A PDF left by an earlier case would answer the first request at once, and no job would
        // be there to put into the state under test.
        QFile::remove(cache);
        QString err;
        // The first request queues the job; the table then puts it into the state under test.
        ASSERT_TRUE(svc.ensureOfficePreviewJob(&s, &err)) << err.toStdString();
        // Written only after the first request has queued its job, for the same reason. The
        // content must begin as a PDF does, or the service would remove it as broken.
        if (c.cachedPdf) {
            QDir().mkpath(QFileInfo(cache).absolutePath());
            QFile f(cache);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("%PDF-1.7\n");
        }
        // One reading of the clock serves both times of the row. The ages stay several seconds
        // clear of the 60-second limit, so a slow run does not tip a case over it.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // The payload is read, changed and written back whole, so the fields the service stored at
        // queueing stay in place.
        QJsonObject p = payload();
        p.insert("retryCount", c.retryCount);
        // The status is bound twice, once for its column and once for the CASE, which gives an
        // owner to a running job and NULL to the others.
        kivstest::exec(db(),
                       "UPDATE backend_job SET status=?, last_error=?, finished_at=?, claim_expires_at=?, "
                       "claim_owner=CASE WHEN ?='running' THEN 'w' END, attempt_count=?, payload_json=?",
                       {c.status, c.lastError, c.finishedAgo ? QVariant(now - c.finishedAgo) : QVariant(),
                        c.claimExpiresIn ? QVariant(now + *c.claimExpiresIn) : QVariant(), c.status, c.attempts,
                        QString::fromUtf8(QJsonDocument(p).toJson(QJsonDocument::Compact))});

        KivsPreviewService::Source again = source();
        // The call succeeds even when the job has failed for good; the failure is reported through
        // the source's fields, not through the return value.
        ASSERT_TRUE(svc.ensureOfficePreviewJob(&again, &err)) << err.toStdString();
        EXPECT_EQ(kivstest::queryValue(db(), "SELECT status FROM backend_job").toString(), c.statusAfter);
        EXPECT_EQ(again.processing, c.processing);
        EXPECT_EQ(again.ready, c.ready);
        EXPECT_EQ(again.reason, c.reason);
        EXPECT_EQ(payload().value("retryCount").toInt(), c.retryCountAfter);
        // A job brought back must look unclaimed and untried. COALESCE turns NULL into a dash, so
        // "0/-/-" shows that the owner and the error were cleared to NULL; an empty string would
        // show as nothing between the slashes.
        if (QLatin1String(c.statusAfter) == QLatin1String("queued")) {
            EXPECT_EQ(kivstest::queryValue(db(), "SELECT attempt_count || '/' || COALESCE(claim_owner, '-') || '/' || "
                                                 "COALESCE(last_error, '-') FROM backend_job")
                          .toString(),
                      "0/-/-");
        }
        // Being ready takes more than the file: the PDF must have its artifact row, and the viewer
        // a lease under a key made of the user id and the job key.
        if (c.ready) {
            EXPECT_EQ(again.filePath, cache);
            EXPECT_EQ(kivstest::scalar(db(), "SELECT COUNT(*) FROM content_artifact WHERE artifact_type='preview' AND "
                                             "file_pk IS NULL"),
                      1);
            EXPECT_EQ(kivstest::scalar(db(), "SELECT COUNT(*) FROM processing_lease WHERE owner_type='user' AND "
                                             "owner_key=?",
                                       {"user-7:preview:" + again.previewJobKey}),
                      1);
        }
    }
}

// A job queued or brought back takes its requester's next turn on the one conversion line: one
// past the last of the requester's jobs on the line, never before the earliest turn there; a job
// that can never run again (its claim ran out with no attempt left) is not on the line.
TEST_F(OfficePreviewJobs, AJobTakesItsRequestersNextTurnOnTheLine)
{
    struct LineJob {
        qint64 user;
        int turn;
        const char *status;
        // Zero stands for no claim and is stored as NULL.
        int claimExpiresIn; // relative to now; running jobs only
        int attempts;
    };
    // The requester is user 7. With user 8 at turn 2 and user 7 waiting at 3, the new job gets 3 +
    // 1 = 4. With others at 2 and 5 and none of the requester's own, it gets the earliest turn, 2.
    // The abandoned job at turn 9 has spent its one attempt and its claim, so it does not count
    // and the result is 2, not 10.
    const struct {
        const char *name;
        std::vector<LineJob> line;
        int turn;
    } cases[] = {
        {"an empty line", {}, 0},
        {"others' jobs only", {{8, 2, "queued", 0, 0}, {9, 5, "queued", 0, 0}}, 2},
        {"the requester's own job waiting", {{8, 2, "queued", 0, 0}, {7, 3, "queued", 0, 0}}, 4},
        {"the requester's own job converting", {{8, 2, "queued", 0, 0}, {7, 6, "running", 120, 1}}, 7},
        {"the requester's own job abandoned", {{8, 2, "queued", 0, 0}, {7, 9, "running", -5, 1}}, 2},
        {"a job of the same user id in another tenant", {{8, 2, "queued", 0, 0}}, 2},
    };
    const KivsPreviewService svc(cfg, db());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kivstest::exec(db(), "DELETE FROM backend_job");
        int n = 0;
        for (const LineJob &j : c.line) {
            // The prefix keeps these rows apart from the job under test, whose turn is looked up
            // by leaving them out.
            const QString key = QStringLiteral("line-%1").arg(++n);
            kivstest::insertRow(db(), "backend_job",
                                {{"job_id", key}, {"scope_type", "tenant"}, {"scope_key", QString::number(tenant)},
                                 {"job_type", "preview_office_pdf"}, {"tenant_id", tenant}, {"idempotency_key", key},
                                 {"status", j.status},
                                 {"payload_json", QStringLiteral(R"({"ownerUserId":%1,"lineTurn":%2})").arg(j.user).arg(j.turn)},
                                 {"attempt_count", j.attempts}, {"max_attempts", 1},
                                 {"claim_expires_at", j.claimExpiresIn ? QVariant(now + j.claimExpiresIn) : QVariant()},
                                 {"created_at", now}, {"updated_at", now}});
        }
        // Chosen by the case's name, so the two texts must stay equal. The row belongs to user 7
        // at turn 4 but to tenant 999; were it counted, the new job would get 5 instead of 2.
        if (QLatin1String(c.name) == QLatin1String("a job of the same user id in another tenant"))
            kivstest::insertRow(db(), "backend_job",
                                {{"job_id", "elsewhere"}, {"scope_type", "tenant"}, {"scope_key", "999"},
                                 {"job_type", "preview_office_pdf"}, {"tenant_id", 999}, {"idempotency_key", "elsewhere"},
                                 {"status", "queued"}, {"payload_json", R"({"ownerUserId":7,"lineTurn":4})"},
                                 {"attempt_count", 0}, {"max_attempts", 1}, {"created_at", now}, {"updated_at", now}});
        // Finds the requested document's job by excluding the rows the test inserted, which leaves
        // one row to read.
        const auto turnOfSource = [&] {
            return kivstest::queryValue(db(), "SELECT json_extract(payload_json, '$.lineTurn') FROM backend_job WHERE "
                                              "idempotency_key NOT LIKE 'line-%' AND idempotency_key<>'elsewhere'");
        };
        // Queued by its first request, and brought back after a storage refusal (with a stale turn).
        KivsPreviewService::Source s = source();
        QString err;
        ASSERT_TRUE(svc.ensureOfficePreviewJob(&s, &err)) << err.toStdString();
        EXPECT_EQ(turnOfSource(), QVariant(c.turn));
        // A storage refusal comes back without the 60-second wait, so the next request queues the
        // job at once. The false turn 99 shows whether the turn is worked out anew, and the key in
        // the WHERE leaves the other jobs on the line alone.
        kivstest::exec(db(),
                       "UPDATE backend_job SET status='dead', last_error='storage_volume_unavailable', attempt_count=1, "
                       "payload_json=json_set(payload_json, '$.lineTurn', 99) WHERE idempotency_key=?",
                       {s.previewJobKey});
        KivsPreviewService::Source again = source();
        ASSERT_TRUE(svc.ensureOfficePreviewJob(&again, &err)) << err.toStdString();
        EXPECT_EQ(again.reason, "conversion_pending");
        // The rest of the line has not changed, and the job's own dead row does not count as a
        // turn taken, so the result equals that of the first request.
        EXPECT_EQ(turnOfSource(), QVariant(c.turn));
    }
}

TEST_F(OfficePreviewJobs, ABrokenCachedFileIsRemovedAndConvertedAgain)
{
    const KivsPreviewService svc(cfg, db());
    KivsPreviewService::Source s = source();
    // The file sits at the right path but does not begin as a PDF, so it is judged by its content
    // and not by being there.
    const QString cache = writeCache(svc, &s, "<html>");
    // The folder is named by the key's first two characters, then by the whole key.
    EXPECT_TRUE(cache.endsWith(QStringLiteral("preview-cache/%1/%2/preview.pdf").arg(s.previewJobKey.left(2),
                                                                                      s.previewJobKey)));
    QString err;
    ASSERT_TRUE(svc.ensureOfficePreviewJob(&s, &err)) << err.toStdString();
    EXPECT_FALSE(QFile::exists(cache));
    EXPECT_TRUE(s.processing);
    EXPECT_EQ(kivstest::scalar(db(), "SELECT COUNT(*) FROM backend_job WHERE status='queued'"), 1);
}

// A cached PDF is served only as the content ledger's artifact, under the viewer's lease: one the
// ledger cannot register (its file has no content object) leaves the source unavailable with the
// ledger's reason, never "ready" with the file's path.
TEST_F(OfficePreviewJobs, ACachedPdfIsReadyOnlyOnceTheLedgerHoldsIt)
{
    const KivsPreviewService svc(cfg, db());
    // The linked pass runs first and registers the artifact. The second pass then shows that a PDF
    // registered earlier is not served once the file has lost its content object.
    for (const bool hasObject : {true, false}) {
        // The CASE has no ELSE, so false sets the link to NULL.
        kivstest::exec(db(), "UPDATE file_library SET content_object_id=CASE WHEN ? THEN "
                             "(SELECT id FROM content_object WHERE object_id='CO1') END WHERE file_id='FL1'",
                       {hasObject});
        KivsPreviewService::Source s = source();
        writeCache(svc, &s, "%PDF-1.7 cached");
        QString err;
        // Here the call itself fails, unlike for a job that ended dead, where it returns true and
        // only the reason tells of the failure.
        EXPECT_EQ(svc.ensureOfficePreviewJob(&s, &err), hasObject) << err.toStdString();
        EXPECT_EQ(s.ready, hasObject);
        EXPECT_EQ(s.filePath.isEmpty(), !hasObject);
        EXPECT_EQ(err, hasObject ? QString() : QStringLiteral("preview_content_object_missing"));
    }
}

TEST_F(OfficePreviewJobs, CachedFilesAreRegisteredOnceAndOnlyInsideTheDataRoot)
{
    const KivsPreviewService svc(cfg, db());
    KivsPreviewService::Source s = source();
    const QString cache = writeCache(svc, &s, "%PDF-1.7 one");
    QFile f(cache);
    qint64 first = 0, second = 0;
    QString err;
    ASSERT_TRUE(svc.registerPreviewCache(s, cache, &first, &err)) << err.toStdString();
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(" and more");
    // Closing writes out the buffered bytes, so the second registration sees the full size.
    f.close();
    // Registering the same path again updates its row: the id stays, the version goes to 2 and the
    // size follows the file. The 12 bytes first written and the 9 appended make "2/21/durable".
    ASSERT_TRUE(svc.registerPreviewCache(s, cache, &second, &err)) << err.toStdString();
    EXPECT_EQ(first, second);
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT version || '/' || physical_size || '/' || state FROM content_artifact "
                                         "WHERE id=?",
                                   {first})
                  .toString(),
              QStringLiteral("2/%1/durable").arg(QFileInfo(cache).size()));

    // Outside the data root, missing, or of a file without a content object: refused.
    const QString outside = dir.file("outside.pdf");
    // The file exists and begins as a PDF does, so its place is the one ground for refusing it.
    QFile o(outside);
    ASSERT_TRUE(o.open(QIODevice::WriteOnly));
    o.write("%PDF-");
    o.close();
    struct Case {
        const char *name;
        QString path;
        const char *fileId;
        const char *code;
    };
    // Each case spoils one thing and leaves the rest valid, so the code it gets belongs to that
    // one condition. The data root itself is refused too, not only paths beyond it.
    const Case cases[] = {
        {"outside the data root", outside, "FL1", "preview_cache_path_invalid"},
        {"no file", cache + ".gone", "FL1", "preview_cache_path_invalid"},
        {"the data root itself", cfg.dataRoot, "FL1", "preview_cache_path_invalid"},
        {"no content object", cache, "FL-none", "preview_content_object_missing"},
    };
    for (const Case &c : cases) {
        KivsPreviewService::Source other = s;
        other.fileId = QLatin1String(c.fileId);
        // Starts at a value no success or refusal leaves behind, so the 0 checked below proves
        // that a refusal resets the id.
        qint64 id = -1;
        EXPECT_FALSE(svc.registerPreviewCache(other, c.path, &id, &err)) << c.name;
        EXPECT_EQ(err, QLatin1String(c.code)) << c.name;
        EXPECT_EQ(id, 0) << c.name;
    }
}

TEST(PreviewStorageErrors, OnlyStorageCodesBecome507)
{
    // Both outputs start with known values, so a call that must not touch them can be told from
    // one that sets them.
    QString err = QStringLiteral("before");
    int status = 200;
    // The code is matched with its detail attached, and only the part before the colon reaches the
    // caller.
    EXPECT_TRUE(kivsSetPreviewStorageError(QStringLiteral("tenant_quota_exceeded:over by 5"), &err, &status));
    EXPECT_EQ(err, QStringLiteral("tenant_quota_exceeded"));
    EXPECT_EQ(status, 507);
    err = QStringLiteral("before");
    status = 200;
    // For any code that is not about storage the function returns false and leaves the error and
    // status to the caller.
    EXPECT_FALSE(kivsSetPreviewStorageError(QStringLiteral("preview_job_lookup_failed:x"), &err, &status));
    EXPECT_EQ(err, QStringLiteral("before"));
    EXPECT_EQ(status, 200);
    // Both outputs are optional; with null pointers the function still says whether the code is a
    // storage one.
    EXPECT_TRUE(kivsSetPreviewStorageError(QStringLiteral("storage_volume_unavailable"), nullptr, nullptr));
}

} // namespace
