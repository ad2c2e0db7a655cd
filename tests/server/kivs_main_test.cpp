// The program's mode combinations, messages and exit statuses, run as a real subprocess.
#include "support/kivs_config_test_pki.h"
#include "support/kivs_main_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using kivstest::runProgram;

// The smallest configuration that passes the program's rules. The paths lie under `dir`, so tests
// do not share a data root or a database, and neither is created here: a start with this
// configuration ends at the database check. Tests vary it with insert(), which replaces a whole
// top-level member, so a test that inserts its own "auth" has to repeat both peppers.
QJsonObject validConfig(const kivstest::TempDir &dir)
{
    return QJsonObject{
        {QStringLiteral("nodeId"), QStringLiteral("node-a")},
        {QStringLiteral("dataRoot"), dir.file(QStringLiteral("data"))},
        {QStringLiteral("dbPath"), dir.file(QStringLiteral("kivs.db"))},
        {QStringLiteral("listen"), QJsonObject{{QStringLiteral("port"), 18080}}},
        {QStringLiteral("tenant"), QJsonObject{{QStringLiteral("corpId"), QStringLiteral("corp-a")}}},
        {QStringLiteral("auth"), QJsonObject{{QStringLiteral("sessionPepper"), QStringLiteral("s")},
                                             {QStringLiteral("passwordPepper"), QStringLiteral("p")}}},
    };
}

// Writes `obj` under `name` in the test's folder and returns the path to pass to the program. A
// second call with the same name replaces the file. The name may hold a folder, as in
// "conf/plain.json", but that folder must exist already, since opening a file does not create it.
QString writeJson(const kivstest::TempDir &dir, const QString &name, const QJsonObject &obj)
{
    const QString path = dir.file(name);
    QFile f(path);
    // WriteOnly truncates what was there, and the QFile closes as the function returns, so the
    // whole text is on disk before a subprocess is started on the path.
    f.open(QIODevice::WriteOnly);
    f.write(QJsonDocument(obj).toJson());
    return path;
}

// One run of the program: its arguments, the exit status it must end with and the text that tells
// which check ended it. Most failures share status 1, so the status alone would not show which of
// them was reached.
struct ModeCase {
    const char *name;
    QStringList args;
    int status;
    QString stderrHas;    // a critical line the run must log (echoed to standard error)
    QString stderrLacks;  // a line that must not appear
};

// Runs the program once a row, often with more than one thing wrong in the arguments, so that the
// table fixes which check comes first as well as what each one reports.
TEST(KivsMainModes, CombinationsMessagesAndStatuses)
{
    kivstest::TempDir dir;
    // Passes validation but names a database nobody has created, so an ordinary start with it gets
    // past the configuration and the port and stops at "db version err".
    const QString valid = writeJson(dir, QStringLiteral("valid.json"), validConfig(dir));
    // An empty object parses and then fails the first rule with "missing_node_id". That makes it a
    // probe for order: a row that passes this file and must not log "config err" proves that the
    // program ended before it loaded the configuration.
    const QString invalid = writeJson(dir, QStringLiteral("invalid.json"), QJsonObject());
    const QString sanitize = QStringLiteral("--sanitize-schema80-object-storage-rollback");

    // Conflicts of worker options end with 64, other failures with 1, an accepted check with 0.
    // Order shows in the last column: with the invalid file and "--port abc" the configuration
    // error must appear and "bad port" must not. For the port range, 0 and 65536 lie just outside
    // 1 to 65535, and "8o" ends in a letter. The configuration check ignores the port altogether,
    // so "--port 0" still passes there.
    const std::vector<ModeCase> cases = {
        {"worker with configuration", {"--office-preview-worker", "--config", valid}, 64,
         "office preview worker cannot load server configuration or maintenance modes", "config err"},
        {"worker with health check", {"--office-preview-worker", "--crypto-healthcheck"}, 64,
         "office preview worker cannot load server configuration or maintenance modes", {}},
        {"worker ignores host and port", {"--office-preview-worker", "--port", "1", "--host", "x"}, 64,
         "office preview worker failed: preview_worker_configuration_invalid", {}},
        {"two database modes", {"--init-db", "--migrate-db", "--config", invalid}, 1,
         "choose only one database maintenance mode", "config err"},
        {"migration and health check", {"--migrate-db", "--crypto-healthcheck"}, 1,
         "choose only one database maintenance mode", {}},
        {"sanitiser does not read the configuration", {sanitize, "snap.db", "--config", invalid}, 1,
         "sanitize schema 80 rollback err", "config err"},
        {"no configuration", {}, 1, "no config file", {}},
        {"empty configuration value", {"--config", ""}, 1, "no config file", {}},
        {"worker options alone have no effect", {"--office-preview-spool", "/s", "--office-preview-once"}, 1,
         "no config file", {}},
        {"missing configuration file", {"-c", "nope.json"}, 1, "config err config_load_failed:", {}},
        {"invalid configuration", {"--config", invalid}, 1, "config err missing_node_id", {}},
        {"invalid configuration is reported before the port", {"--config", invalid, "--port", "abc"}, 1,
         "config err missing_node_id", "bad port"},
        {"port zero", {"--config", valid, "--port", "0"}, 1, "bad port", {}},
        {"port too large", {"--config", valid, "--port", "65536"}, 1, "bad port", {}},
        {"port letters", {"--config", valid, "--port", "8o"}, 1, "bad port", {}},
        {"server without database", {"--config", valid, "--port", "18081"}, 1, "db version err", {}},
        {"health check with crypto off", {"--config", valid, "--crypto-healthcheck"}, 1,
         "crypto healthcheck requires crypto.enabled=true", {}},
        {"configuration check", {"--config", valid, "--check-config", "--port", "0"}, 0, "config ok " + valid,
         "bad port"},
        {"configuration check of an invalid file", {"--check-config", "--config", invalid}, 1,
         "config err missing_node_id", "config ok"},
        {"configuration check without a file", {"--check-config"}, 1, "no config file", {}},
        {"configuration check with a database mode", {"--check-config", "--init-db", "--config", valid}, 1,
         "choose only one database maintenance mode", "config ok"},
    };

    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is the working directory. Relative names such as "nope.json" and
        // "snap.db" are therefore looked up in the test's own folder, where nothing creates them,
        // and not in the folder the tests were started from.
        const kivstest::ProgramRun r = runProgram(c.args, dir.file(QStringLiteral("log")), {}, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.err.contains(c.stderrHas)) << r.err.toStdString();
        // Every string contains the empty string, so without this guard a row that leaves the last
        // column empty would fail.
        if (!c.stderrLacks.isEmpty()) {
            EXPECT_FALSE(r.err.contains(c.stderrLacks)) << r.err.toStdString();
        }
    }
}

