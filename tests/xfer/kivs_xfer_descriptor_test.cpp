// The transfer descriptor between two nodes' databases: the source describes a released task
// (members, types, the sender's and recipients' snapshots, files with and without a crypto
// envelope, policies), refuses a file that is not clean or has no digest, and the destination
// builds its mirror from exactly that object, importing the crypto envelope.
#include "xfer/kivs_xfer.h"

#include "filepolicy/kivs_extract_code.h"

#include "task/kivs_download_fixture.h"
#include "task/kivs_task_fixture.h"

#include <QJsonArray>

namespace {

using namespace kivsdownloadtest;

// Takes one task through both halves of a transfer: node-b's database is described by
// xferPayloadForTask, and the resulting object goes unchanged into xferReq on a second database
// that plays node-a. SetUp gives the source one plain and one encrypted file, and tests that need
// a policy insert it before describing. Checks on the source side compare the object's fields,
// those on the destination side read the mirrored rows. The two nodes have separate directories,
// peppers and tenant numbers, so a value copied where it should be made anew shows up as a
// difference.
class XferDescriptor : public kivstasktest::TaskDb {
protected:
    void SetUp() override
    {
        TaskDb::SetUp();
        // Here this node is the source, node-b, and node-a receives. The node id and the crypto
        // setup have to be in `cfg` before the files are stored below.
        cfg.nodeId = QStringLiteral("node-b");
        useLocalCrypto(cfg, dir.path());
        // `srcUsername` is present but empty in the payload although `src_user` is alice; the
        // descriptor test expects the empty text to be sent, not alice.
        taskPk = addTask({{"task_id", "01JABCDEFGHJKMNPQRSTVWXYZ0"},
                          {"stage", "X"},
                          {"status", "W"},
                          {"dst_node", "node-a"},
                          {"display_no", "000042"},
                          {"src_user", "alice"},
                          {"dst_user", "bob"},
                          {"subject", "quarterly"},
                          {"approval_payload_json", R"({"srcDisplayText":"Alice A.","srcUsername":"","srcTitle":"Lead"})"}});
        // The empty display text and the spaces around the department are deliberate input: the
        // descriptor is expected to show "bob" and the trimmed "Sales".
        insert("task_recipient", {{"task_pk", taskPk}, {"corp_id", "corp-a"}, {"tenant_id", tenant},
                                  {"task_id", "01JABCDEFGHJKMNPQRSTVWXYZ0"}, {"username", "bob"}, {"dst_node", "node-a"},
                                  {"display_text", ""}, {"department_snapshot", " Sales "},
                                  {"organization_info_source", "not_retained"}, {"ordinal", 0}, {"created_at", now()}});
        // The chunk count has to fit the 10 bytes stored below: 4 + 4 + 2 makes 3 chunks. The
        // second file's 100 bytes fit in one chunk of 4096.
        plainPk = addFile(taskPk, {{"chunk_size", 4}, {"chunk_cnt", 3}});
        cipherPk = addFile(taskPk, {{"chunk_size", 4096}, {"chunk_cnt", 1}});
        // The last argument decides whether the file gets a crypto envelope: false for this one,
        // true for the next.
        storeTaskFile(cfg, db(), taskPk, plainPk, patternBytes(10, 1), false);
        storeTaskFile(cfg, db(), taskPk, cipherPk, patternBytes(100, 2), true);
    }

    QJsonObject describe(QString *err) const
    {
        // Tests call this repeatedly with one `err`, so the text of a refusal must not outlive its
        // call.
        err->clear();
        return svc().xferPayloadForTask(taskPk, err);
    }

    // The plain file is added first, and the tests rely on that order: `fileList[0]` is the plain
    // file and `fileList[1]` the encrypted one.
    qint64 taskPk = 0, plainPk = 0, cipherPk = 0;
};

// The destination node: its own database, tenant 9 of the same corp, bob, and a server key of its
// own.
struct Destination {
    // Members are destroyed in reverse order, so the database closes before the directory that
    // holds it is removed. Keep `dir` declared first.
    kivstest::TempDir dir;
    KivsConfig cfg = kivstest::configIn(dir);
    std::unique_ptr<KivsDb> db;

