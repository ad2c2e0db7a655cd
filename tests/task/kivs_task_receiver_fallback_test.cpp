// The receiver's fallback envelope before a decrypt: metadata that needs no wrap of this node is
// returned as stored without touching the bulk provider or the master key; a key wrapped by the
// key service on another node, while the key service cannot unwrap it, leaves the row pending with
// the reason and fails with "key_service_unavailable".
#include "crypto/kivs_crypto_types.h"
#include "task/kivs_download_fixture.h"
#include "task/kivs_task_fixture.h"

#include <QFileInfo>

#include <functional>
#include <vector>

namespace {

class ReceiverFallback : public kivstasktest::TaskDb {
protected:
    void SetUp() override
    {
        TaskDb::SetUp();
        cfg.nodeId = QStringLiteral("node-a");
        kivsdownloadtest::useLocalCrypto(cfg, dir.path());
        taskPk = addTask({{"src_node", "node-x"}, {"stage", "X"}});
        filePk = addFile(taskPk);
    }

    // Metadata as a source node made it under "zvlPreferred": key-service wrap and its own local wrap.
    static KivsCryptoFileMeta received()
    {
        KivsCryptoFileMeta m;
        m.provider = m.preferredProvider = m.actualProvider = QStringLiteral("zvl-client");
        m.fallbackProvider = QStringLiteral("rado");
        m.providerStatus = QStringLiteral("zvl");
        m.mode = QStringLiteral("localSoftwareKey");
        m.algorithm = QStringLiteral("SM4-CBC-PKCS7+SM3-HMAC");
        m.frameSize = 4096;
        m.plainSha256 = QString(64, 'a');
        m.cipherSha256 = QString(64, 'b');
        m.wrapIv = QByteArray(16, '\1');
        m.wrappedKey = QByteArray(64, '\2');
        m.wrappedKeyMac = QByteArray(32, '\3');
        m.localWrapNodeId = QStringLiteral("node-x");
        m.zvlKeyId = QStringLiteral("key-1");
        m.zvlEnvelope = QJsonObject{{"sessionKey", "opaque"}};
        m.providerNodeId = QStringLiteral("node-x");
        return m;
    }

    void store(const KivsCryptoFileMeta &m)
    {
        QString err;
        ASSERT_TRUE(fileCrypto().insertCryptoMeta(filePk, "task/x/cipher/final.rado", m, &err, false)) << err.toStdString();
    }

    qint64 taskPk = 0, filePk = 0;
};

} // namespace

TEST_F(ReceiverFallback, MetadataThatNeedsNoWrapOfThisNodeIsReturnedAsStored)
{
    struct Case {
        const char *name;
        std::function<void(KivsCryptoFileMeta &)> change;
    };
    const std::vector<Case> cases = {
        {"wrapped on this node", [](KivsCryptoFileMeta &m) { m.providerNodeId = QStringLiteral("node-a"); }},
        {"local fallback disabled", [](KivsCryptoFileMeta &m) { m.fallbackProvider = QStringLiteral("none"); }},
        {"already wrapped for this node", [](KivsCryptoFileMeta &m) { m.localWrapNodeId = QStringLiteral(" node-a "); }},
        {"wrapped locally only",
         [](KivsCryptoFileMeta &m) { m.provider = m.actualProvider = QStringLiteral("rado"); }},
    };
    for (const Case &c : cases) {
        KivsCryptoFileMeta m = received();
        c.change(m);
        store(m);
        KivsCryptoFileMeta out;
        QString rel, err;
        EXPECT_TRUE(fileCrypto().ensureReceiverFallbackEnvelope(filePk, "T1", "F1", &out, &rel, &err))
            << c.name << " " << err.toStdString();
        EXPECT_EQ(rel, "task/x/cipher/final.rado") << c.name;
        EXPECT_EQ(out.providerStatus, "zvl") << c.name;
        EXPECT_EQ(out.wrappedKey, m.wrappedKey) << c.name;
    }
    EXPECT_FALSE(QFileInfo::exists(cfg.crypto.masterKeyPath)) << "no master key was loaded or made";
}

TEST_F(ReceiverFallback, AnUnreachableKeyServiceLeavesTheRowPending)
{
    store(received());
    QString rel, err;
    EXPECT_FALSE(fileCrypto().ensureReceiverFallbackEnvelope(filePk, "T1", "F1", nullptr, &rel, &err));
    EXPECT_EQ(err, "key_service_unavailable");
    EXPECT_EQ(value("SELECT provider_status FROM task_file_crypto WHERE file_pk=?", {filePk}).toString(),
              "receiver_fallback_pending");
    EXPECT_FALSE(value("SELECT fallback_reason FROM task_file_crypto WHERE file_pk=?", {filePk}).toString().isEmpty());
    // The local wrap of the source node is kept for a later attempt.
    EXPECT_EQ(value("SELECT local_wrap_node_id FROM task_file_crypto WHERE file_pk=?", {filePk}).toString(), "node-x");

    QString missing;
    EXPECT_FALSE(fileCrypto().ensureReceiverFallbackEnvelope(filePk + 99, "T1", "F1", nullptr, nullptr, &missing));
    EXPECT_EQ(missing, "crypto_meta_not_found");
}
