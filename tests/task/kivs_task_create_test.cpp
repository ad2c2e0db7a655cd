// Task creation on the service with a real clamd: the approval attachments of a send are reserved
// for and stored alike whichever of the two keys that carry them ("approvalAttachments", else
// "attachments") the request uses.
#include "support/kivs_clamd_launcher.h"
#include "task/kivs_task_fixture.h"

#include <QJsonArray>

namespace {

using kivstasktest::TaskDb;

class TaskCreateAttachments : public TaskDb {
protected:
    void SetUp() override
    {
        TaskDb::SetUp();
        if (kivstest::clamdProgram().isEmpty())
            GTEST_SKIP() << "clamd is not installed";
        QString err;
        ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
        cfg.antivirus = clamd.antivirusConfig();
        cfg.tenant.mode = KivsTenantMode::Multi;
        cfg.storage.admissionEnabled = true;
        cfg.storage.systemRootPath = dir.path();
        addUser("bob");
        addApprover("appr1");
        user = kivstest::tenantAdmin(addUser("alice"), tenant, "corp-a", "alice");
        user.role = QStringLiteral("user");
    }

    // Creates a task of one file whose body carries `attachments` under `key` (none when empty);
    // the database room reserved for them and the content its reservation was made for.
    QPair<qint64, QString> reservedFor(const char *key, const QJsonArray &attachments)
    {
        QJsonObject body{{"recipients", QJsonArray{"bob"}},
                         {"subject", "s"},
                         {"approverUsernames", QJsonArray{"appr1"}},
                         {"fileList", QJsonObject{{"fileCnt", 1}, {"totalSize", 10},
                                                  {"fileList", QJsonArray{QJsonObject{
                                                                   {"name", "a.bin"}, {"size", 10},
                                                                   {"sha256", QString(64, QLatin1Char('a'))}}}}}}};
        if (key)
            body.insert(QLatin1String(key), attachments);
        QString err;
        int status = 0;
        const QJsonObject reply = svc().sendAdd(user, body, &err, &status);
        EXPECT_EQ(status, 200) << (key ? key : "none") << ": " << err.toStdString();
        const QVariantList task{reply.value("taskId").toString()};
        return {count("SELECT COALESCE(SUM(granted_bytes), 0) FROM storage_reservation WHERE owner_key=? AND "
                      "volume_role='database'",
                      task),
                value("SELECT idempotency_key FROM storage_reservation WHERE owner_key=? AND volume_role='database'",
                      task)
                    .toString()
                    .section(QLatin1Char(':'), -1)};
    }

    kivstest::ClamdLauncher clamd;
    AuthUser user;
};

TEST_F(TaskCreateAttachments, AttachmentsUnderEitherKeyAreReservedFor)
{
    const QJsonArray attachments{QJsonObject{{"name", "note.txt"},
                                             {"contentBase64", QString::fromLatin1(QByteArray(3000, 'n').toBase64())}}};
    const auto without = reservedFor(nullptr, {});
    const auto underOwnKey = reservedFor("approvalAttachments", attachments);
    const auto underAlias = reservedFor("attachments", attachments);
    EXPECT_EQ(without.first, 0);
    EXPECT_GT(underOwnKey.first, 3000);
    EXPECT_EQ(underAlias, underOwnKey) << "the same room, reserved for the same content";
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_material WHERE material_kind='attachment'"), 2)
        << "both requests stored their attachment";
}

} // namespace