    // Must succeed before `db` is used, as the pointer is null until then; callers assert on the
    // result.
    bool open(QString *err)
    {
        cfg.nodeId = QStringLiteral("node-a");
        cfg.tenant.mode = KivsTenantMode::Single;
        cfg.tenant.corpId = QStringLiteral("corp-a");
        cfg.storage.admissionEnabled = true;
        cfg.storage.systemRootPath = dir.path();
        // Differs from the source's pepper so that a code hash made here can be told from one
        // copied over.
        cfg.auth.sessionPepper = QByteArrayLiteral("the destination's own pepper");
        useLocalCrypto(cfg, dir.path());
        db = kivstest::freshDb(cfg, err);
        if (!db)
            return false;
        // The corp is the source's, but its tenant number here is 9, so mirrored rows must be
        // filed under the destination's own number. The second insert runs only if the first
        // succeeded.
        return kivstest::exec(db->db(), "INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                        "VALUES(9, 'corp-a', 'A', 0, 1, 1)")
            && kivstest::exec(db->db(), "INSERT INTO app_user(corp_id, tenant_id, username, role, status, "
                                        "created_at, updated_at) VALUES('corp-a', 9, 'bob', 'user', 0, 1, 1)");
    }
};

} // namespace

TEST_F(XferDescriptor, DescribesTheTaskWithItsSnapshotsFilesAndPolicies)
{
    // A NULL `file_id` is expected to be sent as an empty `fileId`. The hash is given with its
    // length because it starts with a zero byte, which would otherwise end the text; its two bytes
    // come out as "00ff".
    insert("file_outbound_policy", {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"policy_id", "P1"},
                                    {"task_id", "01JABCDEFGHJKMNPQRSTVWXYZ0"}, {"file_id", QVariant()},
                                    {"permission_mode", "download"}, {"extract_code_hash", QByteArray("\x00\xff", 2)},
                                    {"valid_from", 0}, {"approval_status", "approved"}, {"created_at", now()},
                                    {"updated_at", now()}});
    QString err;
    const QJsonObject d = describe(&err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(d.value("capabilities"), QJsonArray{"storage_admission_v1"});
    EXPECT_EQ(d.value("srcNode").toString(), "node-b");
    EXPECT_EQ(d.value("srcAddress").toString(), "alice@node-b");
    EXPECT_EQ(d.value("srcDisplayText").toString(), "Alice A.");
    // Compared as a QJsonValue because toString() also gives "" for a missing key; this way the
    // key must be present and hold an empty text.
    EXPECT_EQ(d.value("srcUsername"), QJsonValue(""));
    EXPECT_EQ(d.value("srcName"), QJsonValue(""));
    EXPECT_EQ(d.value("srcTitle").toString(), "Lead");
    EXPECT_EQ(d.value("dstType").toString(), "user");
    EXPECT_EQ(d.value("dstAddress").toString(), "bob@node-a");
    EXPECT_EQ(d.value("receiverParty").toString(), "node-a");
    // A "not_retained" row with a department snapshot is sent as a snapshot; an empty display
    // text shows the user name.
    const QJsonArray expectedRecipients{QJsonObject{{"username", "bob"}, {"dstUser", "bob"}, {"dstNode", "node-a"},
                                     {"dstType", "user"}, {"dstAddress", "bob@node-a"}, {"displayText", "bob"},
                                     {"department", "Sales"}, {"title", ""},
                                     {"organizationInfo", QJsonObject{{"department", "Sales"}, {"title", ""},
                                                                      {"source", "snapshot"}, {"status", "available"}}},
                                     {"ordinal", 0}}};
    EXPECT_EQ(d.value("recipients"), expectedRecipients);
    EXPECT_EQ(d.value("dstDisplayText").toString(), "bob");
    const QJsonArray files = d.value("fileList").toArray();
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].toObject().value("size"), QJsonValue(10));
    EXPECT_EQ(files[0].toObject().value("chunkCnt"), QJsonValue(3));
    // contains() is used because a key holding null would also be wrong: a plain file must carry
    // neither key.
    EXPECT_FALSE(files[0].toObject().contains("cryptoEnvelope"));
    EXPECT_FALSE(files[0].toObject().contains("cryptoEnvelopeVersion"));
    EXPECT_EQ(files[1].toObject().value("cryptoEnvelopeVersion"), QJsonValue(1));
    const QJsonObject envelope = files[1].toObject().value("cryptoEnvelope").toObject();
    EXPECT_EQ(envelope.value("provider").toString(), "rado");
    EXPECT_FALSE(envelope.value("cipherRelPath").toString().isEmpty());
    // Fields the insert left out still appear, such as a count limit of 0 and a recipient scope of
    // "{}". `validFrom` travels as text while the limit is a number, and the comparison is strict
    // about that.
    const QJsonArray expectedPolicies{QJsonObject{{"fileId", ""}, {"permissionMode", "download"},
                                                  {"extractCodeHashHex", "00ff"}, {"extractCountLimit", 0},
                                                  {"validFrom", "0"}, {"recipientScope", "{}"},
                                                  {"encryptionRequired", false}, {"approvalStatus", "approved"}}};
    EXPECT_EQ(d.value("fileOutboundPolicies"), expectedPolicies);
}