// A key the program does not read is named on the console and in the log, by its full path, and
// the program goes on; a mistake inside "nodeAuth" is refused under its own name.
TEST(KivsMainModes, UnknownKeysAreNamedOnTheConsoleAndInTheLog)
{
    kivstest::TempDir dir;
    QJsonObject cfg = validConfig(dir);
    // The misspelling is the point of the test: "chunkSzie" must stay wrong, or there is no
    // unknown key to report.
    cfg.insert(QStringLiteral("transfer"), QJsonObject{{QStringLiteral("chunkSzie"), 4096}});
    const QString misspelt = writeJson(dir, QStringLiteral("misspelt.json"), cfg);
    // `cfg` still holds the misspelt transfer key, so this second file has two unknown keys.
    // "trustedCAPath" differs from the accepted "trustedCaPath" only in the case of one letter,
    // which shows that key names are matched exactly.
    cfg.insert(QStringLiteral("nodeAuth"), QJsonObject{{QStringLiteral("trustedCAPath"), QStringLiteral("ca.pem")}});
    const QString nodeAuth = writeJson(dir, QStringLiteral("node-auth.json"), cfg);
    // `named` lists every key the run must report, not just some of them, because the number of
    // reports is compared with its length.
    const struct {
        const char *name;
        QString file;
        int status;
        QString verdict;
        QStringList named;
    } cases[] = {
        {"ignored, the check passes", misspelt, 0, "config ok", {"transfer.chunkSzie"}},
        {"refused in node authentication", nodeAuth, 1, "config err unsupported_node_auth_field:trustedCAPath",
         {"nodeAuth.trustedCAPath", "transfer.chunkSzie"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The statuses 0 and 1 give the folders log-0 and log-1, so each log that is read below
        // was written by one run only.
        const QString logDir = dir.file(QStringLiteral("log-%1").arg(c.status));
        const kivstest::ProgramRun r = runProgram({QStringLiteral("--check-config"), QStringLiteral("--config"), c.file},
                                                  logDir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.err.contains(c.verdict)) << r.err.toStdString();
        const QString log = kivstest::readText(logDir + QStringLiteral("/j5kivs-drogon.log"));
        // Exactly one report is wanted in each place. A count of 0 means the key went unnoticed
        // there, and 2 that it was reported twice. The line carries the configuration path just as
        // it was given on the command line.
        for (const QString &key : c.named) {
            const QString line = QStringLiteral("unknown configuration key %1 in %2").arg(key, c.file);
            EXPECT_EQ(r.err.count(line), 1) << r.err.toStdString();
            EXPECT_EQ(log.count(line), 1) << log.toStdString();
        }
        // With each expected key found once above, an equal total means that no accepted key was
        // reported as unknown. The refused file, for example, has two names and must give two
        // lines.
        EXPECT_EQ(r.err.count(QStringLiteral("unknown configuration key")), c.named.size());
    }
}

// The two runs share one database and their order matters: the first creates it, and the second
// must accept what the first has just made and also end with 0.
TEST(KivsMainModes, DatabaseModesAndServerGate)
{
    kivstest::TempDir dir;
    const QString valid = writeJson(dir, QStringLiteral("valid.json"), validConfig(dir));
    const kivstest::ProgramRun r = runProgram({QStringLiteral("--config"), valid, QStringLiteral("--init-db")},
                                              dir.file(QStringLiteral("log")));
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    // QFileInfo gives size 0 for a missing file, so this one check covers both that the database
    // exists and that something was written to it.
    EXPECT_TRUE(QFileInfo(dir.file(QStringLiteral("kivs.db"))).size() > 0);

    // The server gate on this database is covered by the end-to-end tests that start the server.
    const kivstest::ProgramRun m = runProgram({QStringLiteral("--config"), valid, QStringLiteral("--migrate-db")},
                                              dir.file(QStringLiteral("log")));
    EXPECT_EQ(m.status, 0) << m.err.toStdString();
}

// A start on a database that is not there names it and makes nothing: not its folder, not the
// instance lock beside it.
TEST(KivsMainModes, AStartOnAMissingDatabaseNamesItAndMakesNothing)
{
    kivstest::TempDir dir;
    QJsonObject config = validConfig(dir);
    // Two levels that do not exist yet. If the program created any folder on the way to the
    // database, "run" would have to appear first, which is what the last check looks for.
    const QString folder = dir.file(QStringLiteral("run/db"));
    const QString dbPath = folder + QStringLiteral("/kivs.db");
    config.insert(QStringLiteral("dbPath"), dbPath);
    const QString path = writeJson(dir, QStringLiteral("missing-db.json"), config);
    // The port has to be a valid one here. With "--port 0", which other tests use to end a run
    // early, the program would stop at "bad port" and never come to look for the database.
    const kivstest::ProgramRun r = runProgram({QStringLiteral("--config"), path, QStringLiteral("--port"),
                                               QStringLiteral("18089")},
                                              dir.file(QStringLiteral("log")));
    EXPECT_EQ(r.status, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("no database at %1:").arg(dbPath))) << r.err.toStdString();
    // The code as the version gate gives it, the path in a line of its own.
    EXPECT_TRUE(r.err.contains(QStringLiteral("db version err db_not_initialized"))) << r.err.toStdString();
    // A colon after the code would mean that the path had been appended to it. Scripts or people
    // matching the bare code rely on the two staying apart.
    EXPECT_FALSE(r.err.contains(QStringLiteral("db_not_initialized:"))) << r.err.toStdString();
    // Looking at the topmost folder is enough: the database, its folder and a lock file beside it
    // would all lie below "run".
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("run")))) << "the start made the database's folder";
}

