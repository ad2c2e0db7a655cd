// Approval materials: validation of notes and attachments, the storage need and fingerprint, the
// store with its content-ledger rows, reservations and replacement, and the attachment scans
// against the real clamd (clean, EICAR, clamd down, antivirus module off), made before the
// submitting transaction.
#include "kivs_approval_people_fixture.h"
#include "content/kivs_content_reclaim.h"
#include "storage/kivs_storage_capacity.h"
#include "support/kivs_clamd_launcher.h"

#include <QDateTime>
#include <QJsonDocument>

namespace {

using namespace kivsapproval;
using kivsapprovaltest::OrgDb;

// Encodes the raw bytes as Base64. The mimeType key is left out when mime is empty, so a payload
// can show what happens when the type is absent instead of blank.
QJsonObject attachment(const QString &name, const QByteArray &bytes, const QString &mime = QString())
{
    QJsonObject a{{"name", name}, {"contentBase64", QString::fromLatin1(bytes.toBase64())}};
    if (!mime.isEmpty())
        a.insert("mimeType", mime);
    return a;
}

// The copies share one name and one content, so the cases built with it also show that duplicates
// within a payload are accepted.
QJsonArray repeated(int n, const QJsonObject &a)
{
    QJsonArray out;
    for (int i = 0; i < n; ++i)
        out.append(a);
    return out;
}

TEST(ApprovalMaterialPayload, ValidationLimits)
{
    // 2 * 1024 * 1024 = 2,097,152 bytes, the largest single attachment the cases accept.
    const QByteArray twoMiB(2'097'152, 'x');
    struct Case {
        const char *name;
        QJsonObject payload;
        const char *err; // null: valid
        int status;
        int materials;
    };
    // Six attachments are refused for their number although the elements are malformed too, so the
    // count is checked before the elements. Size refusals carry 413, the others 400. Three files
    // of 2 MiB make exactly 6 MiB and pass, while one further byte fails. The overlong text has
    // 2,796,221 characters; 2 MiB encodes to 699,051 groups of four, or 2,796,204, so it is 17
    // above what the largest accepted file needs.
    const Case cases[] = {
        {"only a note", {{"approvalNote", "  please  "}}, nullptr, 200, 1},
        {"snake-case note", {{"approval_note", "n"}}, nullptr, 200, 1},
        {"five attachments", {{"approvalAttachments", repeated(5, attachment("a.txt", "x"))}}, nullptr, 200, 5},
        {"six attachments", {{"approvalAttachments", repeated(6, QJsonObject{{"bad", 1}})}},
         "approval_attachment_count_exceeded", 400, 0},
        {"element not an object", {{"approvalAttachments", QJsonArray{1}}}, "bad_approval_attachment", 400, 0},
        {"no name", {{"approvalAttachments", QJsonArray{attachment(" ", "x")}}}, "bad_approval_attachment", 400, 0},
        {"no content", {{"approvalAttachments", QJsonArray{QJsonObject{{"name", "a.txt"}}}}}, "bad_approval_attachment",
         400, 0},
        {"base64 text too long",
         {{"approvalAttachments", QJsonArray{QJsonObject{{"name", "a.txt"}, {"contentBase64", QString(2'796'221, 'Q')}}}}},
         "approval_attachment_payload_too_large", 413, 0},
        {"content decodes to nothing",
         {{"approvalAttachments", QJsonArray{QJsonObject{{"name", "a.txt"}, {"contentBase64", "===="}}}}},
         "bad_approval_attachment_content", 400, 0},
        {"exactly 2 MiB", {{"approvalAttachments", QJsonArray{attachment("a.txt", twoMiB)}}}, nullptr, 200, 1},
        {"one byte over 2 MiB", {{"approvalAttachments", QJsonArray{attachment("a.txt", twoMiB + "x")}}},
         "approval_attachment_too_large", 413, 0},
        {"three of 2 MiB", {{"approvalAttachments", repeated(3, attachment("a.txt", twoMiB))}}, nullptr, 200, 3},
        {"a fourth byte over 6 MiB",
         {{"approvalAttachments",
           QJsonArray{attachment("a.txt", twoMiB), attachment("b.txt", twoMiB), attachment("c.txt", twoMiB),
                      attachment("d.txt", "x")}}},
         "approval_attachment_payload_too_large", 413, 0},
        {"declared size differs",
         {{"approvalAttachments", QJsonArray{QJsonObject{{"name", "a.txt"}, {"contentBase64", "eHl6"}, {"size", 4}}}}},
         "bad_approval_attachment_content", 400, 0},
        {"declared size 0 and negative ignored",
         {{"approvalAttachments",
           QJsonArray{QJsonObject{{"name", "a.txt"}, {"contentBase64", "eHl6"}, {"size", 0}},
                      QJsonObject{{"name", "b.txt"}, {"contentBase64", "eHl6"}, {"size", -3}}}}},
         nullptr, 200, 2},
        {"not previewable", {{"approvalAttachments", QJsonArray{attachment("a.bin", "x")}}},
         "approval_attachment_not_previewable", 400, 0},
        {"previewable by its MIME type", {{"approvalAttachments", QJsonArray{attachment("a.bin", "x", "image/png")}}},
         nullptr, 200, 1},
        {"attachments under the alias", {{"attachments", QJsonArray{attachment("a.txt", "x")}}}, nullptr, 200, 1},
        {"an array under the own key hides the alias",
         {{"approvalAttachments", QJsonArray{}}, {"attachments", QJsonArray{attachment("a.txt", "x")}}}, nullptr, 200, 0},
    };
    // The outputs are declared inside the loop so that a code or material left by one case cannot
    // satisfy the next. The expectations are not fatal, so one failing case does not hide the
    // rest.
    for (const Case &c : cases) {
        QList<ValidatedApprovalMaterial> materials;
        QString err;
        int status = 200;
        const bool ok = validateApprovalMaterialPayload(c.payload, &materials, &err, &status);
        EXPECT_EQ(ok, c.err == nullptr) << c.name << ": " << err.toStdString();
        // A refusal is judged by its code and status, an accepted payload by the number of
        // materials, where a note counts as one.
        if (c.err) {
            EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
            EXPECT_EQ(status, c.status) << c.name;
        } else {
            EXPECT_EQ(materials.size(), c.materials) << c.name;
        }
    }

    // Checks how accepted input is normalised, with the alternative keys fileName and contentB64.
    // Null err and status pointers are allowed here.
    QList<ValidatedApprovalMaterial> materials;
    ASSERT_TRUE(validateApprovalMaterialPayload(
        {{"approvalNote", " n "},
         {"approvalAttachments",
          QJsonArray{QJsonObject{{"fileName", " a/b\\c.pdf "}, {"contentB64", " DATA:application/pdf;base64,eHl6 "}}}}},
        &materials, nullptr, nullptr));
    ASSERT_EQ(materials.size(), 2);
    EXPECT_EQ(materials.at(0).kind, QStringLiteral("note"));
    EXPECT_EQ(materials.at(0).text, QStringLiteral("n"));
    // Surrounding spaces are trimmed and both kinds of slash become underscores, so " a/b\c.pdf "
    // turns into "a_b_c.pdf" and the stored name holds no path separator.
    EXPECT_EQ(materials.at(1).name, QStringLiteral("a_b_c.pdf"));
    // The type inside the data prefix is not taken over: without a mimeType key the generic type
    // stands, and the material is still accepted.
    EXPECT_EQ(materials.at(1).mimeType, QStringLiteral("application/octet-stream"));
    // The data prefix is recognised in upper case and cut off, leaving "eHl6", which decodes to
    // the three bytes "xyz".
    EXPECT_EQ(materials.at(1).content, QStringLiteral("eHl6"));
    EXPECT_EQ(materials.at(1).size, 3);
}

TEST(ApprovalMaterialPayload, StorageNeedAndFingerprint)
{
    // Here the size comes from the content, three bytes. The next check declares the size as the
    // text "3" without content and arrives at the same need, so a preflight that knows only
    // metadata can reserve the right amount.
    EXPECT_EQ(approvalMaterialStorageBytes({{"approvalAttachments", QJsonArray{attachment("a.txt", "xyz")}}}), 4104);
    EXPECT_EQ(approvalMaterialStorageBytes({{"attachments", QJsonArray{QJsonObject{{"name", "a"}, {"size", "3"}}, 7}}}),
              4104)
        << "the alias, a numeric text size, a non-object skipped";
    // 9.0e18 still fits in a qint64, whose maximum is about 9.22e18. The need worked out from it
    // does not, and the result must stop at the maximum instead of wrapping to a small or negative
    // number that any reservation would cover.
    EXPECT_EQ(approvalMaterialStorageBytes({{"approvalAttachments", QJsonArray{QJsonObject{{"size", 9.0e18}}}}}),
              std::numeric_limits<qint64>::max());
    // A note alone needs no storage, which is why a payload with just a note can be stored without
    // a reservation.
    EXPECT_EQ(approvalMaterialStorageBytes({{"approvalNote", "n"}}), 0);

    const QJsonObject meta{{"approvalAttachments", QJsonArray{QJsonObject{{"name", "a.pdf"}, {"size", 3}}}}};
    const QJsonObject same{
        {"approvalAttachments",
         QJsonArray{QJsonObject{{"name", "a.pdf"}, {"mimeType", "application/octet-stream"}, {"contentBase64", "eHl6"}}}}};
    // One payload declares size 3 and no type, the other has content of three bytes and the
    // generic type spelled out. Both must give the same fingerprint, because a reservation made
    // from metadata is later matched against the payload with the content.
    EXPECT_EQ(approvalAttachmentMetadataFingerprint(meta), approvalAttachmentMetadataFingerprint(same));
    EXPECT_EQ(approvalAttachmentMetadataFingerprint(meta).size(), 64);
    // Changing only the size from 3 to 4 must change the fingerprint, otherwise a reservation
    // could be matched to a different set of attachments.
    EXPECT_NE(approvalAttachmentMetadataFingerprint(meta),
              approvalAttachmentMetadataFingerprint(
                  {{"approvalAttachments", QJsonArray{QJsonObject{{"name", "a.pdf"}, {"size", 4}}}}}));
}

// A tenant with a storage policy and storage admission on, and the real clamd.
class ApprovalMaterials : public OrgDb {
protected:
    // Starts clamd before the database is prepared, so a scanner that does not start ends the
    // set-up at once. The antivirus and storage settings are then put into cfg, from which svc()
    // and reserve() build their services.
    void SetUp() override
    {
        QString err;
        ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
        OrgDb::SetUp();
        cfg.antivirus = clamd.antivirusConfig();
        cfg.storage.admissionEnabled = true;
        cfg.storage.systemRootPath = dir.path();
        // The five days set here are what the expiry checks multiply by 86,400. REPLACE lets the
        // insert succeed even if a conflicting policy row is already present.
        exec(QStringLiteral("INSERT OR REPLACE INTO tenant_storage_policy(corp_id, tenant_id, pending_approval_file_days, "
                            "created_at, updated_at) VALUES('corp-a', ?, 5, 1, 1)"),
             {tenant});
        // The user in whose name the tests submit materials; the scan records name the same user
        // as actor.
        requester = userOf(QStringLiteral("req"));
    }