// The steps build on one another: the digest blanked in one is filled in again by the next, so the
// last refusal can only come from the deleted scan record.
TEST_F(XferDescriptor, RefusesUncleanOrUndigestedFilesAndUnknownTasks)
{
    QString err;
    EXPECT_FALSE(describe(&err).contains("fileOutboundPolicies")) << "absent, not an empty array";
    // An id without a row gives the query error with nothing after its colon.
    EXPECT_TRUE(svc().xferPayloadForTask(taskPk + 100, &err).isEmpty());
    EXPECT_EQ(err, "xfer_payload_task_query_failed:");

    // One column is emptied and the other set to NULL, so both ways of having no digest are
    // covered at once.
    kivstest::exec(db(), "UPDATE task_file SET sha256_server='', sha256_client=NULL WHERE id=?", {plainPk});
    EXPECT_TRUE(describe(&err).isEmpty());
    EXPECT_EQ(err, "xfer_payload_file_sha256_missing");

    // The server digest is still empty, so the descriptor has to fall back to the client's.
    kivstest::exec(db(), "UPDATE task_file SET sha256_client=upper(?) WHERE id=?", {QString(64, 'a'), plainPk});
    EXPECT_EQ(describe(&err).value("fileList").toArray()[0].toObject().value("sha256").toString(), QString(64, 'A'))
        << "an upper-case digest passes unchanged";

    kivstest::exec(db(), "DELETE FROM antivirus_scan_record WHERE file_pk=?", {cipherPk});
    EXPECT_TRUE(describe(&err).isEmpty());
    EXPECT_FALSE(err.isEmpty());
}

