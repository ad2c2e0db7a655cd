// The clean gates: which evidence passes, which is refused with which reason and status, and which
// record counts as a task file's current one (own, identity conflict, a sibling's shared verdict).
#include "antivirus/kivs_antivirus.h"
#include "antivirus/kivs_antivirus_fixture.h"
#include "support/kivs_fake_clamd.h"

#include <QFile>

#include <QJsonObject>

namespace {

using kivsavtest::ScanRecordDb;

// Tests which scan evidence lets a file through, from the bare decision on a JSON object up to a
// scan of a real file. The fixtures build on each other: the database fixture opens the
// connections, CleanGate adds a task with two files of the same content, and TaskFileScan adds
// scanner settings and a file on disk. Tests write scan records directly or through the scan
// class, then ask the gate and compare its answer, error, status and evidence. The digest below is
// shared by the seeded files and the directly written records, which is what makes a verdict on
// one file relevant to the other.
const QString kSha = QString(64, QLatin1Char('a'));

class CleanGate : public ScanRecordDb {
protected:
    void SetUp() override
    {
        // The base goes first: it opens the connection that exec() uses and inserts tenant 7, to
        // which the rows below belong.
        ScanRecordDb::SetUp();
        exec(QStringLiteral("INSERT INTO task(id, task_id, tenant_id, corp_id, stage, status, local_node, src_node, "
                            "dst_node, created_at, updated_at) VALUES(3, 'T3', 7, 'corp7', 'U', 'F', 'node-a', 'node-a', "
                            "'node-a', 1, 1)"));
        exec(QStringLiteral("INSERT INTO content_object(id, object_id, corp_id, tenant_id, created_at, updated_at) "
                            "VALUES(5, 'CO5', 'corp7', 7, 1, 1)"));
        // Files 41 and 42 agree in content object, size and digest, which makes them siblings.
        // Size and chunk size are both 10, so one finished chunk makes the file complete.
        for (int id : {41, 42})
            exec(QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, status, stage, chunk_size, "
                                "chunk_cnt, chunk_fin_cnt, chunk_bitmap, content_object_id, sha256_server, created_at, updated_at) "
                                "VALUES(?, 3, ?, 'a.txt', 10, 'F', 'U', 10, 1, 1, X'01', 5, ?, 1, 1)"),
                 {id, QStringLiteral("F0000%1").arg(id), kSha});
    }

    // One finished record written as stored rows look, for the cases the record store never writes.
    void addRecord(qint64 filePk, const QString &targetId, const QString &status, qint64 tenant = 7,
                   qint64 dbDate = 1, const QString &node = QStringLiteral("node-a"),
                   const QString &fingerprint = QStringLiteral("fp"), qint64 updatedAt = 10)
    {
        // The binds follow the order of the columns, not of the parameters: updatedAt, the last
        // parameter, is bound before dbDate. Both are qint64, so swapping them would still compile
        // and store wrong times.
        exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                            "file_pk, file_size, sha256, status, reason_code, updated_at, engine_version, "
                            "signature_version, signature_db_updated_at, policy_fingerprint, executor_node_id) "
                            "VALUES('corp7', ?, 'task_file', ?, 3, ?, 10, ?, ?, NULL, ?, '1.4.6', '1', ?, ?, ?)"),
             {tenant, targetId, filePk, kSha, status, updatedAt, dbDate, fingerprint, node});
    }

    struct Gate {
        bool pass = false;
        QString err;
        int status = 0;
        QJsonObject evidence;
    };
    // The service is built anew for the call and reads the stored rows, so a test can add a record
    // and ask again to see its effect.
    Gate gate(qint64 filePk) const
    {
        Gate g;
        g.pass = gates().requireTaskFileClean(filePk, &g.err, &g.status, &g.evidence);
        return g;
    }
};