// A node mTLS section that validates, with its files in `dir`: the node's certificate and key,
// the CA and CRL, and managed peer trust.
QJsonObject mtlsNodeAuth(const kivstest::TempDir &dir)
{
    // One key serves for both certificates and for the key file, so the node's certificate and its
    // private key match. This function owns the key and frees it after the last PEM text is made;
    // only paths are returned, so nothing refers to it afterwards.
    EVP_PKEY *key = EVP_EC_gen("P-256");
    // Creates a file in `dir` and returns its path, so that the section below can write a file and
    // fill in its key in one expression. The file is closed when the lambda returns.
    const auto write = [&](const char *name, const QByteArray &bytes) {
        QFile f(dir.file(QLatin1String(name)));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    };
    // The tests take this object and replace single keys to make one value wrong at a time. The
    // CRL file holds just the text "crl", which is enough for the runs here that expect "config
    // ok".
    QJsonObject nodeAuth{
        {QStringLiteral("mode"), QStringLiteral("mtls")},
        {QStringLiteral("trustedCaPath"), write("ca.pem", kivstest::pemCert(key, "ca"))},
        {QStringLiteral("clientCertificatePath"), write("cert.pem", kivstest::pemCert(key, "node-a"))},
        {QStringLiteral("clientPrivateKeyPath"), write("key.pem", kivstest::pemKey(key))},
        {QStringLiteral("clientCrlPath"), write("crl.pem", "crl")},
        {QStringLiteral("trustedProxyIps"), QJsonArray{QStringLiteral("127.0.0.1")}},
        {QStringLiteral("peerAuthorizationSource"), QStringLiteral("managedState")},
    };
    EVP_PKEY_free(key);
    const QString exe = write("apply", "#!/bin/sh\n");
    // These five keys have to name a file too, but no test here depends on what is in it, so they
    // share one small script.
    for (const char *k : {"peerStatePath", "localCaPath", "localCrlPath", "identityBundlePath", "applyProgram"})
        nodeAuth.insert(QLatin1String(k), exe);
    return nodeAuth;
}

