// The owner rows that other services add and end through the ledger: an owner that comes back
// starts clean, an ending keeps the first revocation, and a release ends only the holds it names.
#include "content/kivs_content_reference_book.h"
#include "kivs_content_fixture.h"

#include <functional>

using namespace kivscontenttest;

namespace {

// Each test starts with one task, its registered file and a ready library row LF1 that points at
// the same content object. Share, group and delivery holds can therefore all land on that one
// object, and a test can see which rows a call touches and which it leaves.
class ReferenceBook : public ContentDb {
public:
    void SetUp() override
    {
        ContentDb::SetUp();
        task = addTask();
        file = addRegisteredFile(task);
        // The object id is read after registration because registering the file is what creates
        // the object.
        object = objectOf(file);
        insert(QStringLiteral("file_library"), {{"corp_id", "corp"}, {"tenant_id", 7}, {"file_id", "LF1"},
                                                {"status", "ready"}, {"content_object_id", object}});
    }

    // Folds the matching rows into one string of active/revoked_at/revoke_reason groups in id
    // order, with a dash for null, since joining a null with || would make the whole group null. A
    // hold ended at 200 reads "0/200/first". A second matching row would add a second group, so
    // comparing with one group also proves there is one row. The condition is spliced in as SQL
    // text, not bound.
    QString holds(const QString &where) const
    {
        return value(QStringLiteral("SELECT group_concat(active || '/' || COALESCE(revoked_at, '-') || '/' || "
                                    "COALESCE(revoke_reason, '-'), ' ') FROM (SELECT * FROM content_reference WHERE %1 "
                                    "ORDER BY id)")
                         .arg(where))
            .toString();
    }

    qint64 task = 0;
    qint64 file = 0;
    qint64 object = 0;
};

TEST_F(ReferenceBook, AnOwnerThatComesBackStartsCleanAndAnEndingKeepsTheFirstRevocation)
{
    KivsLibraryShareReference share;
    share.tenantId = 7;
    share.policyId = QStringLiteral("EX1");
    share.libraryFileId = QStringLiteral("LF1");
    share.ownerUserId = 11;
    share.policySnapshot = QStringLiteral("{}");
    KivsGroupReference groupFile;
    groupFile.corpId = QStringLiteral("corp");
    groupFile.tenantId = 7;
    groupFile.keyPrefix = QStringLiteral("G_1:4:");
    groupFile.ownerUserId = 11;
    groupFile.policySnapshot = QStringLiteral("{}");
    groupFile.contentObjectId = object;
    groupFile.libraryFileId = QStringLiteral("LF1");
    // The copy keeps the object and library file of the first group hold. What sets the two apart
    // is the key prefix and the task id, which gives the added row a task_pk.
    KivsGroupReference groupTask = groupFile;
    groupTask.keyPrefix = QStringLiteral("G_1:5:");
    groupTask.taskId = col("task", task, "task_id").toString();

    using Book = KivsContentReferenceBook;
    // Each entry pairs the call that adds a hold with the call that ends it, so one loop can run
    // the same life cycle over all three. Both group kinds store the type 'group' in the same
    // table, so their conditions also test task_pk. The lambdas capture the structs above by
    // reference and must not outlive this test.
    const struct {
        const char *name;
        std::function<qint64(qint64 now, QString *dbErr)> add;
        std::function<qint64(const QString &reason, qint64 now, QString *dbErr)> end;
        QString where;
    } kinds[] = {
        {"share link", [&](qint64 now, QString *e) { return Book::addLibraryShareReference(db(), share, now, e); },
         [&](const QString &r, qint64 now, QString *e) {
             return Book::deactivateShareReferences(db(), 7, share.policyId, r, now, e);
         },
         QStringLiteral("reference_type='share'")},
        {"group library file",
         [&](qint64 now, QString *e) { return Book::addGroupLibraryReference(db(), groupFile, now, e); },
         [&](const QString &r, qint64 now, QString *e) {
             return Book::deactivateGroupReferences(db(), 7, groupFile.keyPrefix, r, now, e);
         },
         QStringLiteral("reference_type='group' AND task_pk IS NULL")},
        {"group task files",
         [&](qint64 now, QString *e) { return Book::addGroupTaskReferences(db(), groupTask, now, e); },
         [&](const QString &r, qint64 now, QString *e) {
             return Book::deactivateGroupReferences(db(), 7, groupTask.keyPrefix, r, now, e);
         },
         QStringLiteral("reference_type='group' AND task_pk IS NOT NULL")},
    };
    // Each round leaves its hold active, so the later rounds run with the earlier rows still in
    // the table.
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        QString err;
        ASSERT_EQ(k.add(100, &err), 1) << err.toStdString();
        EXPECT_EQ(holds(k.where).toStdString(), "1/-/-");
        ASSERT_EQ(k.end(QStringLiteral("first"), 200, &err), 1) << err.toStdString();
        // The second ending changes no row because none is active any more, and the time and
        // reason of the first one stay.
        ASSERT_EQ(k.end(QStringLiteral("second"), 300, &err), 0) << err.toStdString();
        EXPECT_EQ(holds(k.where).toStdString(), "0/200/first");
        // Coming back reports one row and still shows a single group with no revocation. Had the
        // old row been left beside a new one, the string would read "0/200/first 1/-/-".
        ASSERT_EQ(k.add(400, &err), 1) << err.toStdString();
        EXPECT_EQ(holds(k.where).toStdString(), "1/-/-");
    }
}

