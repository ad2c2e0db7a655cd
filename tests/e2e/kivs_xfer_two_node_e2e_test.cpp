// A cross-node transfer between two server processes on this machine, each with its own
// configuration, data root, database, node id, port and front proxy with the node-facing TLS
// server, trusting each other through certificates of the test authority. Node B describes its
// released task (the descriptor the transfer worker posts) and posts it to node A through A's
// proxy; A creates the mirror task with its storage reservation and answers a repeat from it. A
// then pulls a chunk from B's file channel, and acknowledges the finished task to B.
#include "base/kivs_config.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "db/kivs_db.h"
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_test_pki.h"
#include "task/kivs_task.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QUuid>

#include <gtest/gtest.h>

using namespace kivstest;

namespace {

const QString kTask = QStringLiteral("01JTWONODE0000000000000000");

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

struct Answer {
    int status = 0;
    QJsonObject body;
    QByteArray raw;
};

// One node: its server, its front proxy with the node-facing server, its certificate files.
struct Node {
    QString id;
    ServerLauncher server;
    NginxLauncher proxy;
    quint16 nodePort = 0;

    QString file(const QString &name) const { return server.dir().path() + QLatin1Char('/') + name; }

    void configure(const TestPki &pki, const TestCertificate &self, const QString &peerId,
                   const TestCertificate &peer)
    {
        writeBytes(file("node.pem"), self.pem());
        writeBytes(file("node.key"), self.keyPem());
        writeBytes(file("ca.pem"), pki.chainPem());
        writeBytes(file("crl.pem"), pki.crlPem());
        nodePort = freeLocalPort();
        QJsonObject &cfg = server.config();
        cfg.insert("nodeId", id);
        cfg.insert("storage", QJsonObject{{"admissionEnabled", true}});
        cfg.insert("nodeAuth", QJsonObject{
                                   {"mode", "mtls"},
                                   {"trustedCaPath", file("ca.pem")},
                                   {"clientCertificatePath", file("node.pem")},
                                   {"clientPrivateKeyPath", file("node.key")},
                                   {"clientCrlPath", file("crl.pem")},
                                   {"nodeListenerHost", "127.0.0.1"},
                                   {"nodeListenerPort", int(nodePort)},
                                   {"trustedProxyIps", QJsonArray{"127.0.0.1"}},
                                   {"allowedPeers", QJsonArray{peerId}},
                                   {"peerCertificateSubjects", QJsonObject{{peerId, peer.subjectRfc2253()}}},
                               });
    }

    void start()
    {
        QString err;
        ASSERT_TRUE(server.start(&err)) << err.toStdString();
        QString block = readText(sourceDir() + QStringLiteral("/deploy/nginx/node-server.conf.in"));
        const QMap<QString, QString> values{{"NODE_LISTEN", QStringLiteral("127.0.0.1:%1").arg(nodePort)},
                                            {"NODE_CERTIFICATE", file("node.pem")},
                                            {"NODE_PRIVATE_KEY", file("node.key")},
                                            {"NODE_TRUSTED_CA", file("ca.pem")},
                                            {"NODE_CRL", file("crl.pem")},
                                            {"NODE_UPSTREAM", QStringLiteral("127.0.0.2:%1").arg(server.port())},
                                            {"DATA_ROOT", file("data")}};
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            block.replace(QLatin1Char('@') + it.key() + QLatin1Char('@'), it.value());
        ASSERT_FALSE(block.contains(QRegularExpression(QStringLiteral("@[A-Z_]+@"))));
        proxy.setExtraServer(block);
        ASSERT_TRUE(proxy.start(server.port(), file("data"), &err)) << err.toStdString();
        QElapsedTimer t;
        t.start();
        for (;;) {
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), nodePort);
            if (probe.waitForConnected(200))
                break;
            ASSERT_LT(t.elapsed(), 15000) << proxy.errorLog().toStdString();
        }
    }

    QString url(const QString &path) const { return QStringLiteral("https://127.0.0.1:%1%2").arg(nodePort).arg(path); }

    // One statement on this node's database; the first column of the first row.
    QVariant sql(const QString &statement, const QVariantList &binds = {})
    {
        const QString name = QUuid::createUuid().toString();
        QVariant out;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(server.dbPath());
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            q.prepare(statement);
            for (const QVariant &b : binds)
                q.addBindValue(b);
            EXPECT_TRUE(q.exec()) << statement.toStdString() << " " << q.lastError().text().toStdString();
            if (q.next())
                out = q.value(0);
        }
        QSqlDatabase::removeDatabase(name);
        return out;
    }
};