TEST_F(XferDescriptor, TheDestinationBuildsItsMirrorFromTheDescriptor)
{
    QString err;
    const QJsonObject d = describe(&err);
    ASSERT_EQ(err, "");

    Destination dest;
    ASSERT_TRUE(dest.open(&err)) << err.toStdString();
    int status = 0;
    // The first argument is the peer that sends the request, so it must name the source node and
    // not the destination.
    const QJsonObject reply = KivsXferService(dest.cfg, dest.db->db()).xferReq("node-b", d, &err, &status);
    ASSERT_EQ(err, "");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply.value("displayNo").toString(), "000042");

    const QSqlDatabase m = dest.db->db();
    EXPECT_EQ(kivstest::scalar(m, "SELECT COUNT(*) FROM task_file f JOIN task t ON t.id=f.task_pk "
                                  "WHERE t.tenant_id=9 AND t.src_node='node-b'"),
              2);
    // The local-only envelope is kept as it was made, its cipher path this node's own; its status
    // says the receiver has no wrap of its own yet.
    const QString segment = tenantStorageSegment(9);
    // The file id in the expected path is read from the source's database: the mirror keeps the
    // source's ids, while the tenant segment is the destination's.
    EXPECT_EQ(kivstest::queryValue(m, "SELECT provider||'|'||provider_status||'|'||fallback_reason||'|'||cipher_rel_path "
                                      "FROM task_file_crypto")
                  .toString(),
              QStringLiteral("rado|local|receiver_fallback_envelope_pending|task/node-b/%1/01JABCDEFGHJKMNPQRSTVWXYZ0/%2/"
                             "cipher/final.rado")
                  .arg(segment,
                       kivstest::queryValue(db(), "SELECT file_id FROM task_file WHERE id=?", {cipherPk}).toString()));
    // Only the request has been handled and no bytes were pulled, so no crypto row may point to an
    // artifact yet.
    EXPECT_EQ(kivstest::scalar(m, "SELECT COUNT(*) FROM task_file_crypto WHERE cipher_artifact_id IS NOT NULL"), 0);
}

TEST_F(XferDescriptor, CryptoEnvelopeRulesAsATable)
{
    QString err;
    // Starts from an envelope the source really made, so the table follows the format as it is
    // sent.
    const QJsonObject good = describe(&err).value("fileList").toArray()[1].toObject().value("cryptoEnvelope").toObject();
    ASSERT_FALSE(good.isEmpty()) << err.toStdString();
    // Works on a copy of `good`, so each case differs from a valid envelope in one field. An
    // undefined value removes the key instead of setting it.
    const auto changed = [&](const char *key, const QJsonValue &v) {
        QJsonObject e = good;
        if (v.isUndefined())
            e.remove(QLatin1String(key));
        else
            e.insert(QLatin1String(key), v);
        return e;
    };
    // Decoding and encoding again gives plain base64; the break then goes in after 8 characters,
    // between two groups of four, so the IV's bytes stay the same.
    QByteArray iv = QByteArray::fromBase64(good.value("wrapIv").toString().toLatin1()).toBase64();
    iv.insert(8, "\n");
    struct Case {
        const char *name;
        QJsonObject envelope;
        bool accepted;
    };
    // Some cases differ by little: the MAC is valid base64 but decodes to 31 bytes, and the last
    // one turns the fallback provider off while the wrap IV stays. A digest in capitals is refused
    // here, although a file's own `sha256` passes in capitals.
    const std::vector<Case> cases = {
        {"as sent", good, true},
        {"version as text", changed("version", "1"), false},
        {"no actual provider takes the provider", changed("actualProvider", QJsonValue::Undefined), true},
        {"unknown provider", changed("provider", "other"), false},
        {"other mode", changed("mode", "hsm"), false},
        {"no frame size", changed("frameSize", 0), false},
        {"digest in capitals", changed("plainSha256", good.value("plainSha256").toString().toUpper()), false},
        {"no cipher path", changed("cipherRelPath", ""), false},
        {"short MAC", changed("wrappedKeyMac", QString::fromLatin1(QByteArray(31, 'x').toBase64())), false},
        {"IV with a line break", changed("wrapIv", QString::fromLatin1(iv)), true},
        {"local disabled yet a wrap IV", changed("fallbackProvider", "none"), false},
    };
    // `meta` and `rel` are new for each case, so nothing parsed from one envelope can help the
    // next.
    for (const Case &c : cases) {
        KivsCryptoFileMeta meta;
        QString rel;
        EXPECT_EQ(cryptoMetaFromXferEnvelope(c.envelope, &meta, &rel), c.accepted) << c.name;
    }
}