    // A new service per call picks up changes to cfg made in mid-test, such as switching the
    // antivirus module off.
    KivsApprovalMaterialService svc() const { return KivsApprovalMaterialService(cfg, db()); }

    // A database reservation of `bytes` owned by `owner`.
    QString reserve(const QString &owner, qint64 bytes)
    {
        KivsStoragePeakPlan plan;
        plan.bytesByRole.insert(QStringLiteral("database"), bytes);
        plan.inodesByRole.insert(QStringLiteral("database"), 1);
        KivsStorageCapacity cap(cfg, db());
        const KivsStorageReservation r = cap.reserve(tenant, QStringLiteral("corp-a"),
                                                     QStringLiteral("approval_attachment"), QStringLiteral("task"), owner,
                                                     owner + QString::number(++reservations), plan, 900);
        // Fatal assertions need a void function, so a refused reservation is only reported here
        // and the caller goes on with an empty id.
        EXPECT_FALSE(r.reservationId.isEmpty()) << r.error.code.toStdString();
        return r.reservationId;
    }
    // State and consumed bytes come back as one string, for example "released:4104" for a
    // three-byte attachment stored in full.
    QString reservationState(const QString &id) const
    {
        return kivstest::queryValue(db(), QStringLiteral("SELECT state || ':' || consumed_bytes FROM storage_reservation "
                                                         "WHERE reservation_id=? AND volume_role='database'"),
                                    {id})
            .toString();
    }
    // Both arguments go into the SQL as text, so pass only fixed conditions and ids the test
    // itself obtained. They are substituted in one pass, which leaves a percent sign inside a LIKE
    // pattern alone. The default condition "1" counts the whole table.
    qint64 count(const QString &table, const QString &where = QStringLiteral("1")) const
    {
        return kivstest::scalar(db(), QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(table, where));
    }
    // The scan records of a material: "status/reason" by attempt.
    QStringList scansOf(const QString &materialId) const
    {
        QSqlQuery q(db());
        // In SQLite, joining text with NULL gives NULL, so COALESCE keeps the status visible when
        // there is no reason code. Ordering by id returns the attempts as they were inserted.
        q.prepare(QStringLiteral("SELECT status || '/' || COALESCE(reason_code, '') FROM antivirus_scan_record WHERE "
                                 "target_type='approval_material' AND target_id=? ORDER BY id"));
        q.addBindValue(materialId);
        QStringList out;
        // A failed query gives an empty list, which the exact comparisons in the tests then report
        // as a mismatch.
        if (q.exec())
            while (q.next())
                out << q.value(0).toString();
        return out;
    }
    QJsonObject lastScanDetails() const
    {
        // Takes the newest record by id whichever material it belongs to, so call it right after
        // the scan in question. Text that is not valid JSON comes back as an empty object.
        return QJsonDocument::fromJson(kivstest::queryValue(db(), QStringLiteral("SELECT details_json FROM "
                                                                                 "antivirus_scan_record ORDER BY id DESC "
                                                                                 "LIMIT 1"))
                                           .toString()
                                           .toUtf8())
            .object();
    }