TEST(RequireScanClean, DecidesOnStatusEvidenceAndFrozenPolicy)
{
    // A clean status passes on the strength of its evidence: engine version, signature version and
    // a database time above 0. The copies below spoil one member at a time, so a refusal can be
    // put down to that member.
    const QJsonObject clean{{"status", "clean"}, {"engineVersion", "1.4.6"}, {"signatureVersion", "1"},
                            {"signatureDatabaseUpdatedAt", 5}};
    // A skip needs proof that the policy was frozen as not applicable. The case "skip not frozen"
    // has policyApplicable false but lacks policyFrozen, and is refused.
    const QJsonObject frozenSkip{{"policyFrozen", true}, {"policyApplicable", false},
                                 {"policySource", "approval_material_creation"}};
    struct Case {
        const char *name;
        QJsonObject evidence;
        bool pass;
        const char *err;
        int status;
    };
    QJsonObject noDate = clean;
    noDate["signatureDatabaseUpdatedAt"] = 0;
    QJsonObject blankEngine = clean;
    blankEngine["engineVersion"] = "  ";
    // An infected file gives 403 and the other refusals 409, so a caller can tell a found virus
    // from a missing verdict. A stored safeUserReason replaces the general error text but leaves
    // the status at 403.
    const Case cases[] = {
        {"clean with evidence", clean, true, "", 200},
        {"clean without database date", noDate, false, "virus_scan_error", 409},
        {"clean with blank engine", blankEngine, false, "virus_scan_error", 409},
        {"frozen skip", {{"status", "skipped"}, {"evidence", frozenSkip}}, true, "", 200},
        {"skip not frozen", {{"status", "skipped"}, {"evidence", QJsonObject{{"policyApplicable", false}}}}, false,
         "virus_scan_skipped", 409},
        {"infected", {{"status", "infected"}}, false, "virus_scan_blocked", 403},
        {"infected with stored reason", {{"status", "infected"}, {"safeUserReason", "own_reason"}}, false, "own_reason",
         403},
        {"scanning", {{"status", "scanning"}}, false, "virus_scan_error", 409},
        {"unavailable", {{"status", "unavailable"}}, false, "virus_scan_service_unavailable", 409},
        {"timeout", {{"status", "timeout"}}, false, "virus_scan_timeout", 409},
        {"unscanned", {{"status", "error"}, {"reasonCode", "history_unscanned"}}, false, "history_unscanned", 409},
        {"no status", {}, false, "virus_scan_error", 409},
    };
    for (const Case &c : cases) {
        // The preset text shows that a pass leaves err untouched, while status is written in both
        // outcomes: 200 on a pass.
        QString err = QStringLiteral("kept");
        int status = 0;
        EXPECT_EQ(KivsAntivirusService::requireScanClean(c.evidence, &err, &status), c.pass) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(err, c.pass ? QStringLiteral("kept") : QString::fromLatin1(c.err)) << c.name;
    }
}

TEST(RequireScanClean, TerminalMeansAVerdictOrAFinalRefusal)
{
    // The status "error" alone does not settle it: with history_unscanned or the pre-scan reason
    // the result is not terminal, with clamav_bad_response it is.
    EXPECT_FALSE(KivsAntivirusService::isTerminalScanResult({{"status", "error"}, {"reasonCode", "history_unscanned"}}));
    EXPECT_FALSE(KivsAntivirusService::isTerminalScanResult(
        {{"status", "error"}, {"reasonCode", "virus_scan_pre_scan_content_unavailable"}}));
    EXPECT_FALSE(KivsAntivirusService::isTerminalScanResult({{"status", "pending"}}));
    // An object without a status counts as terminal too, so a caller that means "no record yet"
    // cannot express it with an empty object.
    EXPECT_TRUE(KivsAntivirusService::isTerminalScanResult({}));
    EXPECT_TRUE(KivsAntivirusService::isTerminalScanResult({{"status", "unavailable"}}));
    EXPECT_TRUE(KivsAntivirusService::isTerminalScanResult({{"status", "error"}, {"reasonCode", "clamav_bad_response"}}));
}