// Each node keys an extract code's stored forms with its own secret: the destination keys the code
// the source sends, so the recipient's correct code is accepted there and the display opens.
TEST_F(XferDescriptor, AnExtractCodeIsKeyedAgainByTheDestination)
{
    const QString code = QStringLiteral("7Kq-2468");
    // Both stored forms are made with the source's `cfg`, and the sealed one also with the tenant
    // and the policy id.
    insert("file_outbound_policy", {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"policy_id", "P1"},
                                    {"task_id", "01JABCDEFGHJKMNPQRSTVWXYZ0"}, {"file_id", QVariant()},
                                    {"permission_mode", "download"}, {"extract_code_hash", policyCodeHash(cfg, code)},
                                    {"extract_code_display", KivsExtractCode::seal(cfg, tenant, "P1", code)},
                                    {"valid_from", 0}, {"approval_status", "approved"}, {"created_at", now()},
                                    {"updated_at", now()}});
    QString err;
    const QJsonObject d = describe(&err);
    ASSERT_EQ(err, "");
    // The row holds only the hash and the sealed form, so the source must have opened the sealed
    // form to send the code.
    EXPECT_EQ(d.value("fileOutboundPolicies").toArray()[0].toObject().value("extractCode").toString(), code);

    Destination dest;
    ASSERT_TRUE(dest.open(&err)) << err.toStdString();
    // With equal peppers the hash check below would pass even if the destination had merely copied
    // the source's hash.
    ASSERT_NE(dest.cfg.auth.sessionPepper, cfg.auth.sessionPepper);
    int status = 0;
    KivsXferService(dest.cfg, dest.db->db()).xferReq("node-b", d, &err, &status);
    ASSERT_EQ(err, "");
    QSqlQuery q(dest.db->db());
    ASSERT_TRUE(q.exec("SELECT extract_code_hash, extract_code_display, policy_id FROM file_outbound_policy"));
    ASSERT_TRUE(q.next());
    // The expected hash uses the destination's `cfg`; the source's hash of the same code would not
    // match.
    EXPECT_EQ(q.value(0).toByteArray(), policyCodeHash(dest.cfg, code));
    // The shown form is the source's as it came: the recipient, creator of the copy here, cannot
    // open it to read the sender's code.
    EXPECT_EQ(q.value(1).toString(),
              d.value("fileOutboundPolicies").toArray()[0].toObject().value("extractCodeDisplay").toString());
    // Opened with the destination's own tenant 9 and the copy's policy id, as this node would do
    // it; an empty result means the form did not open.
    EXPECT_EQ(KivsExtractCode::open(dest.cfg, 9, q.value(2).toString(), q.value(1).toString()), QString());
    // Ends the SELECT, which is still active after one row, before the next request writes through
    // the same connection.
    q.finish();

    // A source that sends no code (an older node) still has its forms kept as they came.
    QJsonObject older = d;
    // Qt hands out JSON arrays and objects as values, so each changed layer must be put back into
    // the one around it; `d` itself stays as it was.
    QJsonArray policies = older.value("fileOutboundPolicies").toArray();
    QJsonObject p = policies[0].toObject();
    p.remove("extractCode");
    policies[0] = p;
    older.insert("fileOutboundPolicies", policies);
    // A new task id gives this request a mirror of its own and lets the query below tell its
    // policy from the first one.
    older.insert("taskId", "01JABCDEFGHJKMNPQRSTVWXYZ1");
    KivsXferService(dest.cfg, dest.db->db()).xferReq("node-b", older, &err, &status);
    ASSERT_EQ(err, "");
    // Expects the hash under the source's `cfg` this time: without the code the destination has
    // nothing to key again.
    EXPECT_EQ(kivstest::queryValue(dest.db->db(), "SELECT extract_code_hash FROM file_outbound_policy WHERE task_id=?",
                                   {"01JABCDEFGHJKMNPQRSTVWXYZ1"})
                  .toByteArray(),
              policyCodeHash(cfg, code));
}