    kivstest::ClamdLauncher clamd;
    AuthUser requester;
    int reservations = 0;
};

TEST_F(ApprovalMaterials, NoteAndCleanAttachmentAreStoredWithTheirLedgerRows)
{
    const QJsonObject payload{{"approvalNote", "see attached"},
                              {"approvalAttachments", QJsonArray{attachment("plan.txt", "clean approval text\n")}}};
    // The reserved amount is computed from the very payload that is stored, and the owner is the
    // target id, one of the two owners the store accepts.
    const QString reservation = reserve(QStringLiteral("T1"), approvalMaterialStorageBytes(payload));
    QString err;
    int status = 0;
    // Taken before the store, so the expiry can be bounded from below without knowing the exact
    // second it was computed in.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // With no batch passed, the store prepares and scans the attachment itself. The empty request
    // id means the materials belong to the target before any request exists.
    ASSERT_TRUE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T1"}, QString(), payload,
                                                      reservation, &err, &status))
        << err.toStdString();
    EXPECT_EQ(status, 200);

    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT material_kind, text_value, name, size, original_size, sha256, "
                                      "material_expires_at, content_object_id, request_id, material_id, content_b64 "
                                      "FROM approval_material ORDER BY id")));
    // Rows come in insertion order, the note before the attachment. The note has neither expiry
    // nor content object, because only attachments take part in the content ledger.
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("note"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("see attached"));
    EXPECT_TRUE(q.value(6).isNull());
    EXPECT_TRUE(q.value(7).isNull());
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("attachment"));
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("plan.txt"));
    // "clean approval text" is 19 characters and the newline makes 20; the same figure must appear
    // as logical_size in the ledger.
    EXPECT_EQ(q.value(3).toLongLong(), 20);
    EXPECT_EQ(q.value(4).toLongLong(), 20);
    EXPECT_EQ(q.value(5).toString().size(), 64);
    // Five days are 432,000 seconds. The 60 seconds of slack allow for the time the scan and the
    // store take.
    EXPECT_GE(q.value(6).toLongLong(), before + 5 * 86400);
    EXPECT_LE(q.value(6).toLongLong(), before + 5 * 86400 + 60);
    // The empty request id is stored as NULL, not as empty text.
    EXPECT_TRUE(q.value(8).isNull());
    // This id ties the rows together: it is part of the ledger's object_id, the key of the
    // reference, the target of the scan record and the file id of the audit event.
    const QString material = q.value(9).toString();
    EXPECT_EQ(material.size(), 26);
    // The content sits in the material row itself, which is why the ledger places the artifact on
    // the "database" volume.
    EXPECT_EQ(QByteArray::fromBase64(q.value(10).toString().toLatin1()), QByteArrayLiteral("clean approval text\n"));
    const qint64 object = q.value(7).toLongLong();

    // The ledger has three linked rows: the object with its size and origin, the artifact saying
    // where the bytes are, and the reference saying who still needs them. If one were missing, the
    // sweep could not tell when the content may be cleared.
    EXPECT_EQ(count("content_object", QStringLiteral("id=%1 AND object_id='approval-object:%2' AND origin_kind="
                                                     "'approval_material' AND logical_size=20 AND node_id='node-a'")
                                          .arg(object)
                                          .arg(material)),
              1);
    // The artifact is expected as verified from the start; the sweep is what later moves it to
    // reclaimable.
    EXPECT_EQ(count("content_artifact", QStringLiteral("content_object_id=%1 AND artifact_type='approval_attachment' AND "
                                                       "volume_role='database' AND external_path LIKE "
                                                       "'sqlite:approval_material:%' AND state='verified'")
                                            .arg(object)),
              1);
    // The reference carries an expiry and a legalHold of false, the two things that decide whether
    // it may lapse.
    EXPECT_EQ(count("content_reference", QStringLiteral("content_object_id=%1 AND reference_type='approval' AND "
                                                        "reference_key='%2' AND policy_snapshot_json="
                                                        "'{\"legalHold\":false}' AND expires_at IS NOT NULL")
                                             .arg(object)
                                             .arg(material)),
              1);

    EXPECT_EQ(scansOf(material), QStringList{"clean/virus_scan_clean"});
    // The details name the approval type and target, so the verdict can be traced to its
    // submission even if no material row is ever stored.
    const QJsonObject details = lastScanDetails();
    EXPECT_EQ(details.value("approvalType").toString(), QStringLiteral("task.send"));
    EXPECT_EQ(details.value("targetId").toString(), QStringLiteral("T1"));
    EXPECT_EQ(count("audit_event", QStringLiteral("event_type='virus.scan.clean' AND file_id='%1'").arg(material)), 1);
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT actor_type || ':' || actor_id FROM antivirus_scan_record").toString(),
              QStringLiteral("user:%1").arg(id("req")));

    // The whole reserved amount is booked as consumed and the reservation is then released, so it
    // no longer holds capacity for this payload.
    EXPECT_EQ(reservationState(reservation), QStringLiteral("released:%1").arg(approvalMaterialStorageBytes(payload)));
    KivsAntivirusService av(cfg, db());
    // The later check for a clean material is satisfied by the record the store left.
    EXPECT_TRUE(av.requireApprovalMaterialClean(tenant, material, &err, &status)) << err.toStdString();
}