TEST_F(CleanGate, OwnRecordDecidesAndAConflictingRecordOfAnotherTenantRefuses)
{
    // Without a record the file is refused as unscanned, so a missing scan does not pass for a
    // clean one.
    Gate g = gate(41);
    EXPECT_FALSE(g.pass);
    EXPECT_EQ(g.err, QStringLiteral("history_unscanned"));
    EXPECT_EQ(g.status, 409);

    addRecord(41, "41", "clean");
    g = gate(41);
    EXPECT_TRUE(g.pass) << g.err.toStdString();
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.evidence.value("canonicalResult").toString(), QStringLiteral("clean"));

    // A later infected verdict on other content of the file replaces the clean one.
    exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                        "file_pk, status, reason_code, updated_at, engine_version, signature_version, "
                        "signature_db_updated_at) VALUES('corp7', 7, 'task_file', '41', 3, 41, 'infected', "
                        "'virus_signature_detected', 20, '1.4.6', '1', 1)"));
    // The infected row carries no digest, so it does not contradict the clean one on the same
    // content. It is simply newer, 20 against 10, and becomes the current record.
    g = gate(41);
    EXPECT_EQ(g.status, 403);
    EXPECT_EQ(g.err, QStringLiteral("virus_scan_blocked"));

    // A record of another tenant under the file's row id: no record of the file is trusted.
    addRecord(41, "41", "clean", 8, 1, "node-a", "fp", 30);
    // The foreign record is clean and the newest, at 30, yet it neither passes the file nor leaves
    // the infected verdict in force: the status changes from 403 to 409.
    g = gate(41);
    EXPECT_FALSE(g.pass);
    EXPECT_EQ(g.status, 409);
    EXPECT_EQ(g.err, QStringLiteral("virus_scan_error"));
    EXPECT_TRUE(g.evidence.value("evidence").toObject().value("identityConflict").toBool());
}

TEST_F(CleanGate, OppositeVerdictsOnTheSameContentWithdrawTheCurrentOne)
{
    addRecord(41, "41", "infected", 7, 1, "node-a", "fp", 10);
    // Unlike in the test before, both records carry the same digest, so the newer one does not
    // replace the older. Neither verdict stands: the file is refused with 409, not with the 403 of
    // an infected one.
    addRecord(41, "41", "clean", 7, 1, "node-a", "fp", 20);
    const Gate g = gate(41);
    EXPECT_FALSE(g.pass);
    EXPECT_EQ(g.status, 409);
    EXPECT_EQ(g.err, QStringLiteral("virus_scan_error"));
    // The caller's error stays general; the precise reason is found in the evidence.
    EXPECT_EQ(g.evidence.value("reasonCode").toString(), QStringLiteral("virus_scan_terminal_conflict"));
    EXPECT_TRUE(g.evidence.value("evidence").toObject().value("terminalConflict").toBool());
}

TEST_F(CleanGate, SiblingVerdictCountsOnlyUnderTheSameEpochOnThisNode)
{
    // File 42 has a frozen plan whose virus stage applies, under epoch "fp".
    exec(QStringLiteral("INSERT INTO file_security_processing_plan(id, task_pk, file_pk, plan_version, "
                        "configuration_epoch, created_at) VALUES(9, 3, 42, 1, 'fp', 1)"));
    exec(QStringLiteral("INSERT INTO file_security_processing_plan_stage(plan_pk, step_key, ordinal, applicable, "
                        "created_at) VALUES(9, 'virus', 3, 1, 1)"));
    // File 42 has no record of its own, so the gate can pass it just on a record of file 41. The
    // three records differ in node and epoch, and the last one matches the plan of 42 in both.
    addRecord(41, "41", "clean", 7, 1, "node-b");
    EXPECT_EQ(gate(42).err, QStringLiteral("history_unscanned"));  // scanned on another node
    addRecord(41, "41", "clean", 7, 1, "node-a", "other-epoch", 11);
    EXPECT_EQ(gate(42).err, QStringLiteral("history_unscanned"));  // under another epoch
    addRecord(41, "41", "clean", 7, 1, "node-a", "fp", 12);
    const Gate g = gate(42);
    EXPECT_TRUE(g.pass) << g.err.toStdString();
    // The evidence keeps the id of the file that was scanned, which shows that the verdict was
    // borrowed.
    EXPECT_EQ(g.evidence.value("filePk").toInteger(), 41);
}