TEST_F(ReferenceBook, AGroupPrefixMatchesLiterallyAndWholly)
{
    // Three of the keys are near misses for the prefix "G_1:4:". G_1:42: lacks the closing colon
    // after the 4, GX1 would match if the underscore acted as a LIKE wildcard, and g_1 would match
    // under SQLite's case-insensitive LIKE.
    for (const char *key : {"G_1:4:LF1", "G_1:42:LF1", "GX1:4:LF1", "g_1:4:LF1"})
        insert(QStringLiteral("content_reference"), {{"content_object_id", object}, {"corp_id", "corp"},
                                                     {"tenant_id", 7}, {"reference_type", "group"},
                                                     {"reference_key", key}, {"active", 1}});
    QString err;
    ASSERT_EQ(KivsContentReferenceBook::deactivateGroupReferences(db(), 7, QStringLiteral("G_1:4:"),
                                                                  QStringLiteral("gone"), 200, &err),
              1)
        << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(reference_key, ' ') FROM content_reference WHERE active=0"))
                  .toString()
                  .toStdString(),
              "G_1:4:LF1");
}

TEST_F(ReferenceBook, AReleaseEndsOnlyTheHoldsItNames)
{
    const qint64 other = addTask();
    // Without a task argument the QVariant is invalid and is bound as null, so the library, share
    // and archive holds belong to no task.
    const auto hold = [&](const char *type, const char *key, const QVariant &taskPk = {}) {
        return insert(QStringLiteral("content_reference"),
                      {{"content_object_id", object}, {"corp_id", "corp"}, {"tenant_id", 7}, {"reference_type", type},
                       {"reference_key", key}, {"task_pk", taskPk}, {"active", 1}});
    };
    const qint64 library = hold("library", "LF1");
    const qint64 named = hold("share", "EX1:LF1");
    const qint64 unnamed = hold("share", "EX2:LF1");
    const qint64 archive = hold("archive", "LF1");
    const qint64 otherDelivery = hold("receiver", "elsewhere", other);
    KivsReferenceRelease release;
    release.contentObjectId = object;
    // A hold is named by its type and key together. The archive hold has the same key LF1 as the
    // library hold but another type, so it stays.
    release.keys = {{KivsReferenceType::Library, QStringLiteral("LF1")},
                    {KivsReferenceType::Share, QStringLiteral("EX1:LF1")}};
    // Deliveries are named by task instead of by key, so the receiver hold of the other task stays
    // although it holds the same object.
    release.deliveryTaskPks = {task};
    release.reason = QStringLiteral("library_file_deleted");
    release.now = 500;
    QString err;
    ASSERT_GT(KivsContentReferenceBook::releaseObjectReferences(db(), release, &err), 0) << err.toStdString();
    for (qint64 ended : {library, named})
        EXPECT_EQ(col("content_reference", ended, "revoke_reason").toString().toStdString(), "library_file_deleted");
    // registerTaskFile gave the task's own file a sender hold: a delivery listed by its task.
    EXPECT_EQ(value(QStringLiteral("SELECT active FROM content_reference WHERE reference_type='sender' AND task_pk=?"),
                    {task})
                  .toInt(),
              0);
    for (qint64 kept : {unnamed, archive, otherDelivery})
        EXPECT_EQ(col("content_reference", kept, "active").toInt(), 1) << "reference " << kept;
}

} // namespace