// An attachment's reference carries the material's own expiry, so both lapse together: the sweep
// ends the reference as the material's expiry and frees the attachment for clearing, unless it is
// held.
TEST_F(ApprovalMaterials, ALapsedAttachmentIsFreedForClearingUnlessHeld)
{
    // One file for each path: one that lapses now, one under legal hold, and one whose reference
    // was ended earlier.
    const QJsonObject payload{{"approvalAttachments",
                               QJsonArray{attachment("lapsed.txt", "lapsed text"), attachment("held.txt", "held text"),
                                          attachment("ended-before.txt", "ended text")}}};
    QString err;
    int status = 0;
    ASSERT_TRUE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T9"}, QString(), payload,
                                                      reserve(QStringLiteral("T9"), approvalMaterialStorageBytes(payload)),
                                                      &err, &status))
        << err.toStdString();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // One second in the past, so at `now` the material has already expired.
    exec(QStringLiteral("UPDATE approval_material SET material_expires_at=? WHERE name='lapsed.txt'"), {now - 1});
    exec(QStringLiteral("UPDATE approval_material SET legal_hold=1, material_expires_at=NULL WHERE name='held.txt'"));
    // Copies the expiry of the materials to their references. It has to follow the two updates
    // above, and it runs before the third file is changed, so the reference of ended-before.txt
    // keeps a date about five days ahead.
    exec(QStringLiteral("UPDATE content_reference SET expires_at=(SELECT m.material_expires_at FROM approval_material m "
                        "WHERE m.material_id=content_reference.reference_key) WHERE reference_type='approval'"));
    // One whose reference an earlier version of the sweep already ended under the general reason.
    exec(QStringLiteral("UPDATE approval_material SET material_expires_at=? WHERE name='ended-before.txt'"), {now - 100});
    // This reference is inactive while its expires_at still lies in the future, so the sweep has
    // to free the artifact without relying on that date.
    exec(QStringLiteral("UPDATE content_reference SET active=0, revoked_at=?, revoke_reason='retention_expired' WHERE "
                        "reference_key=(SELECT material_id FROM approval_material WHERE name='ended-before.txt')"),
         {now - 50});
    // Receives the same `now` the expiries were set from, so the outcome does not depend on how
    // long the set-up took.
    ASSERT_TRUE(KivsContentReclaim(cfg, db()).expireLapsedOwnership(now, &err)) << err.toStdString();

    // The file name is bound to the single placeholder of either query below, so the expectations
    // can speak of files instead of generated ids.
    const auto of = [&](const char *name, const char *sql) {
        return kivstest::queryValue(db(), QString::fromLatin1(sql), {QString::fromLatin1(name)}).toString();
    };
    // A reference that was not ended has no revoke reason; COALESCE shows it as "active".
    const char *reason = "SELECT COALESCE(r.revoke_reason, 'active') FROM content_reference r JOIN approval_material m "
                         "ON m.material_id=r.reference_key WHERE r.reference_type='approval' AND m.name=?";
    const char *artifact = "SELECT a.state FROM content_artifact a JOIN approval_material m ON "
                           "m.content_object_id=a.content_object_id WHERE a.artifact_type='approval_attachment' AND "
                           "m.name=?";
    // The reason names the material's expiry and not the general retention, and the artifact
    // follows to reclaimable.
    EXPECT_EQ(of("lapsed.txt", reason), QStringLiteral("approval_material_expired"));
    EXPECT_EQ(of("lapsed.txt", artifact), QStringLiteral("reclaimable"));
    // The hold keeps the reference active and the artifact verified, so the sweep must not free
    // this content.
    EXPECT_EQ(of("held.txt", reason), QStringLiteral("active"));
    EXPECT_EQ(of("held.txt", artifact), QStringLiteral("verified"));
    EXPECT_EQ(of("ended-before.txt", artifact), QStringLiteral("reclaimable"));
}

