// The envelope key service without the key service: provider policy, local wraps and the
// receiver rules. (Everything that reaches the key service runs in probe processes, see
// kivs_zvl_test.cpp, because the call gate's states last for the life of a process.)
#include "kivs_crypto_fixture.h"

using namespace cryptotest;

namespace {

// Builds a 48-byte key from one repeated character. The letter identifies the key: 'M' is a master
// key, 'C' the content key, so comparing with 48 times 'C' shows that the right one came back.
SecureBytes key48(char fill)
{
    return SecureBytes(QByteArray(48, fill));
}

// One node's envelope service together with the objects it is given by address. The service is
// declared last, so it is destroyed first, while bulk and config still exist.
struct Envelope {
    // With withConfig false the service gets a null configuration, although the config member is
    // still filled. Node, task and file id are set here because the wrap tests look for them in
    // the record's provider fields.
    explicit Envelope(const QString &provider, const QString &node = QStringLiteral("node-a"), bool withConfig = true)
    {
        // Starts from the fixture's configuration and changes only the provider, so cases differ
        // in policy alone. This comes before the service is built with the address of config.
        config = bulk.config;
        config.provider = provider;
        service = std::make_unique<KivsEnvelopeKeyService>(&bulk.provider, &bulk.store, withConfig ? &config : nullptr);
        service->setContext(node, QStringLiteral("T9"), QStringLiteral("F000009"));
    }
    Bulk bulk;
    CryptoConfig config;
    std::unique_ptr<KivsEnvelopeKeyService> service;
};

} // namespace

TEST(KivsEnvelopeKey, WrapsByTheProviderPolicy)
{
    // One policy per row with the result of a wrap under it. In each row zvlEnabled is false, so
    // only the policy decides between a local wrap and a refusal.
    struct Case {
        const char *name;
        QString provider;
        bool withConfig;
        bool zvlEnabled;
        bool ok;
        const char *err;
        const char *preferred;
        const char *fallback;
    } cases[] = {
        {"rado", QStringLiteral("rado"), true, false, true, "", "rado", "rado"},
        {"no configuration", QString(), false, false, true, "", "rado", "rado"},
        {"zvlPreferred without the key service", QStringLiteral("zvlPreferred"), true, false, true, "", "rado", "rado"},
        {"zvlRequired without the key service", QStringLiteral("zvlRequired"), true, false, false,
         "zvl_config_incomplete", "zvlRequired", "none"},
    };
    for (const Case &c : cases) {
        Envelope e(c.provider, QStringLiteral("node-a"), c.withConfig);
        // Set before the first wrap, on the same object the service was given. In the row without
        // configuration the service got null, so this has no effect there.
        e.config.zvl.enabled = c.zvlEnabled;
        KivsCryptoFileMeta meta;
        QString err;
        // Under zvlRequired the master key is never looked at: an empty one does.
        const SecureBytes master = c.provider == QLatin1String("zvlRequired") ? SecureBytes() : key48('M');
        EXPECT_EQ(e.service->wrapContentKey(master, key48('C'), &meta, &err), c.ok) << c.name;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
        // These five fields are checked in the refused row too: wrapContentKey fills in the policy
        // and the origin even when it returns false.
        EXPECT_EQ(meta.preferredProvider, QLatin1String(c.preferred)) << c.name;
        EXPECT_EQ(meta.fallbackProvider, QLatin1String(c.fallback)) << c.name;
        EXPECT_EQ(meta.providerNodeId, QLatin1String("node-a")) << c.name;
        EXPECT_EQ(meta.providerTaskId, QLatin1String("T9")) << c.name;
        EXPECT_EQ(meta.providerFileId, QLatin1String("F000009")) << c.name;
        if (c.ok) {
            EXPECT_EQ(meta.provider, QLatin1String("rado")) << c.name;
            EXPECT_EQ(meta.actualProvider, QLatin1String("rado")) << c.name;
            EXPECT_EQ(meta.providerStatus, QLatin1String("local")) << c.name;
            EXPECT_EQ(meta.localWrapNodeId, QLatin1String("node-a")) << c.name;
            // The content key's 48 bytes are a whole number of 16-byte blocks, so PKCS#7 padding
            // adds a full block: 48 + 16 = 64.
            EXPECT_EQ(meta.wrappedKey.size(), 64) << c.name;
            SecureBytes back;
            ASSERT_TRUE(e.service->unwrapContentKey(key48('M'), meta, &back, &err)) << c.name;
            EXPECT_EQ(back.bytes(), QByteArray(48, 'C')) << c.name;
            EXPECT_EQ(e.service->lastUnwrapProvider(), QLatin1String("rado"));
            EXPECT_TRUE(e.service->lastFallbackReason().isEmpty());
        } else {
            EXPECT_TRUE(meta.wrappedKey.isEmpty()) << c.name << ": no local wrap";
        }
    }
    // The provider is plain rado and the master key is good, which leaves the 47-byte content key
    // as the only reason for the refusal.
    Envelope e(QStringLiteral("rado"));
    KivsCryptoFileMeta meta;
    QString err;
    EXPECT_FALSE(e.service->wrapContentKey(key48('M'), SecureBytes(QByteArray(47, 'c')), &meta, &err));
    EXPECT_EQ(err, QLatin1String("crypto_bad_wrap_request"));
    // The constructor accepts null pointers; the error appears only when the service is used.
    KivsEnvelopeKeyService broken(nullptr, nullptr, nullptr);
    EXPECT_FALSE(broken.wrapContentKey(key48('M'), key48('C'), &meta, &err));
    EXPECT_EQ(err, QLatin1String("crypto_bad_envelope_service"));
}

