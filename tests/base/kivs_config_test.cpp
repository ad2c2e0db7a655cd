// Configuration loading and validation: one table of cases (a case per rule and its code) over
// a smallest valid file, plus the readers' normalisation, the environment overrides and the
// load failures.
#include "base/kivs_config.h"
#include "support/kivs_config_test_pki.h"
#include "support/kivs_message_capture.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

// Readable failure output for the texts compared below.
namespace {

// Sets a value at a dotted key path, creating the sections on the way.
void setPath(QJsonObject &obj, const QString &path, const QJsonValue &value)
{
    // The path is taken apart one section at a time: "auth.sms.provider" becomes the head "auth"
    // and the rest "sms.provider", until no dot is left and the value is set. A key that itself
    // contains a dot cannot be reached this way.
    const int dot = path.indexOf(QLatin1Char('.'));
    if (dot < 0) {
        // An undefined value takes the member out, which is how the cases express an absent key.
        // Null is different: it stays in the object as a member.
        if (value.isUndefined())
            obj.remove(path);
        else
            obj.insert(path, value);
        return;
    }
    const QString head = path.left(dot);
    // A missing section, or a member that is not an object, reads as an empty object here, so it
    // is replaced by a section that holds just the new member.
    QJsonObject child = obj.value(head).toObject();
    setPath(child, path.mid(dot + 1), value);
    // The child is a copy, so the change is lost unless it is put back under its name. Removing a
    // key from a section that did not exist therefore leaves that section behind, empty.
    obj.insert(head, child);
}

// The starting point of the other valid files. The case table takes away or spoils these members
// to reach the "missing" codes, so an added member can hide a rule that should have failed. The
// folders need not exist, as loading does not look for them. The port 18080 is repeated by the
// rows in which "web.port" must clash with it.
QJsonObject smallestValid()
{
    QJsonObject o;
    setPath(o, QStringLiteral("nodeId"), QStringLiteral("node-a"));
    setPath(o, QStringLiteral("dataRoot"), QStringLiteral("/srv/kivs/data"));
    setPath(o, QStringLiteral("dbPath"), QStringLiteral("/srv/kivs/kivs.db"));
    setPath(o, QStringLiteral("tenant.corpId"), QStringLiteral("corp-a"));
    setPath(o, QStringLiteral("auth.sessionPepper"), QStringLiteral("s-pepper"));
    setPath(o, QStringLiteral("auth.passwordPepper"), QStringLiteral("p-pepper"));
    setPath(o, QStringLiteral("listen.port"), 18080);
    return o;
}

// Certificates, keys and control files for the node mTLS rules, made once for the suite.
struct MtlsFiles {
    // The folder lives as long as this record and holds all the files below, so the paths stay
    // usable for each test that goes through files().
    kivstest::TempDir dir;
    // Each path differs from the valid set in one respect: otherEcKey is of the certificate's kind
    // but belongs to another pair, rsaKey is of another kind, and the two extra certificates
    // change just the common name. A row that swaps one of them in can then fail for that reason
    // alone.
    QString ca, crl, cert, key, otherEcKey, rsaKey, certBlankCn, certUpperCn, exe, rel = QStringLiteral("rel/x");
    // The PEM bytes are kept next to the paths so that a copy under another name is still a
    // matching certificate or key. A file with other contents would be refused as a mismatch
    // before its name is judged.
    QByteArray certPem, keyPem;

    // A copy of the node's certificate (or key) under a name nginx could not take, so that the
    // rules accept the file and only the front proxy's judgement is left to refuse it.
    QString certNamed(const QString &name) { return write(name, certPem); }
    // Pairs with the certificate of the same set, so the check that both belong together passes
    // and the name decides the outcome.
    QString keyNamed(const QString &name) { return write(name, keyPem); }