// curl as node `from` (its client certificate) against `url`.
Answer curl(const Node &from, const QString &method, const QString &url, const QByteArray &body,
            const QStringList &extra = {})
{
    QStringList args{"-s", "-k", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}", "-X", method,
                     "--cert", from.file("node.pem"), "--key", from.file("node.key")};
    if (!body.isNull())
        args << "--data-binary" << QString::fromUtf8(body) << "-H" << "Content-Type: application/json";
    args << extra << url;
    QProcess p;
    p.start("curl", args);
    p.waitForFinished(30000);
    const QByteArray out = p.readAllStandardOutput();
    Answer a;
    const qsizetype nl = out.lastIndexOf('\n');
    a.status = out.mid(nl + 1).trimmed().toInt();
    a.raw = out.left(nl);
    a.body = QJsonDocument::fromJson(a.raw).object();
    return a;
}

class XferTwoNodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!a.proxy.available())
            GTEST_SKIP() << NginxLauncher::missingMessage().toStdString();
        if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
            GTEST_SKIP() << "curl is needed";
        const TestCertificate certA = pki.leaf({.cn = "node-a", .dns = {"node-a.test"}, .ips = {"127.0.0.1"}});
        const TestCertificate certB = pki.leaf({.cn = "node-b", .dns = {"node-b.test"}, .ips = {"127.0.0.1"}});
        a.id = QStringLiteral("node-a");
        b.id = QStringLiteral("node-b");
        a.configure(pki, certA, b.id, certB);
        b.configure(pki, certB, a.id, certA);
        a.start();
        ASSERT_FALSE(HasFatalFailure());
        b.start();
        ASSERT_FALSE(HasFatalFailure());
    }

    // Node B's released cross-node task for bob on node A: one finished, clean file of two chunks.
    qint64 releaseTaskOnB()
    {
        b.sql("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES('corp-test', 'B', 0, 1, 1)");
        tenantB = b.sql("SELECT id FROM tenant_corp WHERE corp_id='corp-test'").toLongLong();
        b.sql("INSERT INTO task(task_id, tenant_id, corp_id, local_node, src_node, dst_node, display_no, src_user, "
              "dst_user, dst_type, subject, stage, status, created_at, updated_at) VALUES(?, ?, 'corp-test', 'node-b', "
              "'node-b', 'node-a', '000007', 'alice', 'bob', 'user', 'reports', 'X', 'W', 1, 1)",
              {kTask, tenantB});
        const qint64 taskPk = b.sql("SELECT id FROM task WHERE task_id=?", {kTask}).toLongLong();
        b.sql("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, dst_type, "
              "display_text, department_snapshot, title_snapshot, organization_info_source, ordinal, created_at) "
              "VALUES(?, 'corp-test', ?, ?, 'bob', 'node-a', 'user', 'Bob', 'Sales', 'Lead', 'snapshot', 0, 1)",
              {taskPk, tenantB, kTask});
        const QString digest =
            QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        b.sql("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, chunk_cnt, chunk_fin_cnt, "
              "chunk_bitmap, stage, status, created_at, updated_at) VALUES(?, 'F000001', 'a.bin', ?, ?, 4, 2, 2, "
              "x'03', 'X', 'F', 1, 1)",
              {taskPk, content.size(), digest});
        b.sql("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, status, "
              "updated_at, engine_version, signature_version, signature_db_updated_at) SELECT t.corp_id, t.tenant_id, "
              "'task_file', CAST(f.id AS TEXT), t.id, f.id, 'clean', 1, '1.4.6', '1', 1 FROM task_file f JOIN task t "
              "ON t.id=f.task_pk");
        for (int i = 0; i < 2; ++i) {
            KivsConfig paths;
            paths.dataRoot = b.file("data");
            writeBytes(chunkPath(paths, "node-b", tenantStorageSegment(tenantB), kTask, "F000001", i),
                       content.mid(i * 4, 4));
        }
        return taskPk;
    }

    // The descriptor of the task as node B's transfer worker builds it.
    QJsonObject describeOnB(qint64 taskPk)
    {
        QString err;
        const KivsConfig config = KivsConfig::fromJsonFile(b.server.configPath(), &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        KivsDb db(config);
        EXPECT_TRUE(db.open(&err)) << err.toStdString();
        const QJsonObject d = KivsTaskService(config, db.db()).xferPayloadForTask(taskPk, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return d;
    }

    TestPki pki;
    Node a, b;
    qint64 tenantB = 0;
    const QByteArray content = QByteArrayLiteral("abcdef");
};

} // namespace

