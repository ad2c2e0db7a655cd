// A destination's acknowledgement on the source node, against a real database: each refusal and
// the first and repeated acknowledgement as a table of cases.
#include "xfer/kivs_xfer_fixture.h"

#include <memory>

#include <gtest/gtest.h>

using namespace kivstest;

namespace {

// Drives KivsXferService::xferAck over a fresh node-a database and checks both the answer and the
// rows left behind. Rows are inserted directly with task(), and every ack() builds a new service
// on the same connection, so a repeat has to be recognised without a kept service object. The
// refusals share one set of rows and end by checking that none was finished; the accepting tests
// start from statuses W and R. The XFS variant cuts the power after the answer and reads the row
// from the reopened database.
class XferAck : public kivsxfertest::XferDb {
protected:
    // A cross-node task of this node sent to `dst` (stage "X" unless given).
    qint64 task(const QString &taskId, const QString &status, const QString &dst = QStringLiteral("node-b"),
                const QString &stage = QStringLiteral("X"))
    {
        // The result is the row's numeric id, used for the SQL checks; acknowledgements name the
        // task by its text `task_id`.
        return insertRow(db(), "task",
                         {{"task_id", taskId}, {"tenant_id", 7}, {"corp_id", "corp7"}, {"local_node", "node-a"},
                          {"src_node", "node-a"}, {"dst_node", dst}, {"stage", stage}, {"status", status},
                          {"created_at", 1}, {"updated_at", 1}});
    }

    QJsonObject ack(const QString &peer, const QJsonObject &body, QString *err, int *status)
    {
        // Tests reuse one `err` over several calls, so an earlier error must not show up in a
        // later check.
        err->clear();
        return KivsXferService(cfg, db()).xferAck(peer, body, err, status);
    }

    static QJsonObject body(const char *taskId, const char *status = "F", const char *corpId = "corp7")
    {
        // The status is text here by type, so the case with a numeric status builds its object by
        // hand.
        return QJsonObject{{"corpId", corpId}, {"taskId", taskId}, {"status", status}};
    }
};

class XferAckOnXfs : public XferAck {
protected:
    void SetUp() override
    {
        // Must come before the base SetUp, which picks the database path by it; otherwise `volume`
        // stays null and settle() and powerCut() would dereference it.
        onXfs = true;
        XferAck::SetUp();
    }
};

} // namespace

TEST_F(XferAck, RefusalsAsATable)
{
    // T-W could be acknowledged as it stands, so its cases fail only through the body, the corp or
    // the peer.
    task("T-W", "W");
    task("T-E", "E");
    task("T-C", "C");
    const qint64 cancelled = task("T-X", "W");
    // The status stays W, so this refusal rests on `cancelled_at` alone and has its own error,
    // unlike T-C with status C.
    exec(db(), "UPDATE task SET cancelled_at=5 WHERE id=?", {cancelled});
    task("T-L", "W", "node-b", "L");
    struct Case {
        const char *name;
        QString peer;
        QJsonObject body;
        const char *error;
        int status;
    };
    const std::vector<Case> cases = {
        {"status in small letters", "node-b", body("T-W", "f"), "bad_xfer_ack", 400},
        {"status R", "node-b", body("T-W", "R"), "bad_xfer_ack", 400},
        {"no corp", "node-b", body("T-W", "F", ""), "bad_xfer_ack", 400},
        {"no task id", "node-b", body("", "F"), "bad_xfer_ack", 400},
        {"status not a text", "node-b", QJsonObject{{"corpId", "corp7"}, {"taskId", "T-W"}, {"status", 1}},
         "bad_xfer_ack", 400},
        {"unknown corp", "node-b", body("T-W", "F", "corp9"), "tenant_not_found", 404},
        {"not the task's destination", "node-c", body("T-W"), "not_found", 404},
        {"not a cross-node task", "node-b", body("T-L"), "not_found", 404},
        {"unknown task", "node-b", body("T-none"), "not_found", 404},
        {"failed task", "node-b", body("T-E"), "state_conflict", 409},
        {"cancelled task", "node-b", body("T-C"), "state_conflict", 409},
        {"cancellation recorded", "node-b", body("T-X"), "xfer_ack_state_conflict", 409},
    };
    for (const Case &c : cases) {
        QString err;
        int status = 0;
        const QJsonObject reply = ack(c.peer, c.body, &err, &status);
        EXPECT_EQ(err, QString::fromLatin1(c.error)) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_TRUE(reply.isEmpty()) << c.name;
    }
    // No row was inserted with status F, so a single one would mean that a refused call still
    // wrote.
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM task WHERE status='F'"), 0);
}

TEST_F(XferAck, FinishesTheTaskOnceAndAnswersRepeatsAsExisting)
{
    const qint64 running = task("T-W", "W");
    const qint64 retried = task("T-R", "R");
    QString err;
    int status = 0;
    EXPECT_EQ(ack("node-b", body("T-W"), &err, &status), obj(R"({"taskId": "T-W", "existing": false})"));
    EXPECT_EQ(err, "");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(queryValue(db(), "SELECT status FROM task WHERE id=?", {running}).toString(), "F");
    EXPECT_GT(scalar(db(), "SELECT xfer_ack_at FROM task WHERE id=?", {running}), 0);
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='task.xfer_ack_finished'",
                     {running}),
              1);

    EXPECT_EQ(ack("node-b", body("T-W"), &err, &status), obj(R"({"taskId": "T-W", "existing": true})"));
    EXPECT_EQ(status, 200);
    // Counts events of every type, so a repeat that logged anything at all would fail here.
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM task_event WHERE task_pk=?", {running}), 1);

    EXPECT_EQ(ack("node-b", body("T-R"), &err, &status), obj(R"({"taskId": "T-R", "existing": false})"));
    EXPECT_EQ(queryValue(db(), "SELECT status FROM task WHERE id=?", {retried}).toString(), "F");
}

// The destination sends its acknowledgement once: after the answer, a power cut must not take the
// task back to waiting, or it would wait for ever.
TEST_F(XferAckOnXfs, TheAnsweredAcknowledgementSurvivesAPowerCut)
{
    const qint64 running = task("T-W", "W");
    // Without this the cut could lose the inserted task itself, and the test would fail for the
    // wrong reason.
    settle();
    QString err;
    int status = 0;
    ASSERT_EQ(ack("node-b", body("T-W"), &err, &status), obj(R"({"taskId": "T-W", "existing": false})"));
    ASSERT_EQ(status, 200) << err.toStdString();
    powerCut();
    // `xfer_ack_at > 0` is NULL for a NULL time and turns into '-', so a lost acknowledgement
    // would read "W|-".
    EXPECT_EQ(queryValue(db(), "SELECT status || '|' || COALESCE(xfer_ack_at > 0, '-') FROM task WHERE id=?", {running})
                  .toString(),
              "F|1");
}