    // An existing file of that name is replaced. The file object is closed when the function
    // returns, so the bytes are on disk before a caller hands the path to the loader. The name may
    // contain blanks, line feeds or quotes, as it goes straight to the file system and not through
    // a shell.
    QString write(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.file(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }

    MtlsFiles()
    {
        // Three keys are enough for the identity rules: the node's own, a second of the same kind,
        // and an RSA key. The second matters because a check that compares just the kind of key
        // would accept it.
        EVP_PKEY *a = EVP_EC_gen("P-256");
        EVP_PKEY *b = EVP_EC_gen("P-256");
        EVP_PKEY *r = EVP_RSA_gen(2048);
        // The common name equals the "nodeId" of smallestValid(), which the identity rule
        // compares. Renaming the node there without changing it here makes the mTLS rows fail with
        // node_auth_client_identity_mismatch.
        certPem = kivstest::pemCert(a, "node-a");
        cert = write(QStringLiteral("cert.pem"), certPem);
        // The same key with a different common name: blanks around the name are accepted, while
        // "Node-A" for "node-a" is a mismatch. Using the same key rules out the key as the cause.
        certBlankCn = write(QStringLiteral("cert-blank.pem"), kivstest::pemCert(a, " node-a "));
        certUpperCn = write(QStringLiteral("cert-upper.pem"), kivstest::pemCert(a, "Node-A"));
        keyPem = kivstest::pemKey(a);
        key = write(QStringLiteral("key.pem"), keyPem);
        otherEcKey = write(QStringLiteral("other-ec.pem"), kivstest::pemKey(b));
        rsaKey = write(QStringLiteral("rsa.pem"), kivstest::pemKey(r));
        // The validation asks for the presence of the CA and CRL files, not for their contents:
        // rows below load with files that hold just "ca" or "crl".
        ca = write(QStringLiteral("ca.pem"), kivstest::pemCert(a, "ca"));
        crl = write(QStringLiteral("crl.pem"), "crl");
        // One existing file with an absolute path stands in for each control file and program of
        // the managed rows, because loading checks that they are there and does not start them.
        exe = write(QStringLiteral("apply.sh"), "#!/bin/sh\n");
        // Just the PEM bytes and the files outlive the constructor, so the keys can be released
        // once the last of them has been written.
        EVP_PKEY_free(a);
        EVP_PKEY_free(b);
        EVP_PKEY_free(r);
    }
};

// The set is made at the first call and shared from then on, which spares each test the generation
// of the keys. Tests may add files to the folder but must not change the shared ones, since later
// cases read them too.
MtlsFiles &files()
{
    static MtlsFiles f;
    return f;
}

// A complete mTLS file, built so that one edit breaks one rule. "node-b" appears in the allowed
// peers, in the certificate subjects and in the peer list, and the three must agree: allowing
// "node-c" without a subject gives missing_node_auth_peer_certificate_subject:node-c.
QJsonObject mtlsValid()
{
    MtlsFiles &f = files();
    QJsonObject o = smallestValid();
    setPath(o, QStringLiteral("nodeAuth.mode"), QStringLiteral("mtls"));
    setPath(o, QStringLiteral("nodeAuth.trustedCaPath"), f.ca);
    setPath(o, QStringLiteral("nodeAuth.clientCertificatePath"), f.cert);
    setPath(o, QStringLiteral("nodeAuth.clientPrivateKeyPath"), f.key);
    setPath(o, QStringLiteral("nodeAuth.clientCrlPath"), f.crl);
    setPath(o, QStringLiteral("nodeAuth.trustedProxyIps"), QJsonArray{QStringLiteral("127.0.0.1"), QStringLiteral("::1")});
    setPath(o, QStringLiteral("nodeAuth.allowedPeers"), QJsonArray{QStringLiteral("node-b")});
    setPath(o, QStringLiteral("nodeAuth.peerCertificateSubjects"), QJsonObject{{QStringLiteral("node-b"), QStringLiteral("CN=node-b")}});
    o.insert(QStringLiteral("peers"), QJsonArray{QJsonObject{{QStringLiteral("nodeId"), QStringLiteral("node-b")},
                                                             {QStringLiteral("apiBase"), QStringLiteral("https://b.example:18443")},
                                                             {QStringLiteral("fileBase"), QStringLiteral("https://b.example:8443/f")},
                                                             {QStringLiteral("certFingerprint"), QStringLiteral("ab:cd")}}});
    return o;
}

// The variant in which the peers' authorisation comes from managed state. It starts from the mTLS
// file because the node's own certificate, key, CA and CRL are still set in it.
QJsonObject managedValid()
{
    MtlsFiles &f = files();
    QJsonObject o = mtlsValid();
    setPath(o, QStringLiteral("nodeAuth.peerAuthorizationSource"), QStringLiteral("managedState"));
    // The static lists are taken out to show that this source works without them. A plain mTLS
    // file without allowed peers is refused with missing_node_auth_allowed_peers.
    setPath(o, QStringLiteral("nodeAuth.allowedPeers"), QJsonValue::Undefined);
    setPath(o, QStringLiteral("nodeAuth.peerCertificateSubjects"), QJsonValue::Undefined);
    // Each of these five must be the absolute path of an existing file. The rows that set one to
    // "ca.pem" or remove it get managed_node_mtls_control_file_unavailable with the path as
    // written, which is empty for a removed one.
    for (const char *k : {"peerStatePath", "localCaPath", "localCrlPath", "identityBundlePath", "applyProgram"})
        setPath(o, QStringLiteral("nodeAuth.") + QLatin1String(k), f.exe);
    return o;
}

// The valid file for a given provider. Crypto has to be switched on here, because the settings of
// a disabled section are not validated and the rows built on this would then load whatever they
// contain.
QJsonObject cryptoValid(const QString &provider)
{
    QJsonObject o = smallestValid();
    setPath(o, QStringLiteral("crypto.enabled"), true);
    setPath(o, QStringLiteral("crypto.provider"), provider);
    setPath(o, QStringLiteral("crypto.libPath"), QStringLiteral("/opt/rado/librado.so"));
    setPath(o, QStringLiteral("crypto.masterKeyPath"), QStringLiteral("/srv/kivs/master.key"));
    // With the required provider the default fallback is refused, as the row that removes this key
    // shows. An empty text is accepted in the same way as "none", whereas the "rado" provider
    // refuses "none".
    if (provider == QLatin1String("zvlRequired"))
        setPath(o, QStringLiteral("crypto.fallbackProvider"), QStringLiteral("none"));
    // The key service section is left out for "rado", which does not look at it: a row that sets
    // an otherwise refused "spmType" there still loads.
    if (provider != QLatin1String("rado")) {
        QJsonObject z{{QStringLiteral("enabled"), true},
                      {QStringLiteral("libPath"), QStringLiteral("/opt/zvl/libZvlApi.so")},
                      {QStringLiteral("qdnsUrl"), QStringLiteral("https://qdns.example")},
                      {QStringLiteral("peerAccount"), QStringLiteral("peer")}};
        // The values need only be non-empty. Emptying one of them, such as "pin", is enough for
        // missing_zvl_credentials. The peer account is set apart from them because it has a code
        // of its own, missing_zvl_peer_account.
        for (const char *k : {"orgCode", "orgKey", "account", "appID", "pin", "authCode"})
            z.insert(QLatin1String(k), QStringLiteral("v"));
        // The section is put in whole, after it has been filled, so a later edit through setPath()
        // can still change a single member of it.
        setPath(o, QStringLiteral("crypto.zvl"), z);
    }
    return o;
}

// One row of the validation table. The file is kept as a function and not as an object, so it is
// put together when its row runs, and the name identifies the row in a failure.
struct Case {
    const char *name;
    std::function<QJsonObject()> make;
    QString expected; // empty: loads and validates
};

using Edit = std::pair<QString, QJsonValue>;

// Makes a variant of a base file. The edits are applied in their order, so a later one can
// overwrite or refine an earlier one, for instance first a section and then a member of it.
std::function<QJsonObject()> with(std::function<QJsonObject()> base, std::vector<Edit> edits)
{
    // Both arguments are captured by value because the returned function is called long after this
    // call has ended; references would point to objects that are gone.
    return [base, edits] {
        // Each call starts from a new base object, so the edits of one row cannot reach another
        // row or a second call of the same one.
        QJsonObject o = base();
        for (const auto &e : edits)
            setPath(o, e.first, e.second);
        return o;
    };
}

// Replaces the whole peer list by one entry. On the mTLS base this removes the "node-b" entry but
// keeps its place in the allowed peers and subjects, so an entry for "node-c" tests a peer that is
// configured but not allowed.
std::function<QJsonObject()> peer(std::function<QJsonObject()> base, QJsonObject entry)
{
    return [base, entry] {
        QJsonObject o = base();
        o.insert(QStringLiteral("peers"), QJsonArray{entry});
        return o;
    };
}

// The switch is left out by default, and an absent switch counts as enabled. Its type is open on
// purpose: the rows pass false, the texts "false" and " 0 ", which disable the peer, and "maybe",
// which cannot be read and leaves it enabled.
QJsonObject peerEntry(const char *id, const char *api, const char *file, QJsonValue enabled = QJsonValue::Undefined)
{
    QJsonObject p{{QStringLiteral("nodeId"), QLatin1String(id)},
                  {QStringLiteral("apiBase"), QLatin1String(api)},
                  {QStringLiteral("fileBase"), QLatin1String(file)},
                  {QStringLiteral("certFingerprint"), QStringLiteral("ab")}};
    // An undefined value means that the member is absent, so the loader's own default is tested
    // instead of a value written here.
    if (!enabled.isUndefined())
        p.insert(QStringLiteral("enabled"), enabled);
    return p;
}

// Used as the value of an edit it removes the key, by the rule in setPath(). This keeps "absent"
// apart from "empty", which rows write as "" and which can have another result: "fallbackProvider"
// is refused when removed but accepted when empty for the required provider.
const QJsonValue U = QJsonValue::Undefined;

// Building the table writes files: certNamed(), keyNamed() and write() run while the list is put
// together, not when a row is loaded. A row with a path such as "a;b" therefore finds its file,
// and a refusal comes from the name. The rows that expect "not found" name a path which nothing
// has written.
std::vector<Case> cases()
{
    // Rows that break two rules fix which one is reported. TLS arguments alone give
    // incomplete_web_tls_control, but with "web.port" at 18080 as well the code is bad_web_port. A
    // dollar in the data root gives bad_data_root, but with a poll interval of 0 the earlier
    // bad_xfer_config wins. Moving a rule in the loader can therefore fail rows that have nothing
    // to do with its own value.
    const auto base = [] { return smallestValid(); };
    // The mTLS base does not set the listener port, so it has the default 18443. One row relies on
    // this: the text "19443" cannot be read as a port, the default is used instead, and that
    // clashes with "web.port" 18443. Had the text been converted, the row would load.
    const auto mtls = [] { return mtlsValid(); };
    // A peer "node-c" that is not in the allowed list is refused on the mTLS base and accepted on
    // this one, where the list is not the source of the authorisation.
    const auto managed = [] { return managedValid(); };
    // The limits depend on the provider: the rows refuse a frame size of 8192 for "rado" and of
    // 1023 for the required provider. For "rado" the library path may be left out once the bulk
    // provider is "openssl".
    const auto rado = [] { return cryptoValid(QStringLiteral("rado")); };
    const auto zreq = [] { return cryptoValid(QStringLiteral("zvlRequired")); };
    const auto zpref = [] { return cryptoValid(QStringLiteral("zvlPreferred")); };
    // Taken by reference, as the rows both read the shared paths and add new files to the folder.
    MtlsFiles &f = files();
    // The prefixes are joined to the last part of a key, so "web.tls." and "statePath" reach
    // setPath() as one dotted path.
    const QString tls = QStringLiteral("web.tls.");
    const QString na = QStringLiteral("nodeAuth.");
    const QString zvl = QStringLiteral("crypto.zvl.");
    // Where a limit matters, rows stand on both sides of it: a bootstrap corp id of 128 characters
    // loads and one of 129 does not; the listener port 65535 loads and 65536 does not. A chunk
    // size of 9007199254740991 loads, but 9007199254740992 is refused, since from there on a
    // double no longer tells neighbouring integers apart. A new limit needs both rows as well,
    // because the refused one alone would pass with a limit set too low.
    return {
        {"smallest valid file", base, {}},
        {"empty object", [] { return QJsonObject(); }, "missing_node_id"},
        {"corp id required in multi mode", with(base, {{"tenant.corpId", U}, {"tenant.mode", "multi"}}), "missing_tenant_corp_id"},
        {"an existing tenant's corp id is not judged", with(base, {{"tenant.corpId", "acme.cn"}}), {}},
        {"bootstrap corp id with a dot", with(base, {{"bootstrap.enabled", true}, {"bootstrap.corpId", "acme.cn"}}),
         "bad_bootstrap_corp_id"},
        {"bootstrap corp id too long",
         with(base, {{"bootstrap.enabled", true}, {"bootstrap.corpId", QString(129, 'c')}}), "bad_bootstrap_corp_id"},
        {"bootstrap corp id of the longest length",
         with(base, {{"bootstrap.enabled", true}, {"bootstrap.corpId", QString(128, 'c')}}), {}},
        {"bootstrap off: its corp id unused", with(base, {{"bootstrap.enabled", false}, {"bootstrap.corpId", "acme.cn"}}),
         {}},
        {"data root", with(base, {{"dataRoot", ""}}), "missing_data_root"},
        {"db path", with(base, {{"dbPath", 5}}), "missing_db_path"},
        {"session pepper", with(base, {{"auth.sessionPepper", U}}), "missing_session_pepper"},
        {"password pepper", with(base, {{"auth.passwordPepper", ""}}), "missing_password_pepper"},
        {"session lifetime zero", with(base, {{"auth.sessionTtlSec", 0}}), "bad_session_ttl"},
        {"session lifetime negative", with(base, {{"auth.sessionTtlSec", -60}}), "bad_session_ttl"},
        {"sms provider blank", with(base, {{"auth.sms.provider", "  "}}), "missing_sms_provider"},
        {"sms provider case", with(base, {{"auth.sms.provider", "Aliyun"}}), "bad_sms_provider"},
        {"sms attempts while disabled", with(base, {{"auth.sms.maxAttempts", 0}}), "bad_sms_config"},
        {"sms cooldown negative", with(base, {{"auth.sms.resendCooldownSeconds", -1}}), "bad_sms_config"},
        {"sms cooldown zero", with(base, {{"auth.sms.resendCooldownSeconds", 0}}), {}},
        {"listen port absent", with(base, {{"listen.port", U}}), "bad_listen_port"},
        {"listen port as digits text", with(base, {{"listen.port", "18080"}}), "bad_listen_port"},
        {"listen port above 65535", with(base, {{"listen.port", 70000}}), {}},
        {"web tls port equals listen", with(base, {{tls + "statePath", "/s"}, {"web.port", 18080}}), "bad_web_port"},
        {"web tls incomplete", with(base, {{tls + "statePath", "/s"}, {tls + "certificatePath", "/c"}}), "incomplete_web_tls_control"},
        {"web tls relative", with(base, {{tls + "statePath", "/s"}, {tls + "certificatePath", "/c"}, {tls + "privateKeyPath", "k"}, {tls + "applyProgram", "/a"}}), "web_tls_control_path_not_absolute"},
        {"web tls timeout", with(base, {{tls + "statePath", "/s"}, {tls + "certificatePath", "/c"}, {tls + "privateKeyPath", "/k"}, {tls + "applyProgram", "/a"}, {tls + "applyTimeoutMs", 120001}}), "bad_web_tls_apply_timeout"},
        {"web tls complete", with(base, {{tls + "statePath", " /s "}, {tls + "certificatePath", "/c"}, {tls + "privateKeyPath", "/k"}, {tls + "applyProgram", "/a"}}), {}},
        {"web tls arguments only", with(base, {{tls + "applyArguments", QJsonArray{"x"}}}), "incomplete_web_tls_control"},
        {"web tls arguments only, port clash", with(base, {{tls + "applyArguments", QJsonArray{"x"}}, {"web.port", 18080}}), "bad_web_port"},
        {"supervision role case", with(base, {{"supervision.role", "Park"}}), "bad_supervision_role"},
        {"supervision role trimmed", with(base, {{"supervision.role", " park "}}), {}},
        {"supervision page row", with(base, {{"supervision.sync.pageRow", 501}}), "bad_supervision_sync_config"},
        {"supervision parents listed", with(base, {{"supervision.parentNodeIds", QJsonArray{"reg-1", "reg-2"}}}), {}},
        {"supervision parents empty list", with(base, {{"supervision.parentNodeIds", QJsonArray{}}}), {}},
        {"supervision parents not a list", with(base, {{"supervision.parentNodeIds", "reg-1"}}), "bad_supervision_parent_node_ids"},
        {"supervision parents blank id", with(base, {{"supervision.parentNodeIds", QJsonArray{"reg-1", " "}}}), "bad_supervision_parent_node_ids"},
        {"maintenance interval", with(base, {{"maintenance.intervalSeconds", 0}}), "bad_maintenance_interval"},
        {"storage negative stop line", with(base, {{"storage.dataStopLineBytes", "-1"}}), "bad_storage_capacity_config"},
        {"storage inode reserve", with(base, {{"storage.inodeReserveCount", 65537}}), "bad_storage_capacity_config"},
        {"storage control state relative", with(base, {{"storage.controlStatePath", "state.json"}}), "storage_control_state_path_not_absolute"},
        {"storage system root relative", with(base, {{"storage.systemControlRootPath", "ctl"}}), "storage_system_control_path_not_absolute"},
        {"chunk size", with(base, {{"transfer.chunkSize", "0"}}), "bad_chunk_size"},
        {"chunk size past the exact integers", with(base, {{"transfer.chunkSize", 9007199254740992.0}}), "bad_chunk_size"},
        {"chunk size written with an exponent", with(base, {{"transfer.chunkSize", 1e20}}), "bad_chunk_size"},
        {"chunk size of the largest exact integer", with(base, {{"transfer.chunkSize", 9007199254740991.0}}), {}},
        {"chunk size above nginx's usual body limit", with(base, {{"transfer.chunkSize", 134217728}}), {}},
        {"max chunk count", with(base, {{"transfer.maxChunkCount", 0}}), "bad_max_chunk_count"},
        {"more chunks than chunk names", with(base, {{"transfer.maxChunkCount", 1000001}}), "bad_max_chunk_count"},
        {"max file count", with(base, {{"transfer.maxFileCount", 0}}), "bad_max_file_count"},
        {"node auth mode case", with(base, {{na + "mode", "MTLS"}}), "bad_node_auth_mode"},
        {"peer authorization source", with(base, {{na + "peerAuthorizationSource", "file"}}), "bad_node_peer_authorization_source"},
        {"mtls valid", mtls, {}},
        {"mtls ca missing", with(mtls, {{na + "trustedCaPath", U}}), "missing_node_auth_trusted_ca_path"},
        {"mtls ca not found", with(mtls, {{na + "trustedCaPath", "/nope/ca.pem"}}), "node_auth_trusted_ca_not_found:/nope/ca.pem"},
        {"mtls relative ca is looked for beside the configuration", with(mtls, {{na + "trustedCaPath", "nope/ca.pem"}}), "node_auth_trusted_ca_not_found:/etc/nope/ca.pem"},
        {"mtls cert missing", with(mtls, {{na + "clientCertificatePath", " "}}), "missing_node_auth_client_certificate_path"},
        {"mtls cert not found", with(mtls, {{na + "clientCertificatePath", "/nope/c"}}), "node_auth_client_certificate_not_found:/nope/c"},
        {"mtls key missing", with(mtls, {{na + "clientPrivateKeyPath", U}}), "missing_node_auth_client_private_key_path"},
        {"mtls key not found", with(mtls, {{na + "clientPrivateKeyPath", "/nope/k"}}), "node_auth_client_private_key_not_found:/nope/k"},
        {"mtls crl not found", with(mtls, {{na + "clientCrlPath", "/nope/crl"}}), "missing_node_auth_client_crl_path"},
        {"mtls key of another certificate, same kind", with(mtls, {{na + "clientPrivateKeyPath", f.otherEcKey}}), "node_auth_client_identity_mismatch"},
        {"mtls rsa key with ec certificate", with(mtls, {{na + "clientPrivateKeyPath", f.rsaKey}}), "node_auth_client_identity_mismatch"},
        {"mtls common name with blanks", with(mtls, {{na + "clientCertificatePath", f.certBlankCn}}), {}},
        {"mtls common name case differs", with(mtls, {{na + "clientCertificatePath", f.certUpperCn}}), "node_auth_client_identity_mismatch"},
        {"mtls listener port clash", with(mtls, {{na + "nodeListenerPort", 19080}}), "bad_node_auth_listener"},
        {"mtls listener port zero", with(mtls, {{na + "nodeListenerPort", 0}}), "bad_node_auth_listener"},
        {"mtls listener port 65536", with(mtls, {{na + "nodeListenerPort", 65536}}), "bad_node_auth_listener"},
        {"mtls listener port above 65535", with(mtls, {{na + "nodeListenerPort", 70000}}), "bad_node_auth_listener"},
        {"mtls listener port 65535", with(mtls, {{na + "nodeListenerPort", 65535}}), {}},
        // A port its reader cannot take reads as the default port (and is named in a warning).
        {"mtls listener port with a letter", with(mtls, {{na + "nodeListenerPort", "18443x"}}), {}},
        {"mtls listener port negative, as text", with(mtls, {{na + "nodeListenerPort", "-1"}}), {}},
        {"mtls listener port with a fraction", with(mtls, {{na + "nodeListenerPort", 18443.5}}), {}},
        {"mtls listener port a switch", with(mtls, {{na + "nodeListenerPort", true}}), {}},
        {"mtls listener port as digits text, the default clashing", with(mtls, {{na + "nodeListenerPort", "19443"}, {"web.port", 18443}}), "bad_node_auth_listener"},
        {"mtls listener port null, the default", with(mtls, {{na + "nodeListenerPort", QJsonValue::Null}}), {}},
        // What scripts/run-node.sh renders into nginx is judged as nginx takes it, on the values
        // as read, once the rules hold.
        {"mtls listener host trimmed", with(mtls, {{na + "nodeListenerHost", " 0.0.0.0 "}}), {}},
        {"mtls listener host with a semicolon", with(mtls, {{na + "nodeListenerHost", "127.0.0.1;"}}), "bad_node_auth_field:nodeListenerHost"},
        {"mtls listener host with a brace", with(mtls, {{na + "nodeListenerHost", "node{a"}}), "bad_node_auth_field:nodeListenerHost"},
        {"mtls listener host with a blank inside", with(mtls, {{na + "nodeListenerHost", "node a"}}), "bad_node_auth_field:nodeListenerHost"},
        {"mtls listener host with its port", with(mtls, {{na + "nodeListenerHost", "127.0.0.1:18443"}}), "bad_node_auth_field:nodeListenerHost"},
        {"mtls listener host in brackets", with(mtls, {{na + "nodeListenerHost", "[::1]"}}), "bad_node_auth_field:nodeListenerHost"},
        {"mtls listener host not a text, the default", with(mtls, {{na + "nodeListenerHost", 5}}), {}},
        {"mtls listener host empty", with(mtls, {{na + "nodeListenerHost", ""}}), "bad_node_auth_listener"},
        {"mtls listener host blank", with(mtls, {{na + "nodeListenerHost", "  "}}), "bad_node_auth_listener"},
        {"mtls listener host IPv6", with(mtls, {{na + "nodeListenerHost", "::1"}}), {}},
        {"mtls listener host name", with(mtls, {{na + "nodeListenerHost", "node-a.example"}}), {}},
        {"mtls listener host any address", with(mtls, {{na + "nodeListenerHost", "*"}}), {}},
        {"listener host not judged without mtls", with(base, {{na + "nodeListenerHost", "a b"}}), {}},
        {"mtls certificate with blanks around it, trimmed", with(mtls, {{na + "clientCertificatePath", " " + f.cert + " "}}), {}},
        {"mtls key with a leading blank, trimmed", with(mtls, {{na + "clientPrivateKeyPath", " " + f.key}}), {}},
        // Rendered quoted, a path may hold what ends or breaks an unquoted word in nginx; "$"
        // (a variable there) and control characters stay refused.
        {"mtls certificate with a blank inside", with(mtls, {{na + "clientCertificatePath", f.certNamed("ce rt.pem")}}), {}},
        {"mtls certificate with a tab", with(mtls, {{na + "clientCertificatePath", f.certNamed("a\tb")}}), "bad_node_auth_field:clientCertificatePath"},
        {"mtls certificate with a newline", with(mtls, {{na + "clientCertificatePath", f.certNamed("a\nssl_verify_client off")}}), "bad_node_auth_field:clientCertificatePath"},
        {"mtls certificate with a semicolon", with(mtls, {{na + "clientCertificatePath", f.certNamed("a;b")}}), {}},
        {"mtls certificate with an opening brace", with(mtls, {{na + "clientCertificatePath", f.certNamed("a{b")}}), {}},
        {"mtls certificate with a closing brace", with(mtls, {{na + "clientCertificatePath", f.certNamed("a}b")}}), {}},
        {"mtls certificate with a quote", with(mtls, {{na + "clientCertificatePath", f.certNamed("a\"b")}}), {}},
        {"mtls certificate with an apostrophe", with(mtls, {{na + "clientCertificatePath", f.certNamed("a'b")}}), {}},
        {"mtls certificate with a backslash", with(mtls, {{na + "clientCertificatePath", f.certNamed("a\\b")}}), {}},
        {"mtls certificate with a hash", with(mtls, {{na + "clientCertificatePath", f.certNamed("a#b")}}), {}},
        {"mtls certificate with a dollar", with(mtls, {{na + "clientCertificatePath", f.certNamed("$ssl_client_s_dn")}}), "bad_node_auth_field:clientCertificatePath"},
        {"mtls certificate with a control character", with(mtls, {{na + "clientCertificatePath", f.certNamed("a\x1b")}}), "bad_node_auth_field:clientCertificatePath"},
        {"mtls certificate with a semicolon, missing", with(mtls, {{na + "clientCertificatePath", "/srv/a;b"}}), "node_auth_client_certificate_not_found:/srv/a;b"},
        {"mtls certificate with a DEL", with(mtls, {{na + "clientCertificatePath", f.certNamed("a\x7f")}}), "bad_node_auth_field:clientCertificatePath"},
        {"mtls key with a semicolon", with(mtls, {{na + "clientPrivateKeyPath", f.keyNamed("key.pem;")}}), {}},
        {"mtls key with a dollar", with(mtls, {{na + "clientPrivateKeyPath", f.keyNamed("key$1.pem")}}), "bad_node_auth_field:clientPrivateKeyPath"},
        {"mtls ca with a dollar", with(mtls, {{na + "trustedCaPath", f.write("ca$1.pem", "ca")}}), "bad_node_auth_field:trustedCaPath"},
        // The one file path that is not trimmed: its blank is part of the name.
        {"mtls ca with a trailing blank, missing", with(mtls, {{na + "trustedCaPath", f.ca + " "}}), "node_auth_trusted_ca_not_found:" + f.ca + " "},
        {"mtls ca with a trailing blank, present", with(mtls, {{na + "trustedCaPath", f.write("ca-blank.pem ", "ca")}}), {}},
        {"mtls ca with a line feed", with(mtls, {{na + "trustedCaPath", f.write("ca\nssl_verify_client off;", "ca")}}), "bad_node_auth_field:trustedCaPath"},
        {"mtls crl with a brace", with(mtls, {{na + "clientCrlPath", f.write("crl.pem}", "crl")}}), {}},
        {"mtls crl with a dollar", with(mtls, {{na + "clientCrlPath", f.write("crl$ssl_client_s_dn", "crl")}}), "bad_node_auth_field:clientCrlPath"},
        {"tls files not judged without mtls", with(base, {{na + "clientCrlPath", "a;b"}}), {}},
        {"data root with a blank", with(base, {{"dataRoot", "/srv/kivs/da ta"}}), {}},
        {"data root with a trailing blank (not trimmed)", with(base, {{"dataRoot", "/srv/kivs/data "}}), {}},
        {"data root with a dollar, after an earlier rule", with(base, {{"dataRoot", "/srv/kivs/a$b"}, {"xfer.pollIntervalMs", 0}}), "bad_xfer_config"},
        {"data root with a dollar", with(base, {{"dataRoot", "/srv/kivs/moved$1data"}}), "bad_data_root"},
        {"data root with a semicolon", with(base, {{"dataRoot", "/srv/kivs/a;b"}}), {}},
        {"data root with braces", with(base, {{"dataRoot", "/srv/kivs/a{b}"}}), {}},
        {"data root with a quote and a backslash", with(base, {{"dataRoot", "/srv/kivs/a\"b\\"}}), {}},
        {"data root with an apostrophe", with(base, {{"dataRoot", "/srv/kivs/it's"}}), {}},
        {"data root with a hash", with(base, {{"dataRoot", "/srv/kivs/#data"}}), {}},
        {"data root holding a placeholder's name", with(base, {{"dataRoot", "/srv/kivs/@MAX_BODY@"}}), {}},
        {"data root with a newline", with(base, {{"dataRoot", "/srv/kivs/a\nb"}}), "bad_data_root"},
        {"data root with a tab", with(base, {{"dataRoot", "/srv/kivs/a\tb"}}), "bad_data_root"},
        {"data root with an escape", with(base, {{"dataRoot", "/srv/kivs/a\x1b"}}), "bad_data_root"},
        {"relative data root with a blank", with(base, {{"dataRoot", "da ta"}}), {}},
        {"data root with an ampersand and letters beyond ASCII", with(base, {{"dataRoot", "/srv/R&D/donn\u00e9es"}}), {}},
        {"relative data root", with(base, {{"dataRoot", "data"}}), {}},
        {"mtls no trusted proxy", with(mtls, {{na + "trustedProxyIps", QJsonArray{" "}}}), "missing_node_auth_trusted_proxy_ips"},
        {"mtls backend host name", with(mtls, {{"listen.host", "localhost"}}), "node_mtls_backend_must_be_loopback_only"},
        {"mtls remote proxy", with(mtls, {{na + "trustedProxyIps", QJsonArray{"127.0.0.1", "10.0.0.1"}}}), "node_mtls_trusted_proxy_must_be_loopback"},
        {"mtls no allowed peers", with(mtls, {{na + "allowedPeers", U}}), "missing_node_auth_allowed_peers"},
        {"mtls subject missing", with(mtls, {{na + "allowedPeers", QJsonArray{"node-b", "node-c"}}}), "missing_node_auth_peer_certificate_subject:node-c"},
        {"managed state valid", managed, {}},
        {"managed state file relative", with(managed, {{na + "localCaPath", "ca.pem"}}), "managed_node_mtls_control_file_unavailable:ca.pem"},
        {"managed state file empty", with(managed, {{na + "applyProgram", U}}), "managed_node_mtls_control_file_unavailable:"},
        {"managed apply timeout", with(managed, {{na + "applyTimeoutMs", 0}}), "bad_node_mtls_apply_timeout"},
        {"managed identity control relative", with(managed, {{na + "identityControlProgram", "ctl"}}), "node_mtls_identity_control_unavailable:ctl"},
        {"managed identity control timeout", with(managed, {{na + "identityControlProgram", f.exe}, {na + "identityControlTimeoutMs", 120001}}), "bad_node_mtls_identity_control_timeout"},
        {"managed identity arguments alone", with(managed, {{na + "identityControlArguments", QJsonArray{"-x"}}}), "incomplete_node_mtls_identity_control"},
        {"xfer poll interval", with(base, {{"xfer.pollIntervalMs", 0}}), "bad_xfer_config"},
        {"xfer retry count zero", with(base, {{"xfer.maxRetryCount", 0}}), {}},
        {"antivirus provider", with(base, {{"antivirus.provider", "other"}}), "bad_antivirus_provider"},
        {"antivirus mode", with(base, {{"antivirus.mode", "socket"}}), "bad_antivirus_mode"},
        {"antivirus port while disabled", with(base, {{"antivirus.enabled", false}, {"antivirus.port", 0}}), "bad_antivirus_config"},
        {"antivirus socket", with(base, {{"antivirus.socketPath", ""}}), "missing_antivirus_socket_path"},
        {"antivirus socket while disabled", with(base, {{"antivirus.socketPath", ""}, {"antivirus.enabled", false}}), {}},
        {"antivirus tcp host", with(base, {{"antivirus.mode", "tcp"}, {"antivirus.host", " "}}), "missing_antivirus_tcp_host"},
        {"crypto disabled is not validated", with(base, {{"crypto.provider", "x"}, {"crypto.frameSize", 8192}}), {}},
        {"crypto rado valid", rado, {}},
        {"crypto provider", with(rado, {{"crypto.provider", "zvl"}}), "bad_crypto_provider"},
        {"crypto bulk provider", with(rado, {{"crypto.bulkProvider", "gmssl"}}), "bad_crypto_bulk_provider"},
        {"crypto rado fallback none", with(rado, {{"crypto.fallbackProvider", "none"}}), "bad_crypto_fallback_provider"},
        {"crypto required fallback rado", with(zreq, {{"crypto.fallbackProvider", U}}), "bad_crypto_fallback_provider"},
        {"crypto required fallback empty", with(zreq, {{"crypto.fallbackProvider", ""}}), {}},
        {"crypto mode", with(rado, {{"crypto.mode", "hsm"}}), "bad_crypto_mode"},
        {"crypto lib path", with(rado, {{"crypto.libPath", U}}), "missing_crypto_lib_path"},
        {"crypto openssl needs no lib path", with(rado, {{"crypto.libPath", U}, {"crypto.bulkProvider", "openssl"}}), {}},
        {"crypto master key", with(zpref, {{"crypto.masterKeyPath", ""}}), "missing_crypto_master_key_path"},
        {"crypto required needs no master key", with(zreq, {{"crypto.masterKeyPath", U}}), {}},
        {"crypto frame size", with(rado, {{"crypto.frameSize", 8192}}), "bad_crypto_frame_size"},
        {"crypto required frame size", with(zreq, {{"crypto.frameSize", 1023}}), "bad_crypto_frame_size"},
        {"crypto rado ignores key service", with(rado, {{zvl + "spmType", 2}}), {}},
        {"key service disabled", with(zreq, {{zvl + "enabled", false}}), "zvl_provider_disabled"},
        {"key service lib path", with(zpref, {{zvl + "libPath", " "}}), "missing_zvl_lib_path"},
        {"key service address", with(zpref, {{zvl + "qdnsUrl", U}}), "missing_zvl_qdns_url"},
        {"key service pin", with(zreq, {{zvl + "pin", ""}}), "missing_zvl_credentials"},
        {"key service peer account", with(zreq, {{zvl + "peerAccount", ""}}), "missing_zvl_peer_account"},
        {"key service medium type", with(zreq, {{zvl + "spmType", 2}}), "bad_zvl_spm_type"},
        {"key service timeout", with(zreq, {{zvl + "circuitOpenSeconds", 0}}), "bad_zvl_runtime_config"},
        {"peer not an object", [] { QJsonObject o = smallestValid(); o.insert(QStringLiteral("peers"), QJsonArray{5}); return o; }, "bad_peer_node_id"},
        {"peer is this node", peer(base, peerEntry("node-a", "a", "b", false)), "bad_peer_node_id"},
        {"peer base", peer(base, peerEntry("node-b", "a", "", false)), "bad_peer_base"},
        {"enabled peer without node auth", peer(base, peerEntry("node-b", "a", "b")), "node_auth_disabled_with_enabled_peer:node-b"},
        {"peer disabled by text", peer(base, peerEntry("node-b", "a", "b", "false")), {}},
        {"peer disabled by zero text", peer(base, peerEntry("node-b", "a", "b", " 0 ")), {}},
        {"peer enabled by unreadable text", peer(base, peerEntry("node-b", "a", "b", "maybe")), "node_auth_disabled_with_enabled_peer:node-b"},
        {"mtls peer fingerprint", [] { QJsonObject o = mtlsValid(); QJsonObject p = peerEntry("node-b", "https://b:1", "https://b:2"); p.insert(QStringLiteral("certFingerprint"), QStringLiteral(" ")); o.insert(QStringLiteral("peers"), QJsonArray{p}); return o; }, "missing_peer_mtls_certificate_fingerprint:node-b"},
        {"mtls peer not allowed", peer(mtls, peerEntry("node-c", "https://c:1", "https://c:2")), "peer_not_in_node_auth_allowed_peers:node-c"},
        {"managed peer need not be allowed", peer(managed, peerEntry("node-c", "https://c:1", "https://c:2")), {}},
        {"mtls peer without port", peer(mtls, peerEntry("node-b", "HTTPS://b.example", "https://b:2")), "node_mtls_peer_https_listener_required:node-b"},
        {"mtls peer plain http", peer(mtls, peerEntry("node-b", "https://b:1", "http://b:2")), "node_mtls_peer_https_listener_required:node-b"},
        {"mtls disabled peer without port", peer(mtls, peerEntry("node-b", "https://b", "https://b", false)), {}},
        {"unknown node auth keys, first sorted", with(base, {{na + "zeta", 1}, {na + "alpha", 1}}), "unsupported_node_auth_field:alpha"},
        {"unknown peer key", peer(base, QJsonObject{{QStringLiteral("nodeID"), QStringLiteral("x")}}), "unsupported_peer_field:nodeID"},
        {"unknown keys elsewhere ignored", with(base, {{"web.extra", 1}, {"other", 1}, {"jsonDir", 1}}), {}},
        {"archive in the data folder", with(base, {{"archive.rootDir", "/srv/kivs/data"}}), "bad_archive_root"},
        {"archive in the data folder, spelt otherwise", with(base, {{"archive.rootDir", "/srv/kivs//data/"}}),
         "bad_archive_root"},
        {"archive beside the data folder", with(base, {{"archive.rootDir", "/srv/kivs/archive"}}), {}},
        {"data folder inside the archive", with(base, {{"archive.rootDir", "/srv/kivs"}}), "bad_archive_root"},
        {"archive inside the data folder", with(base, {{"archive.rootDir", "/srv/kivs/data/archive"}}), {}},
        {"archive whose name begins like the data folder", with(base, {{"archive.rootDir", "/srv/kivs/dat"}}), {}},
    };
}

TEST(KivsConfigValidation, EveryRuleAndItsCode)
{
    // The rows share no state beyond the files on disk, so they can be added or moved freely. A
    // failed row does not stop the ones after it, as the checks inside are not fatal.
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        QString err;
        // The configuration file itself does not exist and is not needed: its path serves as the
        // base for relative names. This is why the relative CA "nope/ca.pem" is reported as
        // missing at "/etc/nope/ca.pem".
        const KivsConfig cfg = KivsConfig::fromJsonObject(QStringLiteral("/etc/kivs.json"), c.make(), &err);
        // The whole text is compared, including what follows the colon, so a code that names the
        // wrong field, peer or path fails here too. For a valid row the error must stay empty.
        EXPECT_EQ(err, c.expected);
        // The node id is set in nearly all of the files, so an empty one after a failure shows
        // that the values already read were not handed back along with the error.
        if (!c.expected.isEmpty()) {
            EXPECT_TRUE(cfg.nodeId.isEmpty()) << "a failed load returns the default record";
        }
    }
}

// The node's TLS files named relative to the configuration load from its folder, whatever the
// working directory, as the front proxy's node-facing server is rendered from them.
TEST(KivsConfigLoading, RelativeNodeAuthFilesResolveAgainstTheConfigurationFolder)
{
    // The shared files already lie in one folder under the names used below, so giving the loader
    // a configuration path in that folder is enough to find them.
    MtlsFiles &f = files();
    QJsonObject o = mtlsValid();
    setPath(o, QStringLiteral("nodeAuth.trustedCaPath"), QStringLiteral("ca.pem"));
    // The "./" must be gone from the result: the loaded path is compared with the plain absolute
    // one, which a mere joining of folder and name would not equal.
    setPath(o, QStringLiteral("nodeAuth.clientCertificatePath"), QStringLiteral("./cert.pem"));
    setPath(o, QStringLiteral("nodeAuth.clientPrivateKeyPath"), QStringLiteral("key.pem"));
    setPath(o, QStringLiteral("nodeAuth.clientCrlPath"), QStringLiteral("crl.pem"));
    QString err;
    // No kivs.json is written to the folder, as the object is passed in directly and the path
    // alone gives the folder.
    const KivsConfig c = KivsConfig::fromJsonObject(f.dir.file(QStringLiteral("kivs.json")), o, &err);
    // The paths below say nothing if the load was refused, because a refused load returns default
    // values; so the test stops here.
    ASSERT_EQ(err, QString());
    EXPECT_EQ(c.nodeAuth.trustedCaPath, f.ca);
    EXPECT_EQ(c.nodeAuth.clientCertificatePath, f.cert);
    EXPECT_EQ(c.nodeAuth.clientPrivateKeyPath, f.key);
    EXPECT_EQ(c.nodeAuth.clientCrlPath, f.crl);
}

// Loads an object that is expected to be valid and reports the error if it is not, without ending
// the test. The path is relative on purpose: the loader makes it absolute against the working
// directory, which one of the tests checks.
KivsConfig load(const QJsonObject &o)
{
    QString err;
    KivsConfig c = KivsConfig::fromJsonObject(QStringLiteral("kivs.json"), o, &err);
    EXPECT_EQ(err, QString());
    return c;
}

// A relative TLS file is read (trimmed where its key trims) from the configuration's folder, and
// judged as nginx is given it there once the rules have found it.
TEST(KivsConfigLoading, RelativeNodeAuthFilesAreJudgedWithTheConfigurationFolder)
{
    MtlsFiles &f = files();
    // Folders whose names nginx takes quoted, and one it could not take, each holding the node's
    // files.
    const auto folder = [&](const QString &name) {
        // Makes a subfolder with links to the shared files. The links keep the certificate and the
        // key a matching pair, and the files are found there, so that the folder's name is what
        // decides the result.
        const QString path = f.dir.file(name);
        EXPECT_TRUE(QDir().mkpath(path));
        // The targets are absolute paths, so the links resolve from the subfolder without any
        // regard to where it lies.
        for (const QString &file : {f.ca, f.cert, f.key, f.crl})
            QFile::link(file, path + QLatin1Char('/') + QFileInfo(file).fileName());
        return path;
    };
    // Two folders with opposite results: a blank can be given to nginx inside quotes, while "$"
    // starts a variable there even when quoted.
    const QString blank = folder(QStringLiteral("my node"));
    const QString dollar = folder(QStringLiteral("$node"));
    // The file must exist with the blank inside its name. Otherwise its row would be refused as
    // missing and would say nothing about the blank.
    f.write(QStringLiteral("crl .pem"), "crl");
    // Just the one key is made relative and the other files stay absolute, so an error can be
    // traced to that key.
    const auto relative = [](const char *key, const char *path) {
        QJsonObject o = mtlsValid();
        setPath(o, QStringLiteral("nodeAuth.") + QLatin1String(key), QLatin1String(path));
        return o;
    };
    const QString here = f.dir.file(QStringLiteral("kivs.json"));
    // The dollar row shows that the resolved path is judged, not the text in the file: "ca.pem"
    // has nothing to object to, but the folder it is joined to has. With absolute files the folder
    // does not matter. The last row keeps the CA's trailing blank, so the loader looks for "ca.pem
    // " and names it so, whereas " cert.pem " is trimmed and found.
    const struct {
        const char *name;
        QString configPath;
        QJsonObject file;
        QString expected;
    } cases[] = {
        {"absolute files, folder with a blank", blank + QStringLiteral("/kivs.json"), mtlsValid(), {}},
        {"a relative file, folder with a blank", blank + QStringLiteral("/kivs.json"), relative("trustedCaPath", "ca.pem"),
         {}},
        {"a relative file, folder with a dollar", dollar + QStringLiteral("/kivs.json"), relative("trustedCaPath", "ca.pem"),
         QStringLiteral("bad_node_auth_field:trustedCaPath")},
        {"a relative certificate with blanks around it", here, relative("clientCertificatePath", " cert.pem "), {}},
        {"a relative CRL with a blank inside", here, relative("clientCrlPath", "crl .pem"), {}},
        {"a relative CA with a trailing blank, missing", here, relative("trustedCaPath", "ca.pem "),
         QStringLiteral("node_auth_trusted_ca_not_found:") + f.ca + QLatin1Char(' ')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString err;
        // The returned record is not used, as the error alone tells how the path was judged.
        KivsConfig::fromJsonObject(c.configPath, c.file, &err);
        EXPECT_EQ(err, c.expected);
    }
}

// The warnings of a load that name a value its reader could not take, in the order read.
QStringList unreadableWarnings(const kivstest::MessageCapture &capture)
{
    // Picked out by the fixed part of the sentence and by level, so other messages of the load do
    // not disturb the comparison. If the wording in the loader changes, this must change with it,
    // or the tests that expect no warnings would pass without checking anything.
    return capture.matching({QStringLiteral("has a value its reader cannot take")}, QtWarningMsg);
}

// A value its reader cannot take is read as the reader's default (an int64 key's as 0), and is
// named at every load, whatever its outcome, with the value written and the value used; an absent
// member, null and a value the reader converts are no warning, and a secret is never shown.
TEST(KivsConfigLoading, ValuesTheirReaderCannotTakeAreNamedWithTheValueUsed)
{
    // Builds the full expected line. The written value appears in its JSON form, so the text
    // "18443x" is shown with its quotes and the number 5 without them. The three values are filled
    // in by one call, which keeps a "%" in one of them from being taken for a placeholder.
    const auto line = [](const char *key, const char *written, const char *used) {
        return QStringLiteral("configuration key %1 in /etc/kivs.json has a value its reader cannot take (%2): %3 is used")
            .arg(QLatin1String(key), QLatin1String(written), QLatin1String(used));
    };
    const auto base = [] { return smallestValid(); };
    const auto mtls = [] { return mtlsValid(); };
    // "warned" is the complete list for the row, so an empty list demands silence. The port as the
    // text "18443" is warned about although the result equals what was written, and "19443" shows
    // that the default and not the text is used. A secret is described by its type alone. Digits
    // in a text are a valid byte count ("4096" becomes 4096) but not a valid port, as the two
    // kinds of key have different readers.
    const struct {
        const char *name;
        QJsonObject file;
        QString err;
        QStringList warned;
        std::function<void(const KivsConfig &)> check;
    } cases[] = {
        {"a port with a letter", with(mtls, {{"nodeAuth.nodeListenerPort", "18443x"}})(), {},
         {line("nodeAuth.nodeListenerPort", "\"18443x\"", "18443")},
         [](const KivsConfig &c) { EXPECT_EQ(c.nodeAuth.nodeListenerPort, 18443); }},
        {"a port as a text of its own default", with(mtls, {{"nodeAuth.nodeListenerPort", "18443"}})(), {},
         {line("nodeAuth.nodeListenerPort", "\"18443\"", "18443")},
         [](const KivsConfig &c) { EXPECT_EQ(c.nodeAuth.nodeListenerPort, 18443); }},
        {"a port as a text of another port", with(mtls, {{"nodeAuth.nodeListenerPort", "19443"}})(), {},
         {line("nodeAuth.nodeListenerPort", "\"19443\"", "18443")},
         [](const KivsConfig &c) { EXPECT_EQ(c.nodeAuth.nodeListenerPort, 18443); }},
        {"a port with a fraction", with(base, {{"xfer.pollIntervalMs", 2.5}})(), {},
         {line("xfer.pollIntervalMs", "2.5", "1000")}, [](const KivsConfig &c) { EXPECT_EQ(c.xfer.pollIntervalMs, 1000); }},
        {"a switch written as a text", with(base, {{"tenant.showCorpUi", "true"}})(), {},
         {line("tenant.showCorpUi", "\"true\"", "false")}, [](const KivsConfig &c) { EXPECT_FALSE(c.tenant.showCorpUi); }},
        {"a text written as a number, the load refused", with(base, {{"dbPath", 5}})(), "missing_db_path",
         {line("dbPath", "5", "\"\"")}, {}},
        {"a text with a default, written as a switch", with(base, {{"antivirus.socketPath", false}})(), {},
         {line("antivirus.socketPath", "false", "\"/run/clamav/clamd.ctl\"")}, {}},
        {"a byte count that is no number", with(base, {{"antivirus.maxFileBytes", "lots"}})(), {},
         {line("antivirus.maxFileBytes", "\"lots\"", "0")}, [](const KivsConfig &c) { EXPECT_EQ(c.antivirus.maxFileBytes, 0); }},
        {"a byte count as an object", with(base, {{"storage.dataStopLineBytes", QJsonObject{{"a", 1}}}})(), {},
         {line("storage.dataStopLineBytes", "{\"a\":1}", "0")}, {}},
        {"a list as a text", with(base, {{"nodeAuth.trustedProxyIps", "127.0.0.1"}})(), {},
         {line("nodeAuth.trustedProxyIps", "\"127.0.0.1\"", "[]")}, {}},
        {"a section as a text", with(base, {{"xfer", "fast"}})(), {}, {line("xfer", "\"fast\"", "{}")}, {}},
        {"a peer's switch of no meaning", peer(base, peerEntry("node-b", "a", "b", "maybe"))(),
         "node_auth_disabled_with_enabled_peer:node-b", {line("peers[0].enabled", "\"maybe\"", "true")}, {}},
        {"a secret written as a number", with(base, {{"auth.sessionPepper", 271828}})(), "missing_session_pepper",
         {line("auth.sessionPepper", "a number, not shown", "\"\"")}, {}},
        {"a byte count as digits, converted", with(base, {{"storage.recoveryReserveBytes", "4096"}})(), {}, {},
         [](const KivsConfig &c) { EXPECT_EQ(c.storage.recoveryReserveBytes, 4096); }},
        {"a byte count as a switch, converted", with(base, {{"storage.recoveryReserveBytes", true}})(), {}, {}, {}},
        {"a peer disabled by text", peer(base, peerEntry("node-b", "a", "b", "false"))(), {}, {}, {}},
        {"null is as absent", with(base, {{"xfer.maxRetryCount", QJsonValue::Null}, {"tenant.showCorpUi", QJsonValue::Null}})(),
         {}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // It must exist before the load, whose messages it collects, and it ends with the row, so
        // no row sees the warnings of another.
        kivstest::MessageCapture capture;
        QString err;
        const KivsConfig config = KivsConfig::fromJsonObject(QStringLiteral("/etc/kivs.json"), c.file, &err);
        EXPECT_EQ(err, c.err);
        // The lists are compared whole and in order, so a warning given twice or for a further key
        // fails the row as well.
        EXPECT_EQ(unreadableWarnings(capture), c.warned);
        // Checked for all rows and for all messages, not just the warnings picked out above, since
        // a secret could also slip into a line of another kind.
        EXPECT_FALSE(capture.messages().join(QLatin1Char('\n')).contains(QStringLiteral("271828")));
        // Rows without a function check the error and the warnings alone; calling an empty
        // std::function would throw.
        if (c.check)
            c.check(config);
    }
}

// Only a regular file within the bound is read; anything else is refused at once, by its path. A
// device and a FIFO are tried in the program's own tests (KivsMainModes), where it runs as a child
// process: read in this one, they would hold it until its memory ran out or for ever.
TEST(KivsConfigLoading, OnlyARegularFileWithinTheBoundIsRead)
{
    kivstest::TempDir dir;
    const auto write = [&](const char *name, qint64 size) {
        // The file is a valid configuration filled up with blanks, which JSON allows after the
        // object. The file of exactly the bound therefore has to load, and the larger one differs
        // by a single blank, so nothing but its size can be the cause of its refusal. A size below
        // that of the JSON adds nothing: asking for 64 just gives the configuration itself.
        QByteArray bytes = QJsonDocument(smallestValid()).toJson(QJsonDocument::Compact);
        bytes.append(QByteArray(size - bytes.size(), ' '));
        QFile f(dir.file(QLatin1String(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    const QString atBound = write("at-bound.json", kKivsConfigMaxBytes);
    const QString past = write("past-bound.json", kKivsConfigMaxBytes + 1);
    // The folder carries a file's name, so the refusal must come from what it is and not from its
    // ending.
    const QString folder = dir.file(QStringLiteral("folder.json"));
    ASSERT_TRUE(QDir().mkdir(folder));
    // The links show that the target decides whether the file is read, while the error names the
    // path that was asked for, which is the one an operator knows.
    const auto link = [&](const QString &target, const char *name) {
        const QString path = dir.file(QLatin1String(name));
        EXPECT_TRUE(QFile::link(target, path));
        return path;
    };
    const QString linkAtBound = link(atBound, "link-at-bound.json");
    const QString linkPast = link(past, "link-past.json");
    const QString linkFolder = link(folder, "link-folder.json");
    const QString missing = dir.file(QStringLiteral("missing.json"));
    // Its content is valid, so if the permissions did not hold it back, the load would succeed and
    // the row would fail.
    const QString unreadable = write("unreadable.json", 64);
    ASSERT_TRUE(QFile::setPermissions(unreadable, QFileDevice::WriteOwner));
    // Root can open the file whatever its permissions are. In that case the row uses the missing
    // file instead, which gives the same code, and the test does not fail for the user it runs as.
    const bool permissionsHold = !QFile(unreadable).open(QIODevice::ReadOnly);  // not so for root
    // An empty "logged" means that the log line is not compared, not that there must be none. The
    // rows for the links leave it empty, as do those that load.
    const struct {
        const char *name;
        QString path;
        QString expected;
        QString logged;  // the critical line of a refusal
    } cases[] = {
        {"a file of the bound", atBound, {}, {}},
        {"a link to it", linkAtBound, {}, {}},
        {"one byte past the bound", past, QStringLiteral("config_too_large:") + past,
         QStringLiteral("fail read %1: too_large").arg(past)},
        {"a link to a file past the bound", linkPast, QStringLiteral("config_too_large:") + linkPast, {}},
        {"a folder", folder, QStringLiteral("config_not_a_regular_file:") + folder,
         QStringLiteral("fail read %1: not_a_regular_file").arg(folder)},
        {"a link to a folder", linkFolder, QStringLiteral("config_not_a_regular_file:") + linkFolder, {}},
        {"a missing file", missing, QStringLiteral("config_load_failed:") + missing, QStringLiteral("fail open ") + missing},
        {"a file without read permission", permissionsHold ? unreadable : missing,
         QStringLiteral("config_load_failed:") + (permissionsHold ? unreadable : missing),
         QStringLiteral("fail open ") + (permissionsHold ? unreadable : missing)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kivstest::MessageCapture capture;
        QString err;
        const KivsConfig config = KivsConfig::fromJsonFile(c.path, &err);
        EXPECT_EQ(err, c.expected);
        // Checks both directions at once: a load without an error has its node id, and a refused
        // one returns the default record.
        EXPECT_EQ(config.nodeId.isEmpty(), !c.expected.isEmpty());
        if (!c.logged.isEmpty()) {
            // The list must hold exactly this line, so a refusal that is logged twice, or with a
            // further "fail" line, does not pass.
            EXPECT_EQ(capture.matching({QStringLiteral("fail ")}, QtCriticalMsg), QStringList{c.logged});
        }
    }
}

TEST(KivsConfigLoading, ReadersDefaultsAndNormalisation)
{
    const KivsConfig def;
    EXPECT_EQ(def.listen.host, QString());
    EXPECT_EQ(def.tenant.mode, KivsTenantMode::Single);
    EXPECT_TRUE(def.antivirus.enabled);
    EXPECT_EQ(def.transfer.maxFileCount, 1000);

    QJsonObject o = smallestValid();
    // A number where a text is expected is not turned into "32" but replaced by the default "16m".
    setPath(o, QStringLiteral("web.clientMaxBodySize"), 32);
    // Program arguments are passed on as written: the number is dropped, but the empty text and
    // the blanks in " a " stay, because they can mean something to the program.
    setPath(o, QStringLiteral("nodeAuth.applyArguments"), QJsonArray{1, QString(), QStringLiteral(" a ")});
    // An unknown mode does not refuse the load. It is read as Other, and the original text is kept
    // with its blanks, so that kivsTenantModeName() can give it back unchanged.
    setPath(o, QStringLiteral("tenant.mode"), QStringLiteral(" Odd "));
    // Byte counts are rounded to a whole number, so 1.6 becomes 2. The poll interval below is a
    // plain integer key, for which the fraction in 2.5 leads to the default 1000.
    setPath(o, QStringLiteral("transfer.chunkSize"), 1.6);
    setPath(o, QStringLiteral("transfer.maxFileCount"), 20);
    setPath(o, QStringLiteral("storage.recoveryReserveBytes"), QStringLiteral("4096"));
    setPath(o, QStringLiteral("antivirus.maxFileBytes"), QStringLiteral("lots"));
    setPath(o, QStringLiteral("xfer.pollIntervalMs"), 2.5);
    // Null counts as absent, so the default 5 applies and not 0.
    setPath(o, QStringLiteral("xfer.maxRetryCount"), QJsonValue::Null);
    // The CA path keeps its trailing blank while the CRL path below loses both of its blanks.
    // Neither file exists, and the load still succeeds because mTLS is not switched on here.
    setPath(o, QStringLiteral("nodeAuth.trustedCaPath"), QStringLiteral("/ca.pem "));
    setPath(o, QStringLiteral("nodeAuth.clientCrlPath"), QStringLiteral(" /crl.pem "));
    // This list is trimmed entry by entry; what is empty after that, or not a text, is dropped,
    // which leaves one address of three.
    setPath(o, QStringLiteral("nodeAuth.trustedProxyIps"), QJsonArray{QStringLiteral(" 127.0.0.1 "), QStringLiteral(" "), 7});
    // Fingerprints are brought to one form for comparing: trimmed, without colons and in lower
    // case, so " AB:CD:EF " becomes "abcdef". The entry " : " has nothing left after that and is
    // dropped, as an empty fingerprint identifies no certificate.
    setPath(o, QStringLiteral("nodeAuth.revokedPeerFingerprints"), QJsonArray{QStringLiteral(" AB:CD:EF "), QStringLiteral(" : ")});
    // Both the names and the values are trimmed, and entries whose value is not a text or is empty
    // are left out, so one of the three remains.
    setPath(o, QStringLiteral("nodeAuth.peerCertificateSubjects"),
            QJsonObject{{QStringLiteral(" node-b "), QStringLiteral(" CN=b ")}, {QStringLiteral("node-c"), 5}, {QStringLiteral("node-d"), QString()}});
    // The pepper is kept with its blanks. Trimming it would change the bytes that go into the
    // hashes, and values stored before would no longer match.
    setPath(o, QStringLiteral("auth.sessionPepper"), QStringLiteral(" pep "));
    // A section or list of the wrong type reads as an empty one, so the defaults apply and the
    // load goes on. The same holds for "peers" below, where the single object does not count as a
    // list of one.
    setPath(o, QStringLiteral("crypto.zvl"), QStringLiteral("not an object"));
    o.insert(QStringLiteral("peers"), QJsonObject{{QStringLiteral("nodeId"), QStringLiteral("x")}});

    const KivsConfig c = load(o);
    // The relative path given by load() was made absolute, so that it still names the same file
    // after a change of the working directory.
    EXPECT_EQ(c.configPath, QDir::current().absoluteFilePath(QStringLiteral("kivs.json")));
    EXPECT_EQ(c.listen.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(c.web.clientMaxBodySize, QStringLiteral("16m"));
    EXPECT_EQ(c.nodeAuth.applyArguments, (QStringList{QString(), QStringLiteral(" a ")}));
    EXPECT_EQ(c.tenant.mode, KivsTenantMode::Other);
    EXPECT_EQ(kivsTenantModeName(c), QStringLiteral(" Odd "));
    EXPECT_EQ(c.transfer.chunkSize, 2);
    EXPECT_EQ(c.transfer.maxFileCount, 20);
    EXPECT_EQ(c.storage.recoveryReserveBytes, 4096);
    EXPECT_EQ(c.antivirus.maxFileBytes, 0);
    EXPECT_EQ(c.xfer.pollIntervalMs, 1000);
    EXPECT_EQ(c.xfer.maxRetryCount, 5);
    EXPECT_EQ(c.nodeAuth.trustedCaPath, QStringLiteral("/ca.pem "));
    EXPECT_EQ(c.nodeAuth.clientCrlPath, QStringLiteral("/crl.pem"));
    EXPECT_EQ(c.nodeAuth.trustedProxyIps, QStringList{QStringLiteral("127.0.0.1")});
    EXPECT_EQ(c.nodeAuth.revokedPeerFingerprints, QStringList{QStringLiteral("abcdef")});
    EXPECT_EQ(c.nodeAuth.peerCertificateSubjects.size(), 1);
    EXPECT_EQ(c.nodeAuth.peerCertificateSubjects.value(QStringLiteral("node-b")), QStringLiteral("CN=b"));
    EXPECT_EQ(c.auth.sessionPepper, QByteArray(" pep "));
    EXPECT_FALSE(c.crypto.zvl.enabled);
    EXPECT_TRUE(c.peers.isEmpty());
    EXPECT_EQ(c.auth.sms.aliyun.endpoint.left(8), QStringLiteral("https://"));
}

TEST(KivsConfigLoading, SecretsFromNamedEnvironmentVariables)
{
    // The variables cover the three situations: a value with blanks around it, a value of blanks
    // only, and one for the SMS secret, whose blanks are to be kept. A fourth name used below is
    // never set.
    qputenv("KIVS_CFG_TEST_ORG", "  from-env  ");
    qputenv("KIVS_CFG_TEST_PIN", "   ");
    qputenv("KIVS_CFG_TEST_SMS", " raw ");
    QJsonObject o = smallestValid();
    setPath(o, QStringLiteral("crypto.zvl.orgKey"), QStringLiteral("file-org"));
    // The name of the variable is trimmed before it is looked up; without that, the variable would
    // not be found and "file-org" would stay.
    setPath(o, QStringLiteral("crypto.zvl.orgKeyEnv"), QStringLiteral(" KIVS_CFG_TEST_ORG "));
    setPath(o, QStringLiteral("crypto.zvl.pin"), QStringLiteral("file-pin"));
    setPath(o, QStringLiteral("crypto.zvl.pinEnv"), QStringLiteral("KIVS_CFG_TEST_PIN"));
    setPath(o, QStringLiteral("crypto.zvl.authCodeEnv"), QStringLiteral("KIVS_CFG_TEST_UNSET"));
    setPath(o, QStringLiteral("auth.sms.aliyun.accessKeySecretEnv"), QStringLiteral("KIVS_CFG_TEST_SMS"));

    KivsConfig c = load(o);
    // For the key service a variable with a value wins over the file and is trimmed. A blank one
    // counts as unset, so the pin stays "file-pin", and without either source the value is empty
    // and the load still succeeds, as crypto is off.
    EXPECT_EQ(c.crypto.zvl.orgKey, QStringLiteral("from-env"));
    EXPECT_EQ(c.crypto.zvl.pin, QStringLiteral("file-pin"));
    EXPECT_EQ(c.crypto.zvl.authCode, QString());
    EXPECT_EQ(c.crypto.zvl.orgKeyEnv, QStringLiteral("KIVS_CFG_TEST_ORG"));
    // The SMS secret follows another rule: its blanks are kept, and the variable is used when the
    // file has no secret of its own.
    EXPECT_EQ(c.auth.sms.aliyun.accessKeySecret, QStringLiteral(" raw "));

    // With both present the file wins here, the reverse of the order for the key service. Using
    // one shared reader for both would change one of the two.
    setPath(o, QStringLiteral("auth.sms.aliyun.accessKeySecret"), QStringLiteral("file-secret"));
    c = load(o);
    EXPECT_EQ(c.auth.sms.aliyun.accessKeySecret, QStringLiteral("file-secret"));
    // The environment belongs to the whole process, so the variables are taken out again to keep
    // them from later tests.
    for (const char *v : {"KIVS_CFG_TEST_ORG", "KIVS_CFG_TEST_PIN", "KIVS_CFG_TEST_SMS"})
        qunsetenv(v);
}

TEST(KivsConfigLoading, SmsConfiguredQuery)
{
    QJsonObject o = smallestValid();
    EXPECT_FALSE(load(o).smsConfigured());
    // Enabling is enough for the default provider, which needs no account data. The "aliyun"
    // provider below needs more.
    setPath(o, QStringLiteral("auth.sms.enabled"), true);
    EXPECT_TRUE(load(o).smsConfigured());
    setPath(o, QStringLiteral("auth.sms.provider"), QStringLiteral("aliyun"));
    // Three of the four values are set first, so the next check shows that the missing template
    // code alone makes the answer false. The load itself succeeds all the same: incomplete SMS
    // settings are answered by the query and not by an error.
    for (const char *k : {"accessKeyId", "accessKeySecret", "signName"})
        setPath(o, QStringLiteral("auth.sms.aliyun.") + QLatin1String(k), QStringLiteral("v"));
    EXPECT_FALSE(load(o).smsConfigured());
    setPath(o, QStringLiteral("auth.sms.aliyun.templateCode"), QStringLiteral("T1"));
    EXPECT_TRUE(load(o).smsConfigured());
    EXPECT_EQ(load(o).smsProviderId(), QStringLiteral("aliyun"));
}

// The unknown-key warnings of a load, by the key each names.
QStringList unknownKeyWarnings(const kivstest::MessageCapture &capture)
{
    QStringList keys;
    const QString prefix = QStringLiteral("unknown configuration key ");
    // The key is the first word after the fixed beginning, so a message starting "unknown
    // configuration key nodeID " gives "nodeID". This works because the key paths in these tests
    // contain no blank.
    for (const QString &m : capture.matching({prefix}, QtWarningMsg))
        keys << m.mid(prefix.size()).section(QLatin1Char(' '), 0, 0);
    return keys;
}

// Each key that no reader takes is named once, by its full path, and the load goes on as before:
// ignored where the file may carry such keys, refused in "nodeAuth" and the peers' entries.
TEST(KivsConfigLoading, UnknownKeysAreNamedOneWarningEach)
{
    // The mTLS file is the base because it fills both "nodeAuth" and the peers, the two places
    // where an unknown key refuses the load instead of being ignored.
    const QJsonObject valid = mtlsValid();
    QJsonObject twoPeers = valid;
    // The JSON values are copies, so the changed entry must be appended to the list and the list
    // put back into the file below.
    QJsonArray peers = valid.value(QStringLiteral("peers")).toArray();
    QJsonObject second = peers.at(0).toObject();
    second.insert(QStringLiteral("nodeId"), QStringLiteral("node-c"));
    // The second peer is disabled, as "node-c" is not among the allowed peers, which an enabled
    // peer must be.
    second.insert(QStringLiteral("enabled"), false);
    // The correct "nodeId" is there as well, so the entry is at fault for the additional spelling
    // alone. Its position makes the expected name "peers[1].nodeID", counted from 0.
    second.insert(QStringLiteral("nodeID"), QStringLiteral("node-c"));
    peers.append(second);
    twoPeers.insert(QStringLiteral("peers"), peers);
    // An unknown section is reported by its own name and its members are not listed, so one
    // misspelling gives one warning however much the section holds.
    QJsonObject misspeltSection = valid;
    misspeltSection.insert(QStringLiteral("antivirsu"), QJsonObject{{QStringLiteral("socketPath"), QStringLiteral("/s")}});
    // The warning has the full path, while the error has just the last part. The names in
    // "peerCertificateSubjects" are node ids and not keys, so "node-x" is not reported. A section
    // of the wrong type is a matter for the other warning and gives none here. The member
    // "jsonDir" and the note "//" are accepted at the top level without a word.
    const struct {
        const char *name;
        QJsonObject file;
        QStringList named;
        QString err;
    } cases[] = {
        {"every key known", valid, {}, {}},
        {"top level", with([&] { return valid; }, {{"nodeID", "x"}})(), {"nodeID"}, {}},
        {"in a section", with([&] { return valid; }, {{"transfer.chunkSzie", 4096}})(), {"transfer.chunkSzie"}, {}},
        {"two levels down", with([&] { return valid; }, {{"auth.sms.aliyun.endpiont", "x"}, {"web.tls.statepath", "x"}})(),
         {"auth.sms.aliyun.endpiont", "web.tls.statepath"}, {}},
        {"a misspelt section, named once", misspeltSection, {"antivirsu"}, {}},
        {"in a peer entry", twoPeers, {"peers[1].nodeID"}, "unsupported_peer_field:nodeID"},
        {"in node authentication", with([&] { return valid; }, {{"nodeAuth.trustedCAPath", "ca.pem"}})(),
         {"nodeAuth.trustedCAPath"}, "unsupported_node_auth_field:trustedCAPath"},
        {"a map's names are its data",
         with([&] { return valid; }, {{"nodeAuth.peerCertificateSubjects", QJsonObject{{"node-b", "CN=node-b"}, {"node-x", "CN=x"}}}})(),
         {}, {}},
        {"a section of the wrong type", with([&] { return valid; }, {{"xfer", "fast"}})(), {}, {}},
        {"the loader's own member and a note", with([&] { return valid; }, {{"jsonDir", "/x"}, {"//", "a note"}})(), {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kivstest::MessageCapture capture;
        QString err;
        KivsConfig::fromJsonObject(QStringLiteral("/etc/kivs.json"), c.file, &err);
        EXPECT_EQ(err, c.err);
        // Compared in order as well: the row with two misspellings expects the one in "auth"
        // before the one in "web".
        EXPECT_EQ(unknownKeyWarnings(capture), c.named);
        // The same list can be had without loading the file, and it must not differ from the one
        // that is logged.
        EXPECT_EQ(KivsConfig::unknownKeys(c.file), c.named);
    }
}

// Qt takes a plain function as its message handler, which cannot carry a test's own list, so the
// list is reached through this pointer. The test that sets it owns the list.
QStringList *g_messages = nullptr;
void captureMessages(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    // Messages that arrive while no list is set are dropped, so the handler does not depend on the
    // pointer being valid for its whole time.
    if (g_messages)
        g_messages->append(msg);
}

TEST(KivsConfigLoading, FileFailuresNeverLogContent)
{
    kivstest::TempDir dir;
    QStringList messages;
    // The pointer is set before the handler is installed, so the first message already has a place
    // to go.
    g_messages = &messages;
    const QtMessageHandler previous = qInstallMessageHandler(captureMessages);

    QString err;
    const QString missing = dir.file(QStringLiteral("missing.json"));
    KivsConfig::fromJsonFile(missing, &err);
    EXPECT_EQ(err, QStringLiteral("config_load_failed:") + missing);

    const QString broken = dir.file(QStringLiteral("broken.json"));
    QFile f(broken);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The second comma makes the text invalid ahead of the pepper. A parse message that quoted the
    // rest of the file would therefore show the secret, which is what the check below looks for.
    f.write("{\"nodeId\": \"a\",, \"auth\": {\"passwordPepper\": \"TOP-SECRET-PEPPER\"}}");
    // Closed before loading, because the bytes may still be in the file's buffer until then, and
    // the loader opens the file on its own.
    f.close();
    // Emptied so that the text left by the previous load cannot be taken for the result of this
    // one.
    err.clear();
    KivsConfig::fromJsonFile(broken, &err);
    EXPECT_EQ(err, QStringLiteral("config_load_failed:") + broken);

    // The previous handler is put back before the list is let go, so that no later message is sent
    // to a list that has ended with the test.
    qInstallMessageHandler(previous);
    g_messages = nullptr;
    // The log must still be of use: it gives the position of the error in the file, which is
    // enough to find it without repeating the content.
    EXPECT_TRUE(messages.join(QLatin1Char('\n')).contains(QStringLiteral("offset ")));
    EXPECT_FALSE(messages.join(QLatin1Char('\n')).contains(QStringLiteral("TOP-SECRET")));

    const QString array = dir.file(QStringLiteral("array.json"));
    QFile a(array);
    ASSERT_TRUE(a.open(QIODevice::WriteOnly));
    // Valid JSON that is not an object is not a parse failure. It reads as an object without
    // members, so the first rule reports missing_node_id, as it does for "{}".
    a.write("[1]");
    a.close();
    err.clear();
    KivsConfig::fromJsonFile(array, &err);
    EXPECT_EQ(err, QStringLiteral("missing_node_id"));
}

// The shipped configurations validate and hold no key the server does not read.
TEST(KivsConfigLoading, ShippedSamplesValidate)
{
    // Made before both loads and checked at the end, so the two samples share one check for
    // unknown keys and unreadable values.
    kivstest::MessageCapture capture;
    QString err;
    const KivsConfig example =
        KivsConfig::fromJsonFile(kivstest::sourceDir() + QStringLiteral("/deploy/kivs.example.json"), &err);
    EXPECT_EQ(err, QString());
    EXPECT_FALSE(example.nodeId.isEmpty());

    // The local template as scripts/run.sh fills it.
    kivstest::TempDir dir;
    // The placeholders stand for values that are made for each installation, so the template does
    // not load as it is: the port, for one, must be filled in as a number.
    QString text = kivstest::readText(kivstest::sourceDir() + QStringLiteral("/deploy/kivs.local.json.in"));
    text.replace(QStringLiteral("@SESSION_PEPPER@"), QStringLiteral("0123abcd"));
    text.replace(QStringLiteral("@PASSWORD_PEPPER@"), QStringLiteral("4567ef01"));
    text.replace(QStringLiteral("@BOOTSTRAP_PASSWORD@"), QStringLiteral("generated-secret"));
    text.replace(QStringLiteral("@NODE_ID@"), QStringLiteral("node-local"));
    text.replace(QStringLiteral("@SERVER_PORT@"), QStringLiteral("18091"));
    // A placeholder added to the template has to be added to the replacements above too, or this
    // fails and names the cause more clearly than the load would. It also means that the template
    // cannot contain an "@" for any other purpose.
    EXPECT_FALSE(text.contains(QLatin1Char('@')));
    const QString local = dir.file(QStringLiteral("kivs.json"));
    QFile f(local);
    // Without the file the remaining checks would report errors that have nothing to do with the
    // template, so the test stops here.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
    f.close();
    err.clear();
    const KivsConfig c = KivsConfig::fromJsonFile(local, &err);
    EXPECT_EQ(err, QString());
    // Named relative to the run directory, the server's working directory, so that a run directory
    // restored elsewhere keeps its own database.
    EXPECT_EQ(c.dbPath, QStringLiteral("kivs.db"));
    // The server's own port, and the storage admission a receiving node asks of its sender.
    EXPECT_EQ(c.listen.port, 18091);
    EXPECT_TRUE(c.storage.admissionEnabled);
    // An unknown key is ignored outside "nodeAuth" and the peers, so the empty errors above would
    // not show a misspelling in a sample; these two lists do.
    EXPECT_EQ(unknownKeyWarnings(capture), QStringList());
    EXPECT_EQ(unreadableWarnings(capture), QStringList());
}

} // namespace