TEST(KivsEnvelopeKey, UnwrapsLocallyOnlyWhereTheRecordAndTheReceiverRuleAllow)
{
    // A local record made on node-a.
    Envelope a(QStringLiteral("rado"));
    // Base for the other records: wrapped by node-a under 'M', with node-a as origin and as wrap
    // node, and rado as fallback.
    KivsCryptoFileMeta local;
    ASSERT_TRUE(a.service->wrapContentKey(key48('M'), key48('C'), &local));

    // The copy keeps node-a's wrapped key, IV and MAC, so this record carries both an envelope and
    // a local fallback wrap.
    KivsCryptoFileMeta fromKeyService = local; // wrapped by node-a's key service under zvlPreferred
    fromKeyService.provider = QStringLiteral("zvl-client");
    fromKeyService.actualProvider = QStringLiteral("zvl-client");
    fromKeyService.providerStatus = QStringLiteral("zvl");
    fromKeyService.zvlKeyId = QStringLiteral("K1");
    fromKeyService.zvlEnvelope = QJsonObject{{"version", 1}, {"keyID", "K1"}, {"cipher", "AAAA"}};
    // Origin node-z matches no receiver below. The record still unwraps on node-b, so a missing
    // wrap node on a purely local record does not make the origin count.
    KivsCryptoFileMeta noWrapNode = local;
    noWrapNode.localWrapNodeId.clear();
    noWrapNode.providerNodeId = QStringLiteral("node-z");
    KivsCryptoFileMeta keyServiceNoWrapNode = fromKeyService;
    keyServiceNoWrapNode.localWrapNodeId.clear();
    // The local wrap is still in the record, but with fallback "none" it must not be used, even on
    // node-a, which made it.
    KivsCryptoFileMeta onlyKeyService = fromKeyService;
    onlyKeyService.fallbackProvider = QStringLiteral("none");
    KivsCryptoFileMeta noEnvelopeNoFallback = local;
    noEnvelopeNoFallback.fallbackProvider = QStringLiteral("none");

    struct Case {
        const char *name;
        KivsCryptoFileMeta meta;
        QString self;
        const char *err; // empty: unwraps locally
    } cases[] = {
        {"own local record", local, QStringLiteral("node-a"), ""},
        {"another node's local wrap", local, QStringLiteral("node-b"), "receiver_fallback_envelope_missing"},
        {"empty own node id", local, QString(), ""},
        {"local record without wrap node, other origin", noWrapNode, QStringLiteral("node-b"), ""},
        {"key-service record on its own node", fromKeyService, QStringLiteral("node-a"), ""},
        {"key-service record elsewhere", fromKeyService, QStringLiteral("node-b"),
         "receiver_fallback_envelope_missing"},
        {"key-service record without wrap node elsewhere", keyServiceNoWrapNode, QStringLiteral("node-b"),
         "receiver_fallback_envelope_missing"},
        {"key service only, not enabled here", onlyKeyService, QStringLiteral("node-a"), "zvl_config_incomplete"},
        {"no envelope and no fallback", noEnvelopeNoFallback, QStringLiteral("node-a"), "zvl_bad_envelope"},
    };
    for (const Case &c : cases) {
        Envelope e(QStringLiteral("zvlPreferred"), c.self);
        SecureBytes out;
        QString err;
        // Each receiver uses master key 'M', which can open the wrap. A refusal therefore comes
        // from the record and receiver rules, not from a wrong key.
        const bool ok = e.service->unwrapContentKey(key48('M'), c.meta, &out, &err);
        // The expected result follows from the error text: an empty string means the unwrap
        // succeeds.
        EXPECT_EQ(ok, *c.err == '\0') << c.name;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
        EXPECT_EQ(e.service->lastUnwrapProvider(), ok ? QLatin1String("rado") : QLatin1String("")) << c.name;
        if (ok) {
            EXPECT_EQ(out.bytes(), QByteArray(48, 'C')) << c.name;
        }
    }
}