// The target together with the request id decides which materials a new store replaces. The
// refusals afterwards show how a reservation is matched to its owner and to the needed size.
TEST_F(ApprovalMaterials, StoringAgainReplacesAndReservationsAreChecked)
{
    const QJsonObject first{{"approvalAttachments", QJsonArray{attachment("a.txt", "first")}}};
    const QJsonObject second{{"approvalNote", "again"},
                             {"approvalAttachments", QJsonArray{attachment("b.txt", "second")}}};
    QString err;
    int status = 0;
    ASSERT_TRUE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T2"}, QString(), first,
                                                      reserve("T2", approvalMaterialStorageBytes(first)), &err, &status))
        << err.toStdString();
    // Owned by the attachment metadata fingerprint, as a preflight makes it.
    ASSERT_TRUE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T2"}, QString(), second,
        reserve(approvalAttachmentMetadataFingerprint(second), approvalMaterialStorageBytes(second)), &err, &status))
        << err.toStdString();
    // The two rows are the note and b.txt. Had the first set stayed, there would be three.
    EXPECT_EQ(count("approval_material"), 2);
    EXPECT_EQ(count("approval_material", "name='a.txt'"), 0);
    EXPECT_EQ(count("content_object"), 1) << "the first set's content object went with it";

    // Another request id of the same target keeps its own materials.
    ASSERT_TRUE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T2"}, "R1", {{"approvalNote", "r"}},
                                                      QString(), &err, &status));
    // Two rows under the empty request id plus the note under "R1" make three. That note needs no
    // storage, so the empty reservation id is accepted.
    EXPECT_EQ(count("approval_material"), 3);

    struct Refusal {
        const char *name;
        QString reservation;
        const char *err;
    };
    // The reservations are made while the table is filled. The one for T9 is ample at 100,000
    // bytes, so only its owner can be the reason for refusal; the last has a matching owner but
    // just 10 bytes.
    const Refusal refusals[] = {
        {"no reservation", QString(), "storage_reservation_not_found"},
        {"owned by another target", reserve("T9", 100000), "storage_reservation_owner_mismatch"},
        // The answer is the second check's, the one by the attachment fingerprint.
        {"too small", reserve(approvalAttachmentMetadataFingerprint(first), 10), "storage_reservation_insufficient"},
    };
    for (const Refusal &r : refusals) {
        EXPECT_FALSE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T2"}, QString(), first,
                                                           r.reservation, &err, &status))
            << r.name;
        EXPECT_EQ(err, QLatin1String(r.err)) << r.name;
        // 507 is the HTTP status for insufficient storage, used here for a missing, foreign or
        // undersized reservation alike.
        EXPECT_EQ(status, 507) << r.name;
    }
    // The target id and the reservation are both empty, and the error is about the target, so the
    // target is checked first.
    EXPECT_FALSE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", ""}, QString(), first, QString(),
                                                       &err, &status));
    EXPECT_EQ(err, QStringLiteral("bad_approval_material_target"));
}