TEST_F(XferTwoNodes, ARequestCreatesTheMirrorThenTheChunkIsPulledAndTheTaskAcknowledged)
{
    const qint64 taskPk = releaseTaskOnB();
    const QJsonObject descriptor = describeOnB(taskPk);
    ASSERT_FALSE(descriptor.isEmpty());
    a.sql("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
          "VALUES(5, 'corp-test', 'A', 0, 1, 1)");
    a.sql("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, updated_at) "
          "VALUES('corp-test', 5, 'bob', 'user', 0, 1, 1)");

    const QString mutate = QStringLiteral("/api/v2/nodes-routing/node-transfer-requests/mutate");
    const QByteArray body = QJsonDocument(descriptor).toJson(QJsonDocument::Compact);
    const Answer first = curl(b, "POST", a.url(mutate), body);
    ASSERT_EQ(first.status, 200) << first.raw.toStdString() << a.server.output().toStdString();
    const QJsonObject reply = first.body.value("data").toObject();
    const QString reservation = reply.value("storageReservationId").toString();
    EXPECT_EQ(reply.value("existing").toBool(), false);
    EXPECT_EQ(reply.value("displayNo").toString(), "000007");
    EXPECT_EQ(reply.value("capabilities"), QJsonArray{"storage_admission_v1"});

    EXPECT_EQ(a.sql("SELECT stage||status||'|'||src_node||'|'||dst_node||'|'||storage_reservation_id FROM task "
                    "WHERE task_id=?",
                    {kTask})
                  .toString(),
              "XW|node-b|node-a|" + reservation);
    EXPECT_EQ(a.sql("SELECT state||'|'||owner_type||'|'||operation_type FROM storage_reservation WHERE "
                    "reservation_id=? LIMIT 1",
                    {reservation})
                  .toString(),
              "active|node_transfer|cross_node_receive");
    EXPECT_EQ(a.sql("SELECT display_text||'|'||department_snapshot||'|'||title_snapshot FROM task_recipient").toString(),
              "Bob|Sales|Lead");
    EXPECT_TRUE(QFileInfo(a.file("data") + "/task/node-b/tenant-5/" + kTask + "/F000001/chunk").isDir());
    EXPECT_EQ(a.sql("SELECT COUNT(*) FROM audit_event WHERE event_type='xfer.request'").toLongLong(), 1);

    // The sender repeats a request whose answer it lost: the same task and reservation.
    const Answer repeat = curl(b, "POST", a.url(mutate), body);
    EXPECT_EQ(repeat.status, 200) << repeat.raw.toStdString();
    EXPECT_EQ(repeat.body.value("data").toObject().value("existing").toBool(), true);
    EXPECT_EQ(repeat.body.value("data").toObject().value("storageReservationId").toString(), reservation);
    EXPECT_EQ(a.sql("SELECT COUNT(*) FROM task").toLongLong(), 1);

    // Node A pulls the last chunk from B's file channel; B's server names the file.
    const QString chunk = QStringLiteral("/file-channel/v1/node-transfer/corp-test/%1/F000001/chunk/").arg(kTask);
    const Answer pulled = curl(a, "GET", b.url(chunk + "000001"), QByteArray(), {"-H", "X-Kiv-Storage-Admission: v1"});
    EXPECT_EQ(pulled.status, 200) << pulled.raw.toStdString() << b.proxy.errorLog().toStdString();
    EXPECT_EQ(pulled.raw, QByteArrayLiteral("ef"));
    const Answer beyond = curl(a, "GET", b.url(chunk + "000002"), QByteArray(), {"-H", "X-Kiv-Storage-Admission: v1"});
    EXPECT_EQ(beyond.status, 403) << beyond.raw.toStdString();

    // The finished mirror acknowledged: B's task is finished.
    const Answer ack = curl(a, "POST", b.url("/api/v2/nodes-routing/node-transfer-requests/acknowledge"),
                            QJsonDocument(QJsonObject{{"corpId", "corp-test"}, {"taskId", kTask}, {"status", "F"}})
                                .toJson(QJsonDocument::Compact));
    EXPECT_EQ(ack.status, 200) << ack.raw.toStdString() << b.proxy.errorLog().toStdString();
    EXPECT_EQ(b.sql("SELECT status FROM task WHERE task_id=?", {kTask}).toString(), "F");
}