// A chunk gone before its file was scanned: one record per chunk, which the gate refuses with its
// reason and which does not count as a final verdict.
TEST_F(CleanGate, PreScanUnavailableIsRecordedOncePerChunkAndRefused)
{
    // An unusable client digest must not reach the records. The check on sha256 below also shows
    // that neither the server digest of the file nor the hash of the chunk is stored there as the
    // digest of the scanned content.
    exec(QStringLiteral("UPDATE task_file SET sha256_client='not-a-digest' WHERE id=41"));
    const KivsAntivirusScans av = scansA();
    QString err;
    const QString hash = QString(64, QLatin1Char('c'));
    ASSERT_TRUE(av.recordPreScanContentUnavailable(3, 41, 2, 10, hash, &err)) << err.toStdString();
    // The chunk hash is trimmed and lowercased before it is compared, so this call finds the
    // record of the first one and adds none.
    ASSERT_TRUE(av.recordPreScanContentUnavailable(3, 41, 2, 10, QStringLiteral("  ") + hash.toUpper(), &err));
    EXPECT_EQ(count(), 1);
    // A chunk without a known hash is accepted, and repeating the call does not add a second
    // record for it either.
    ASSERT_TRUE(av.recordPreScanContentUnavailable(3, 41, 3, 10, QString(), &err)) << err.toStdString();
    ASSERT_TRUE(av.recordPreScanContentUnavailable(3, 41, 3, 10, QString(), &err));
    EXPECT_EQ(count(), 2);
    // Two records and a highest attempt number of 2: the repeated calls used up no number.
    EXPECT_EQ(kivstest::scalar(first->db(), QStringLiteral("SELECT MAX(attempt_no) FROM antivirus_scan_record")), 2);
    EXPECT_EQ(kivstest::scalar(first->db(), QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE "
                                                           "sha256 IS NOT NULL AND sha256<>''")),
              0);
    // A negative chunk number and, below, a size of 0 do not describe a chunk, and both are
    // refused with the same error.
    EXPECT_FALSE(av.recordPreScanContentUnavailable(3, 41, -1, 10, QString(), &err));
    EXPECT_EQ(err, QStringLiteral("antivirus_pre_scan_bad_identity"));
    EXPECT_FALSE(av.recordPreScanContentUnavailable(3, 41, 0, 0, QString(), &err));
    EXPECT_EQ(err, QStringLiteral("antivirus_pre_scan_bad_identity"));

    const Gate g = gate(41);
    EXPECT_FALSE(g.pass);
    EXPECT_EQ(g.status, 409);
    EXPECT_EQ(g.err, QStringLiteral("virus_scan_pre_scan_content_unavailable"));
    EXPECT_FALSE(KivsAntivirusService::isTerminalScanResult(g.evidence));
}

TEST_F(CleanGate, StorageGateNeedsAKey)
{
    QString err;
    int status = 0;
    // Without a storage key there is no content to look up, so the error speaks of unavailable
    // content rather than of a missing scan.
    EXPECT_FALSE(gates().requireStorageClean(7, QString(), &err, &status));
    EXPECT_EQ(err, QStringLiteral("file_content_unavailable"));
    EXPECT_EQ(status, 409);
}

// ---- The task file scan ----