// Counting and storing must read the attachments from the same key. If only the counting knew the
// alias, space would be reserved and used up for files that were not kept.
TEST_F(ApprovalMaterials, AttachmentsUnderTheAliasAreStoredAsCounted)
{
    const QJsonObject payload{{"attachments", QJsonArray{attachment("alias.txt", "under the alias")}}};
    const qint64 needed = approvalMaterialStorageBytes(payload);
    // Fatal, because a need of 0 would make the reservation below meaningless.
    ASSERT_GT(needed, 0);
    const QString reservation = reserve("T3", needed);
    QString err;
    int status = 0;
    ASSERT_TRUE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T3"}, QString(), payload,
                                                      reservation, &err, &status))
        << err.toStdString();
    EXPECT_EQ(count("approval_material", "material_kind='attachment' AND name='alias.txt'"), 1);
    // The consumed figure equals the computed need, so the store arrived at the same amount from
    // the alias.
    EXPECT_EQ(reservationState(reservation), QStringLiteral("released:%1").arg(needed));
}

TEST_F(ApprovalMaterials, RetentionDaysComeFromTheTenantPolicy)
{
    QString err;
    int status = 0;
    exec(QStringLiteral("DELETE FROM tenant_storage_policy"));
    // Even an empty payload is refused, so the policy is looked up before it matters whether there
    // is anything to keep. A missing policy gives an error instead of a default number of days.
    EXPECT_FALSE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T4"}, QString(), {}, QString(),
                                                       &err, &status));
    EXPECT_EQ(err, QStringLiteral("storage_policy_missing"));
    EXPECT_EQ(status, 500);

    // Values outside 1..30 written around the column check are clamped.
    exec(QStringLiteral("PRAGMA ignore_check_constraints=ON"));
    // 0 days is raised to 1, an expiry 86,400 seconds ahead; 45 days is cut to 30, or 2,592,000
    // seconds.
    for (const auto &[days, expected] : {std::pair{0, 1}, std::pair{45, 30}}) {
        // Removes the policy of the previous round so that only the value under test applies.
        exec(QStringLiteral("DELETE FROM tenant_storage_policy"));
        exec(QStringLiteral("INSERT INTO tenant_storage_policy(corp_id, tenant_id, pending_approval_file_days, "
                            "created_at, updated_at) VALUES('corp-a', ?, ?, 1, 1)"),
             {tenant, days});
        const QJsonObject payload{{"approvalAttachments", QJsonArray{attachment("d.txt", "days")}}};
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        // Both rounds use target T4, so the second store replaces the first attachment and the
        // expiry query below finds a single row.
        ASSERT_TRUE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T4"}, QString(), payload,
                                                          reserve("T4", approvalMaterialStorageBytes(payload)), &err,
                                                          &status))
            << err.toStdString();
        const qint64 expires = kivstest::scalar(db(), "SELECT material_expires_at FROM approval_material");
        EXPECT_GE(expires, before + expected * 86400) << days;
        EXPECT_LE(expires, before + expected * 86400 + 60) << days;
    }
}