// With node mTLS configured the program checks the HTTP framework's TLS backend before anything
// else runs; an upper-case mode is no mTLS mode and fails validation instead.
TEST(KivsMainModes, NodeMtlsBackendCheck)
{
    kivstest::TempDir dir;
    QJsonObject nodeAuth = mtlsNodeAuth(dir);
    QJsonObject cfg = validConfig(dir);
    cfg.insert(QStringLiteral("nodeAuth"), nodeAuth);
    const QString mtls = writeJson(dir, QStringLiteral("mtls.json"), cfg);
    // JSON objects are values: `cfg` holds its own copy of the section from before this change.
    // The section therefore has to be inserted again below, or upper.json would still say "mtls".
    nodeAuth.insert(QStringLiteral("mode"), QStringLiteral("MTLS"));
    cfg.insert(QStringLiteral("nodeAuth"), nodeAuth);
    const QString upper = writeJson(dir, QStringLiteral("upper.json"), cfg);

    // Port 0 ends the run before it opens a database. Both messages are wanted: the backend line
    // shows that the check ran, and "bad port" that it passed and the program went on.
    kivstest::ProgramRun r = runProgram({QStringLiteral("--config"), mtls, QStringLiteral("--port"), QStringLiteral("0")},
                                        dir.file(QStringLiteral("log")));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("Drogon/Trantor node mTLS backend: OpenSSL"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("bad port")));

    r = runProgram({QStringLiteral("--config"), upper}, dir.file(QStringLiteral("log")));
    EXPECT_EQ(r.status, 1);
    // The missing backend line shows that "MTLS" was not taken for the mTLS mode; the next check
    // shows that it was refused as a value and not silently treated as off.
    EXPECT_FALSE(r.err.contains(QStringLiteral("mTLS backend")));
    EXPECT_TRUE(r.err.contains(QStringLiteral("config err bad_node_auth_mode")));
}