class TaskFileScan : public CleanGate {
protected:
    void SetUp() override
    {
        // The tables and the file rows must exist before a plan can be frozen or a scan recorded.
        CleanGate::SetUp();
        // The connections are already open at this point; the settings take effect because gates()
        // and scan() build their objects from cfg when called. cfgB was copied earlier and keeps
        // the old values.
        cfg.antivirus.enabled = true;
        cfg.antivirus.mode = QStringLiteral("localSocket");
        // Nothing listens on this path until a test creates a FakeClamd on it.
        cfg.antivirus.socketPath = dir.file(QStringLiteral("clamd.sock"));
        cfg.antivirus.timeoutMs = 2000;
        // The ten bytes match the size in the file rows. The QFile is closed, and so flushed, when
        // SetUp returns, before a scan opens the path.
        QFile f(dir.file(QStringLiteral("final")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("0123456789");
    }
    // Freezes a plan with a virus stage for the file; virusApplicable is 1 or 0. The plan takes
    // the file's id as its own, so the stage row can refer to it without a lookup, and a second
    // call for the same file would repeat that id.
    void freeze(qint64 filePk, int virusApplicable)
    {
        exec(QStringLiteral("INSERT INTO file_security_processing_plan(id, task_pk, file_pk, plan_version, "
                            "configuration_epoch, created_at) VALUES(?, 3, ?, 1, 'epoch-1', 1)"),
             {filePk, filePk});
        exec(QStringLiteral("INSERT INTO file_security_processing_plan_stage(plan_pk, step_key, ordinal, applicable, "
                            "created_at) VALUES(?, 'virus', 3, ?, 1)"),
             {filePk, virusApplicable});
    }
    // err is the general error and reason the precise cause: a clean answer without versions gives
    // virus_scan_error in the first and clamav_version_evidence_unavailable in the second.
    struct Scan {
        bool ok = false;
        QString err;
        int status = 0;
        QString reason;
    };
    Scan scan(qint64 filePk) const
    {
        Scan r;
        // No test clock is set here, unlike in scansA(), so moving the fixture's now has no effect
        // on these scans. The digest is handed in as given, not computed from the ten bytes.
        r.ok = KivsAntivirusScans(cfg, first->db())
                   .scanTaskFile(3, filePk, dir.file(QStringLiteral("final")), QStringLiteral("task/x/final"), kSha,
                                 &r.err, &r.status, &r.reason);
        return r;
    }
    QString latest(const char *column) const
    {
        QSqlQuery q(first->db());
        // A column name cannot be bound as a value, so it is pasted into the statement; pass
        // literal names of columns. The highest id is the record written last, and no record or a
        // NULL reads as an empty string.
        q.exec(QStringLiteral("SELECT %1 FROM antivirus_scan_record ORDER BY id DESC LIMIT 1").arg(column));
        return q.next() ? q.value(0).toString() : QString();
    }
};

TEST_F(TaskFileScan, AStageFrozenAsNotApplicableIsASkipTheGatePasses)
{
    freeze(41, 0);
    // No scanner is listening in this test, so the success shows that a frozen skip is decided
    // without an answer from one.
    const Scan r = scan(41);
    EXPECT_TRUE(r.ok) << r.err.toStdString();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(latest("status"), QStringLiteral("skipped"));
    EXPECT_EQ(latest("reason_code"), QStringLiteral("virus_scan_skipped_policy"));
    // The record takes over the epoch of the plan, which ties the skip to the policy it was
    // decided under.
    EXPECT_EQ(latest("policy_fingerprint"), QStringLiteral("epoch-1"));
    const Gate g = gate(41);
    EXPECT_TRUE(g.pass) << g.err.toStdString();
}

TEST_F(TaskFileScan, NoFrozenStageIsUnscanned)
{
    // Scanning being enabled in cfg is not enough: without a frozen stage the file is refused. A
    // record is still written, and its admin reason tells this case from a file that was simply
    // not scanned yet.
    const Scan r = scan(41);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.err, QStringLiteral("history_unscanned"));
    EXPECT_EQ(latest("admin_reason_code"), QStringLiteral("missing_frozen_virus_policy"));
}

TEST_F(TaskFileScan, ACleanAnswerWithoutVersionEvidenceIsNoVerdict)
{
    // The stage applies this time, so the scanner is asked, and the fake one must be listening
    // before the scan starts.
    freeze(41, 1);
    kivsavtest::FakeClamd clamd(cfg.antivirus.socketPath);  // answers VERSION with a scan answer
    // Without this check, a socket that failed to open would show up below as a wrong reason.
    ASSERT_TRUE(clamd.listening());
    const Scan r = scan(41);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.err, QStringLiteral("virus_scan_error"));
    EXPECT_EQ(r.reason, QStringLiteral("clamav_version_evidence_unavailable"));
    // The clean answer is stored as an error, so a later look at the record cannot take it for a
    // verdict.
    EXPECT_EQ(latest("status"), QStringLiteral("error"));
    EXPECT_EQ(kivstest::scalar(first->db(), QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE "
                                                           "event_type='virus.scan.failed' AND username='system'")),
              1);
    // The processing step is marked failed with the general error, the same one the caller gets,
    // and not with the precise reason.
    EXPECT_EQ(kivstest::queryValue(first->db(), QStringLiteral("SELECT status || '/' || reason_code FROM "
                                                               "task_security_processing WHERE file_pk=41 AND "
                                                               "step_key='virus'"))
                  .toString(),
              QStringLiteral("failed/virus_scan_error"));
}

} // namespace