// Uses prepareApprovalMaterials alone, so the refusal comes before anything is stored and no
// reservation is needed.
TEST_F(ApprovalMaterials, InfectedAttachmentIsRefusedAndItsVerdictKept)
{
    // The harmless file comes first, so one infected attachment must refuse the submission
    // whatever its neighbours' verdicts are.
    const QJsonObject payload{{"approvalAttachments", QJsonArray{attachment("clean.txt", "fine"),
                                                                 attachment("eicar.txt", kivstest::eicarTestBytes())}}};
    ApprovalMaterialBatch batch;
    QString err;
    int status = 0;
    EXPECT_FALSE(svc().prepareApprovalMaterials(requester, "task.send", "task", "T5", payload, &batch, &err, &status));
    EXPECT_EQ(err, QStringLiteral("virus_scan_blocked"));
    EXPECT_EQ(status, 403);
    // The batch is filled although the call failed. The fatal check on its size protects the
    // access to index 1 that follows.
    ASSERT_EQ(batch.scans.size(), 2);
    EXPECT_EQ(batch.scans.at(1).scanResult.status, QStringLiteral("infected"));
    // The verdict is on record under the material id even though no material row with that id
    // exists.
    EXPECT_EQ(scansOf(batch.scans.at(1).materialId), QStringList{"infected/virus_signature_detected"});
    EXPECT_EQ(count("audit_event", "event_type='virus.scan.blocked' AND severity='error'"), 1);
    EXPECT_EQ(count("approval_material"), 0);
}

TEST_F(ApprovalMaterials, AttachmentsThatCannotBeScannedAreNotStored)
{
    const QJsonObject payload{{"approvalAttachments", QJsonArray{attachment("a.txt", "unscanned")}}};
    QString err;
    int status = 0;

    // The antivirus module is off for the tenant: refused like a task file, with a record saying why.
    cfg.antivirus.enabled = false;
    // The reservation is made as large as needed, so the refusal can only come from the missing
    // scan.
    EXPECT_FALSE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T6"}, QString(), payload,
                                                       reserve("T6", approvalMaterialStorageBytes(payload)), &err,
                                                       &status));
    EXPECT_EQ(err, QStringLiteral("virus_scan_error"));
    // 409 and not 403: the content was not found to be infected, there is just no verdict on it.
    EXPECT_EQ(status, 409);
    EXPECT_EQ(count("antivirus_scan_record", "status='error'"), 1);
    // The default is true, so a record without the "executed" key fails the test; only an explicit
    // false passes.
    EXPECT_FALSE(lastScanDetails().value("executed").toBool(true));
    EXPECT_EQ(count("approval_material"), 0);

    // clamd is down.
    cfg.antivirus = clamd.antivirusConfig();
    // The settings are restored to enabled first, so the service really tries to reach the stopped
    // clamd and does not take the path for a disabled module again.
    clamd.stop();
    EXPECT_FALSE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T6"}, QString(), payload,
                                                       reserve("T6", approvalMaterialStorageBytes(payload)), &err,
                                                       &status));
    // An unreachable scanner has its own code and record status, apart from the disabled module
    // above, though the HTTP status is the same. The audit event is a warning, while a detected
    // infection is an error.
    EXPECT_EQ(err, QStringLiteral("virus_scan_service_unavailable"));
    EXPECT_EQ(status, 409);
    EXPECT_EQ(count("antivirus_scan_record", "status='unavailable'"), 1);
    EXPECT_EQ(count("audit_event", "event_type='virus.scan.failed' AND severity='warning'"), 1);
    EXPECT_EQ(count("approval_material"), 0);
}