TEST(KivsEnvelopeKey, AddsThisNodesLocalWrapToAReceivedRecord)
{
    Envelope a(QStringLiteral("rado"));
    KivsCryptoFileMeta meta;
    ASSERT_TRUE(a.service->wrapContentKey(key48('A'), key48('C'), &meta));
    // Turns the local record into one from a key service. Its fallback stays rado, which the
    // rewrap below depends on.
    meta.provider = QStringLiteral("zvl-client");
    meta.actualProvider = QStringLiteral("zvl-client");
    meta.zvlEnvelope = QJsonObject{{"version", 1}, {"keyID", "K1"}, {"cipher", "AAAA"}};

    // node-b holds another master key and may not use node-a's wrap.
    Envelope b(QStringLiteral("zvlPreferred"), QStringLiteral("node-b"));
    SecureBytes out;
    QString err;
    // The error names the missing fallback, not a MAC mismatch: the wrap node is checked before
    // 'B' is tried on node-a's wrap.
    ASSERT_FALSE(b.service->unwrapContentKey(key48('B'), meta, &out, &err));
    EXPECT_EQ(err, QLatin1String("receiver_fallback_envelope_missing"));

    KivsCryptoFileMeta received = meta;
    // The caller hands over the content key in the clear; the call wraps it under node-b's master
    // key and replaces the local wrap.
    ASSERT_TRUE(b.service->rewrapLocalFallback(key48('B'), key48('C'), &received, &err)) << qPrintable(err);
    EXPECT_EQ(received.localWrapNodeId, QLatin1String("node-b"));
    EXPECT_NE(received.wrappedKey, meta.wrappedKey);
    EXPECT_EQ(received.zvlEnvelope, meta.zvlEnvelope) << "every other field stays";
    EXPECT_EQ(received.providerNodeId, QLatin1String("node-a"));
    // The same call that failed above now succeeds, because the record's wrap node is node-b and
    // the wrap was made under 'B'.
    ASSERT_TRUE(b.service->unwrapContentKey(key48('B'), received, &out, &err)) << qPrintable(err);
    EXPECT_EQ(out.bytes(), QByteArray(48, 'C'));

    // Each row breaks one of two conditions: the node's policy must allow a local wrap, and so
    // must the record's fallback. Either one alone is enough to refuse.
    struct Refusal {
        const char *name;
        QString provider;
        QString fallback;
    } refusals[] = {
        {"zvlRequired node", QStringLiteral("zvlRequired"), QStringLiteral("rado")},
        {"record without fallback", QStringLiteral("zvlPreferred"), QStringLiteral("none")},
    };
    for (const Refusal &r : refusals) {
        Envelope e(r.provider, QStringLiteral("node-b"));
        KivsCryptoFileMeta m = meta;
        m.fallbackProvider = r.fallback;
        // Snapshot for showing that a refused rewrap leaves the earlier wrap and its node id in
        // place.
        const KivsCryptoFileMeta before = m;
        EXPECT_FALSE(e.service->rewrapLocalFallback(key48('B'), key48('C'), &m, &err)) << r.name;
        EXPECT_EQ(err, QLatin1String("local_fallback_disabled")) << r.name;
        EXPECT_EQ(m.wrappedKey, before.wrappedKey) << r.name;
        EXPECT_EQ(m.localWrapNodeId, before.localWrapNodeId) << r.name;
    }
}