// A value scripts/run-node.sh renders into nginx's configuration that nginx could not take as the
// server reads it, even quoted, is refused by the program under its key, once the rules hold: by
// the check the script runs before it renders anything, and by a start as well. A value its reader cannot take
// is named in a warning by both, with the value used instead.
TEST(KivsMainModes, ValuesTheFrontProxyIsRenderedFromAreRefusedUnderTheirKeys)
{
    kivstest::TempDir dir;
    const QJsonObject nodeAuth = mtlsNodeAuth(dir);
    // Numbers the files, front-1.json, front-2.json and so on. Two lambdas share it: `file` raises
    // it and `unreadable` reads it to name the file written last.
    int n = 0;
    // A configuration with node mTLS whose member `key` (of "nodeAuth" or, with a leading ".", of
    // the file) is `value`.
    const auto file = [&](const QString &key, const QJsonValue &value) {
        QJsonObject cfg = validConfig(dir);
        QJsonObject section = nodeAuth;
        // mid(1) drops the dot, so ".dataRoot" sets "dataRoot" at the top level of the file, while
        // "clientCrlPath" goes into the section. The section is inserted in either case, so node
        // mTLS is on in every row.
        if (key.startsWith(QLatin1Char('.')))
            cfg.insert(key.mid(1), value);
        else
            section.insert(key, value);
        cfg.insert(QStringLiteral("nodeAuth"), section);
        return writeJson(dir, QStringLiteral("front-%1.json").arg(++n), cfg);
    };
    const QString cert = nodeAuth.value(QStringLiteral("clientCertificatePath")).toString();
    // Files the rules accept: under names nginx takes quoted, and under one it could not take.
    ASSERT_TRUE(QFile::copy(cert, cert + QStringLiteral(";")));
    // The file must exist although its name is refused. Otherwise the row could end with a "not
    // found" error and would say nothing about the dollar in the name.
    ASSERT_TRUE(QFile::copy(cert, cert + QStringLiteral("$1")));
    ASSERT_TRUE(QFile::copy(dir.file(QStringLiteral("crl.pem")), dir.file(QStringLiteral("crl .pem"))));
    // A control character no quoting helps with. The copies lie beside the configuration because
    // relative TLS paths are taken from that folder.
    ASSERT_TRUE(QFile::copy(dir.file(QStringLiteral("crl.pem")), dir.file(QStringLiteral("crl\x7f.pem"))));
    // Builds the warning for the file written last, so it must be called after `file` in the same
    // row. The third part is the value as JSON text, with its quotes when it is a string.
    const auto unreadable = [&](const QString &key, const char *written, const char *used) {
        return QStringLiteral("configuration key nodeAuth.%1 in %2 has a value its reader cannot take (%3): %4 is used")
            .arg(key, dir.file(QStringLiteral("front-%1.json").arg(n)), QLatin1String(written), QLatin1String(used));
    };
    // The member order matters. A braced list is evaluated from left to right, so `config` writes
    // the file and raises the number before `warned` reads it: the first row writes front-1.json
    // and expects a warning that names front-1.json. With `warned` declared ahead of `config`, the
    // warning would name the file of an earlier call.
    const struct {
        const char *name;
        QString config;
        QString code;    // empty: the configuration is taken
        QString warned;  // a warning both runs log
    } cases[] = {
        {"port with a letter", file(QStringLiteral("nodeListenerPort"), QStringLiteral("18443x")), {},
         unreadable(QStringLiteral("nodeListenerPort"), "\"18443x\"", "18443")},
        {"port zero", file(QStringLiteral("nodeListenerPort"), 0), QStringLiteral("bad_node_auth_listener"), {}},
        {"port above 65535", file(QStringLiteral("nodeListenerPort"), 65536), QStringLiteral("bad_node_auth_listener"), {}},
        {"port as digits text", file(QStringLiteral("nodeListenerPort"), QStringLiteral("18444")), {},
         unreadable(QStringLiteral("nodeListenerPort"), "\"18444\"", "18443")},
        {"host with blanks around it", file(QStringLiteral("nodeListenerHost"), QStringLiteral(" 0.0.0.0 ")), {}, {}},
        {"host with a semicolon", file(QStringLiteral("nodeListenerHost"), QStringLiteral("0.0.0.0;")),
         QStringLiteral("bad_node_auth_field:nodeListenerHost"), {}},
        {"certificate path with blanks around it", file(QStringLiteral("clientCertificatePath"), QStringLiteral(" cert.pem ")),
         {}, {}},
        {"certificate path with a semicolon", file(QStringLiteral("clientCertificatePath"), cert + QStringLiteral(";")),
         {}, {}},
        {"certificate path with a dollar", file(QStringLiteral("clientCertificatePath"), cert + QStringLiteral("$1")),
         QStringLiteral("bad_node_auth_field:clientCertificatePath"), {}},
        {"relative CRL path with a blank", file(QStringLiteral("clientCrlPath"), QStringLiteral("crl .pem")), {}, {}},
        {"relative CRL path with a DEL", file(QStringLiteral("clientCrlPath"), QStringLiteral("crl\x7f.pem")),
         QStringLiteral("bad_node_auth_field:clientCrlPath"), {}},
        {"CA path with a trailing blank, missing", file(QStringLiteral("trustedCaPath"), QStringLiteral("ca.pem ")),
         QStringLiteral("node_auth_trusted_ca_not_found:") + QFileInfo(dir.path()).absoluteFilePath() + QStringLiteral("/ca.pem "),
         {}},
        {"data root with a dollar", file(QStringLiteral(".dataRoot"), dir.file(QStringLiteral("moved$1data"))),
         QStringLiteral("bad_data_root"), {}},
        {"data root with a blank, a quote and a backslash",
         file(QStringLiteral(".dataRoot"), dir.file(QStringLiteral("mo ved\"\\data"))), {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString log = dir.file(QStringLiteral("log"));
        // Each configuration is run twice, by the check and by a start, because both must come to
        // the same verdict.
        const kivstest::ProgramRun check = runProgram({QStringLiteral("--check-config"), QStringLiteral("--config"), c.config}, log);
        // A start that takes the configuration ends at the port, before it opens anything.
        const kivstest::ProgramRun start =
            runProgram({QStringLiteral("--config"), c.config, QStringLiteral("--port"), QStringLiteral("0")}, log);
        if (!c.warned.isEmpty()) {
            EXPECT_TRUE(check.err.contains(c.warned)) << check.err.toStdString();
            EXPECT_TRUE(start.err.contains(c.warned)) << start.err.toStdString();
        }
        // An accepted configuration gives "config ok" from the check, while the start has to get
        // as far as the port. "bad port" is thus the sign of success for the start, although its
        // status is not 0.
        if (c.code.isEmpty()) {
            EXPECT_EQ(check.status, 0) << check.err.toStdString();
            EXPECT_TRUE(check.err.contains(QStringLiteral("config ok"))) << check.err.toStdString();
            EXPECT_TRUE(start.err.contains(QStringLiteral("bad port"))) << start.err.toStdString();
            continue;
        }
        // A refusal must come from the configuration in both runs. "bad port" would mean that the
        // start had accepted the value and gone on.
        for (const kivstest::ProgramRun &r : {check, start}) {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err.contains(QStringLiteral("config err ") + c.code)) << r.err.toStdString();
            EXPECT_FALSE(r.err.contains(QStringLiteral("config ok"))) << r.err.toStdString();
            EXPECT_FALSE(r.err.contains(QStringLiteral("bad port"))) << r.err.toStdString();
        }
    }
}

// An accepted configuration's check prints, as the only line on standard output, the values the
// server uses: relative paths against the working directory (the node's TLS files against the
// configuration's folder), in clean form, trimmed where the reader trims; empty values stay empty.
TEST(KivsMainModes, CheckPrintsTheValuesTheServerUsesAsOneJsonLine)
{
    kivstest::TempDir dir;
    // "run" becomes the working directory and "conf" holds one of the configurations. Keeping the
    // two apart makes a path resolved against the wrong one come out different.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("run")));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("conf")));
    // The working directory as the program sees it, and the configuration's folder as it reads it
    // (the configuration is named relative to the working directory).
    const QString base = QFileInfo(dir.path()).canonicalFilePath();
    const QString run = base + QStringLiteral("/run");

    QJsonObject plain = validConfig(dir);
    // These values are relative or untidy, to be resolved from "run": "data/../store" becomes
    // run/store, "./db//kivs.db" becomes run/db/kivs.db, and " arch/ " loses its blanks and the
    // closing slash and becomes run/arch.
    plain.insert(QStringLiteral("dataRoot"), QStringLiteral("data/../store"));
    plain.insert(QStringLiteral("dbPath"), QStringLiteral("./db//kivs.db"));
    plain.insert(QStringLiteral("archive"), QJsonObject{{QStringLiteral("rootDir"), QStringLiteral(" arch/ ")}});
    plain.insert(QStringLiteral("crypto"), QJsonObject{{QStringLiteral("masterKeyPath"), QStringLiteral("keys/master.key")}});
    // An empty path must be printed as empty. Resolved like the others it would turn into the
    // working directory, which looks like a configured socket.
    plain.insert(QStringLiteral("antivirus"), QJsonObject{{QStringLiteral("enabled"), false},
                                                          {QStringLiteral("socketPath"), QStringLiteral("")}});
    // Differs from the 8388608 that the second case expects without setting the key, so the two
    // cases together cover a value that is read and one that is filled in.
    plain.insert(QStringLiteral("transfer"), QJsonObject{{QStringLiteral("chunkSize"), 1048576}});
    writeJson(dir, QStringLiteral("conf/plain.json"), plain);

    QJsonObject nodeAuth = mtlsNodeAuth(dir);
    // These are resolved from the configuration's folder, which is `base` for mtls.json.
    // "./cert.pem" becomes base/cert.pem and "run/../ca.pem" becomes base/ca.pem. The CRL path is
    // absolute already and only has its "run/.." removed.
    nodeAuth.insert(QStringLiteral("clientCertificatePath"), QStringLiteral("./cert.pem"));
    nodeAuth.insert(QStringLiteral("clientPrivateKeyPath"), QStringLiteral("key.pem"));
    nodeAuth.insert(QStringLiteral("trustedCaPath"), QStringLiteral("run/../ca.pem"));
    nodeAuth.insert(QStringLiteral("clientCrlPath"), base + QStringLiteral("/run/../crl.pem"));
    nodeAuth.insert(QStringLiteral("nodeListenerHost"), QStringLiteral(" 127.0.0.2 "));
    nodeAuth.insert(QStringLiteral("nodeListenerPort"), 19443);
    QJsonObject mtls = validConfig(dir);
    mtls.insert(QStringLiteral("dataRoot"), QStringLiteral("data"));
    mtls.insert(QStringLiteral("dbPath"), QStringLiteral("kivs.db"));
    mtls.insert(QStringLiteral("antivirus"), QJsonObject{{QStringLiteral("socketPath"), QStringLiteral("clamd/ctl")}});
    mtls.insert(QStringLiteral("nodeAuth"), nodeAuth);
    writeJson(dir, QStringLiteral("mtls.json"), mtls);

    // What is printed for a configuration without a "nodeAuth" member: the section is still there,
    // with the default listener and empty paths. A QString() put into a JSON object is an empty
    // string and not null, so it matches "".
    const auto noFiles = QJsonObject{
        {QStringLiteral("mode"), QStringLiteral("disabled")},
        {QStringLiteral("nodeListenerHost"), QStringLiteral("0.0.0.0")},
        {QStringLiteral("nodeListenerPort"), 18443},
        {QStringLiteral("clientCertificatePath"), QString()},
        {QStringLiteral("clientPrivateKeyPath"), QString()},
        {QStringLiteral("trustedCaPath"), QString()},
        {QStringLiteral("clientCrlPath"), QString()},
    };
    const struct {
        const char *name;
        QString config;  // relative to the working directory
        // The complete object expected on standard output. It is compared as a whole, so a key
        // that is added to the printed line or dropped from it fails the test as well.
        QJsonObject values;
    } cases[] = {
        {"relative paths, node authentication off", QStringLiteral("../conf/plain.json"),
         QJsonObject{{QStringLiteral("nodeId"), QStringLiteral("node-a")},
                     {QStringLiteral("dataRoot"), run + QStringLiteral("/store")},
                     {QStringLiteral("dbPath"), run + QStringLiteral("/db/kivs.db")},
                     {QStringLiteral("archiveRoot"), run + QStringLiteral("/arch")},
                     {QStringLiteral("masterKeyPath"), run + QStringLiteral("/keys/master.key")},
                     {QStringLiteral("antivirusSocketPath"), QString()},
                     {QStringLiteral("chunkSize"), 1048576},
                     {QStringLiteral("nodeAuth"), noFiles}}},
        {"node mTLS files beside the configuration", QStringLiteral("../mtls.json"),
         QJsonObject{{QStringLiteral("nodeId"), QStringLiteral("node-a")},
                     {QStringLiteral("dataRoot"), run + QStringLiteral("/data")},
                     {QStringLiteral("dbPath"), run + QStringLiteral("/kivs.db")},
                     {QStringLiteral("archiveRoot"), QString()},
                     {QStringLiteral("masterKeyPath"), QString()},
                     {QStringLiteral("antivirusSocketPath"), run + QStringLiteral("/clamd/ctl")},
                     {QStringLiteral("chunkSize"), 8388608},
                     {QStringLiteral("nodeAuth"),
                      QJsonObject{{QStringLiteral("mode"), QStringLiteral("mtls")},
                                  {QStringLiteral("nodeListenerHost"), QStringLiteral("127.0.0.2")},
                                  {QStringLiteral("nodeListenerPort"), 19443},
                                  {QStringLiteral("clientCertificatePath"), base + QStringLiteral("/cert.pem")},
                                  {QStringLiteral("clientPrivateKeyPath"), base + QStringLiteral("/key.pem")},
                                  {QStringLiteral("trustedCaPath"), base + QStringLiteral("/ca.pem")},
                                  {QStringLiteral("clientCrlPath"), base + QStringLiteral("/crl.pem")}}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const kivstest::ProgramRun r = runProgram({QStringLiteral("--check-config"), QStringLiteral("--config"), c.config},
                                                  dir.file(QStringLiteral("log")), {}, run);
        // Fatal, unlike the checks after it, because a refused configuration leaves no line worth
        // parsing. It also ends the test, so a case after the failing one is not run.
        ASSERT_EQ(r.status, 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("config ok "))) << r.err.toStdString();
        EXPECT_TRUE(r.out.endsWith(QLatin1Char('\n'))) << r.out.toStdString();
        // Together with the check above, one newline at the very end means exactly one line, which
        // a caller can read and parse without filtering.
        EXPECT_EQ(r.out.count(QLatin1Char('\n')), 1) << r.out.toStdString();
        QJsonParseError error {};
        const QJsonDocument line = QJsonDocument::fromJson(r.out.toUtf8(), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out.toStdString();
        // JSON objects compare by keys and values, so the order in which the program writes the
        // members does not matter.
        EXPECT_EQ(line.object(), c.values) << r.out.toStdString();
    }
}

// The configuration is read only from a regular file within the bound: a link to a device, a
// FIFO, a folder or a file past the bound is refused at once, by its path, by the check and by a
// start. Every run is bounded even where the program would read for ever: runCommand ends one
// that does not finish in time (a FIFO without a writer would hold its open), and the program's
// address space is limited, so that reading a device without end fails an allocation instead of
// taking the machine's memory.
TEST(KivsMainModes, OnlyARegularFileWithinTheBoundIsReadAsTheConfiguration)
{
    kivstest::TempDir dir;
    const QString zero = dir.file(QStringLiteral("zero.json"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zero));
    const QString fifo = dir.file(QStringLiteral("fifo.json"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString folder = dir.file(QStringLiteral("folder.json"));
    ASSERT_TRUE(QDir().mkdir(folder));
    // Starts as a configuration that would be accepted, and blanks after the object are legal
    // JSON, so size is the only reason left to refuse it.
    const QString large = writeJson(dir, QStringLiteral("large.json"), validConfig(dir));
    {
        QFile f(large);
        ASSERT_TRUE(f.open(QIODevice::Append));
        // size() counts the JSON text already in the file, so the total comes to 1048577 bytes
        // whatever the length of that text. With 400 bytes of JSON, 1048177 blanks are added. The
        // block closes the file, and so flushes it, before a run reads it.
        f.write(QByteArray((1 << 20) + 1 - f.size(), ' '));
    }
    const struct {
        const char *name;
        QString path;
        QString code;
    } cases[] = {
        {"a link to /dev/zero", zero, QStringLiteral("config_not_a_regular_file:")},
        {"a FIFO", fifo, QStringLiteral("config_not_a_regular_file:")},
        {"a folder", folder, QStringLiteral("config_not_a_regular_file:")},
        {"one byte past 1 MiB", large, QStringLiteral("config_too_large:")},
    };
    // The limit is in KiB, so 1048576 allows 1 GiB of address space. With "sh -c", the first
    // argument after the script becomes $0 and the rest "$@", here the program and its options.
    // exec replaces the shell, so the limit stays in force and the exit status is the program's
    // own.
    const QString limited = QStringLiteral("ulimit -v 1048576 && exec \"$0\" \"$@\"");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The second mode is a start with port 0. Had it accepted the configuration it would end
        // with "bad port" and the same status 1, so the check on the error code is what tells the
        // two apart.
        for (const QStringList &mode : {QStringList{QStringLiteral("--check-config")},
                                        QStringList{QStringLiteral("--port"), QStringLiteral("0")}}) {
            const QStringList args = QStringList{QStringLiteral("-c"), limited, kivstest::programPath(),
                                                 QStringLiteral("--config"), c.path} + mode;
            const kivstest::ProgramRun r = kivstest::runCommand(QStringLiteral("/bin/sh"), args, dir.file(QStringLiteral("log")));
            EXPECT_EQ(r.status, 1) << r.err.toStdString();
            // The code ends in a colon and the path follows directly, in the form given on the
            // command line: for the links and the FIFO that is their own name, not a target's.
            EXPECT_TRUE(r.err.contains(QStringLiteral("config err ") + c.code + c.path)) << r.err.toStdString();
        }
    }
}

// Covers what the command-line parser answers by itself, before any mode is chosen. No
// configuration file is written, so none of these runs can depend on one.
TEST(KivsMainModes, HelpVersionAndParserErrors)
{
    kivstest::TempDir dir;
    const QString log = dir.file(QStringLiteral("log"));
    kivstest::ProgramRun r = runProgram({QStringLiteral("--version")}, log);
    EXPECT_EQ(r.status, 0);
    // Has to be changed together with the program's version number.
    EXPECT_TRUE(r.out.contains(QStringLiteral("1.4.1")));

    r = runProgram({QStringLiteral("--help")}, log);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.contains(QStringLiteral("KIV server")));
    // The help must name every option listed here. An option that is renamed or no longer
    // registered with the parser fails with its name; a new one goes unchecked until it is added
    // to the list.
    for (const char *opt : {"--config", "--init-db", "--migrate-db", "--sanitize-schema80-object-storage-rollback",
                            "--crypto-healthcheck", "--check-config", "--office-preview-worker", "--office-preview-spool",
                            "--office-preview-executable", "--office-preview-once", "--host", "--port"})
        EXPECT_TRUE(r.out.contains(QLatin1String(opt))) << opt;

    // Only a status other than 0 is asked for. "--config" without a value is the parser's error,
    // unlike the empty value in the mode table, which the parser takes and the program answers
    // with "no config file".
    r = runProgram({QStringLiteral("--no-such-option")}, log);
    EXPECT_NE(r.status, 0);
    r = runProgram({QStringLiteral("--config")}, log);
    EXPECT_NE(r.status, 0);
}

// The key-service variables are removed right after loading. The observable trace: naming the
// log module's own J5KIV_LOG_STDERR as a key-service variable. Set to "0" it keeps lines off
// standard error while the configuration loads; once removed, the later "bad port" line is
// echoed again.
TEST(KivsMainModes, KeyServiceVariablesLeaveTheEnvironment)
{
    kivstest::TempDir dir;
    // One configuration that names an environment variable, and whether the variable must be gone
    // once loading is over. `block` chooses the section that `key` is written into.
    struct EnvCase {
        const char *name;
        const char *block; // "zvl" or "aliyun"
        const char *key;
        const char *value;
        bool removed;
    };
    // The blanks around the name in the second row must be trimmed, or a variable of that literal
    // name would be looked for and the real one would stay. A name of blanks only counts as no
    // name. The last row is the contrast: a variable named in another section is left alone.
    const std::vector<EnvCase> cases = {
        {"organisation key variable", "zvl", "orgKeyEnv", "J5KIV_LOG_STDERR", true},
        {"pin variable, name with blanks", "zvl", "pinEnv", "  J5KIV_LOG_STDERR ", true},
        {"authorisation code variable", "zvl", "authCodeEnv", "J5KIV_LOG_STDERR", true},
        {"blank name removes nothing", "zvl", "pinEnv", "   ", false},
        {"the SMS secret variable stays", "aliyun", "accessKeySecretEnv", "J5KIV_LOG_STDERR", false},
    };
    // Gives each row a log folder of its own. The last check reads the whole log, where a "bad
    // port" left by an earlier row would otherwise satisfy it.
    int n = 0;
    for (const EnvCase &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject cfg = validConfig(dir);
        if (QLatin1String(c.block) == QLatin1String("zvl")) {
            cfg.insert(QStringLiteral("crypto"),
                       QJsonObject{{QStringLiteral("zvl"), QJsonObject{{QLatin1String(c.key), QLatin1String(c.value)}}}});
        } else {
            // This replaces the whole "auth" member of the valid configuration, so both peppers
            // are written again beside the new section.
            cfg.insert(QStringLiteral("auth"),
                       QJsonObject{{QStringLiteral("sessionPepper"), QStringLiteral("s")},
                                   {QStringLiteral("passwordPepper"), QStringLiteral("p")},
                                   {QStringLiteral("sms"), QJsonObject{{QStringLiteral("aliyun"),
                                                                         QJsonObject{{QLatin1String(c.key), QLatin1String(c.value)}}}}}});
        }
        const QString path = writeJson(dir, QStringLiteral("env%1.json").arg(++n), cfg);
        const QString log = dir.file(QStringLiteral("log%1").arg(n));
        // Port 0 is a failure that comes after loading, so its message is the first chance to see
        // whether the variable still mutes standard error.
        const kivstest::ProgramRun r = runProgram({QStringLiteral("--config"), path, QStringLiteral("--port"), QStringLiteral("0")},
                                                  log, {QStringLiteral("J5KIV_LOG_STDERR=0")});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.err.contains(QStringLiteral("path="))) << "the variable held while loading";
        // Compared for equality, so it checks both directions: where the variable is removed the
        // message must be echoed, and where it stays the message must be missing.
        EXPECT_EQ(r.err.contains(QStringLiteral("bad port")), c.removed) << r.err.toStdString();
        // The log file receives the message in every row. Where standard error stays silent, this
        // shows that the run did get to the port and was muted, and did not end earlier for some
        // other reason.
        EXPECT_TRUE(kivstest::readText(log + QStringLiteral("/j5kivs-drogon.log")).contains(QStringLiteral("bad port")));
    }
}

} // namespace