TEST_F(ApprovalMaterials, ScannedBeforeTheTransactionAndCarriedIntoIt)
{
    const QJsonObject payload{{"approvalAttachments", QJsonArray{attachment("pre.txt", "scanned first")}}};
    ApprovalMaterialBatch batch;
    QString err;
    int status = 0;
    // Called outside a transaction, so the scan record is committed by the time this returns.
    ASSERT_TRUE(svc().prepareApprovalMaterials(requester, "task.send", "task", "T7", payload, &batch, &err, &status))
        << err.toStdString();
    // The id is assigned during preparation, before there is a row, so the scan record and the
    // later material can share it.
    const QString material = batch.materials.at(0).materialId;

    // Inside the write transaction no scan runs: clamd may be gone by then.
    clamd.stop();
    // Made before BEGIN IMMEDIATE, so the rollback below undoes its consumption but not the
    // reservation itself.
    const QString reservation = reserve("T7", approvalMaterialStorageBytes(payload));
    exec(QStringLiteral("BEGIN IMMEDIATE"));
    QList<KivsAntivirusDeferredScan> deferred;
    // The batch carries materials and verdicts in, so the store can succeed with clamd stopped.
    // The deferred list collects scans whose records a rollback would lose.
    ASSERT_TRUE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T7"}, QString(), payload,
                                                      reservation, &err, &status, &deferred, &batch))
        << err.toStdString();
    EXPECT_TRUE(deferred.isEmpty()) << "the records were committed before the transaction";
    // Stands for a submission that fails later on. The stored material and the use of the
    // reservation are undone together.
    exec(QStringLiteral("ROLLBACK"));
    EXPECT_EQ(scansOf(material), QStringList{"clean/virus_scan_clean"}) << "the verdict outlives the rollback";

    exec(QStringLiteral("BEGIN IMMEDIATE"));
    // The same batch and reservation work a second time because the rollback restored the state
    // before the first attempt. A null deferred list is allowed.
    ASSERT_TRUE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T7"}, QString(), payload,
                                                      reservation, &err, &status, nullptr, &batch));
    exec(QStringLiteral("COMMIT"));
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT material_id FROM approval_material").toString(), material)
        << "stored under the id it was scanned under";

    // A batch is for its own target and payload.
    const QJsonObject other{{"approvalAttachments", QJsonArray{attachment("pre.txt", "something else")}}};
    // Only the content differs from the prepared payload, the name is the same. Accepting it would
    // store bytes under a verdict given for other bytes.
    EXPECT_FALSE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T7"}, QString(), other,
                                                       reserve("T7", approvalMaterialStorageBytes(other)), &err,
                                                       &status, nullptr, &batch));
    EXPECT_EQ(err, QStringLiteral("bad_approval_attachment_content"));
    // The payload matches but the target is T8. The reservation was already used by the committed
    // store, yet the error is about the target, so that comparison comes first.
    EXPECT_FALSE(svc().storeApprovalMaterialsForTarget(requester, {"task.send", "task", "T8"}, QString(), payload,
                                                       reservation, &err, &status, nullptr, &batch));
    EXPECT_EQ(err, QStringLiteral("bad_approval_material_target"));
}

TEST_F(ApprovalMaterials, VerdictsOfARolledBackTransactionAreRecordedAgain)
{
    // Scanned inside a transaction (the store prepares itself when given no batch): the rollback
    // takes the record with it, the kept result is written again afterwards.
    const QJsonObject payload{{"approvalAttachments", QJsonArray{attachment("eicar.txt", kivstest::eicarTestBytes())}}};
    QList<KivsAntivirusDeferredScan> deferred;
    QString err;
    int status = 0;
    exec(QStringLiteral("BEGIN IMMEDIATE"));
    // The reservation id is empty and the status is still 403, so the infected verdict is reached
    // before the reservation is looked at.
    EXPECT_FALSE(svc().storeApprovalMaterialsForTarget(requester, {"group.create", "group", "G1"}, QString(), payload,
                                                       QString(), &err, &status, &deferred));
    exec(QStringLiteral("ROLLBACK"));
    EXPECT_EQ(status, 403);
    // The list lives in memory and survives the rollback, while the table is empty again.
    ASSERT_EQ(deferred.size(), 1);
    EXPECT_EQ(count("antivirus_scan_record"), 0);

    // Must run after the rollback, so that the new record is not undone with the failed
    // transaction. It takes the approval type and target again for the details.
    ASSERT_TRUE(svc().persistDeferredAntivirusScans(requester, "group.create", "group", "G1", deferred, &err, &status))
        << err.toStdString();
    // The record is written under the original material id, so a lookup by that id finds the
    // verdict as if there had been no rollback.
    EXPECT_EQ(scansOf(deferred.at(0).materialId), QStringList{"infected/virus_signature_detected"});
    const QJsonObject details = lastScanDetails();
    // The details mark the record as written afterwards and carry the type and target under
    // separate "deferred" keys. No scanId is given, as the record made inside the transaction is
    // gone.
    EXPECT_TRUE(details.value("deferredAfterOuterRollback").toBool());
    EXPECT_EQ(details.value("deferredApprovalType").toString(), QStringLiteral("group.create"));
    EXPECT_EQ(details.value("deferredTargetId").toString(), QStringLiteral("G1"));
    EXPECT_FALSE(details.contains("scanId"));

    // Without a status there is no verdict to record, so the call must fail with 500 instead of
    // writing an empty one.
    deferred.first().scanResult.status.clear();
    EXPECT_FALSE(svc().persistDeferredAntivirusScans(requester, "group.create", "group", "G1", deferred, &err, &status));
    EXPECT_EQ(err, QStringLiteral("antivirus_deferred_scan_missing_result"));
    EXPECT_EQ(status, 500);
}

} // namespace
