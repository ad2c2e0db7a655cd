// The key-service client end to end: the call gate, the session-key provider and the envelope
// key service over the real libZvlApi (on the stand-in security library, whose failure switches
// come through PEMKO_SAF_FAULTS) and over a misbehaving stand-in SDK. Each scenario runs in a
// probe process of its own: a poisoned gate stays poisoned for the life of its process.
#include "kivs_crypto_fixture.h"

#include <QDir>

using namespace cryptotest;

namespace {

// One row of a scenario table: what goes into the node's configuration, what the probe process is
// told to do, and what it must print. The tables fill it by position, so a change in the order of
// the fields has to be carried through each table.
struct Scenario {
    const char *name;
    QJsonObject crypto;
    // Settings of the key service for this scenario alone, such as timeoutMs, circuitOpenSeconds
    // or a field of a given length.
    QJsonObject zvl;
    // NAME=value entries added to the SDK environment. This is how a fault or a mode of the fake
    // library reaches the probe, which is a separate process.
    QStringList env;
    // Probe commands, run in order in one process, so the gate, the circuit and the last record
    // carry over from step to step.
    QStringList steps;
    // One entry for each printed line, not for each step: wrap-bg, unwrap-bg and sleep print
    // nothing themselves, and the result of a background call appears only at join.
    QStringList expected; // a line ending in '*' matches by prefix
};

// Compares the probe's output with the expected lines position by position. An expected line that
// ends in '*' suits error codes whose digits may vary: "wrap err zvl_init_failed:0x*" accepts
// whatever follows 0x.
void expectLines(const QString &name, const QStringList &got, const QStringList &expected)
{
    // A wrong count is reported but does not stop the comparison, so the first differing line is
    // still shown. The qMin below then keeps the index inside the shorter list.
    EXPECT_EQ(got.size(), expected.size()) << qPrintable(name) << ": " << qPrintable(got.join(QLatin1String(" | ")));
    for (qsizetype i = 0; i < qMin(got.size(), expected.size()); ++i) {
        const QString &want = expected[i];
        if (want.endsWith(QLatin1Char('*'))) {
            EXPECT_TRUE(got[i].startsWith(want.chopped(1))) << qPrintable(name) << ": " << qPrintable(got[i]);
        } else {
            EXPECT_EQ(got[i].toStdString(), want.toStdString()) << qPrintable(name);
        }
    }
}

// Writes a configuration, starts a probe and checks its lines, one scenario after the other. The
// library path is a parameter so that the same tables can run against the fake SDK.
void runScenarios(const QList<Scenario> &scenarios, const QString &zvlLib = QStringLiteral(KIVS_ZVL_LIB))
{
    for (const Scenario &s : scenarios) {
        // A new directory for each scenario keeps its files apart from those of the scenario
        // before it.
        kivstest::TempDir dir;
        const QString config = writeNodeConfig(dir, QStringLiteral("node-a"), QStringLiteral("nodeA"),
                                               QStringLiteral("nodeB"), s.crypto, s.zvl, zvlLib);
        const ProbeRun r = runProbe(QStringList{QStringLiteral("zvl"), config} + s.steps, sdkEnvironment(dir) + s.env);
        // The probe exits with 0 even when a step prints an err line. Another status means that
        // the run itself broke down, for instance 1 for an unreadable configuration or 2 for an
        // unknown step, so refusals are judged by the lines alone.
        EXPECT_EQ(r.status, 0) << s.name << qPrintable(r.err);
        expectLines(QLatin1String(s.name), r.lines, s.expected);
    }
}

// With this provider a failing key service still gives a usable record: the line reads "wrap ok
// fallback" and then the reason.
const QJsonObject kPreferred{{"provider", "zvlPreferred"}};
// With no fallback the same failure comes out as "wrap err" and the reason. The probe also skips
// the master key for a wrap under zvlRequired, so these scenarios do not lean on a local key.
const QJsonObject kRequired{{"provider", "zvlRequired"}, {"fallbackProvider", "none"}};

} // namespace

// "unwrap ok" means more than a successful call: the probe compares the unwrapped key with the one
// it wrapped and prints "unwrap mismatch" if they differ.
TEST(KivsZvl, WrapsAndUnwrapsThroughTheKeyService)
{
    // The length cases pin the limit from both sides. An organisation code of 64 characters is
    // refused by name as zvl_field_too_long, while one of 63 passes that check and fails only at
    // initialisation, with zvl_init_failed.
    runScenarios({
        {"preferred", kPreferred, {}, {}, {"wrap", "unwrap", "state"},
         {"wrap ok zvl", "unwrap ok zvl-client", "state inflight=0 poisoned=0 open=0"}},
        {"required", kRequired, {}, {}, {"wrap", "unwrap"}, {"wrap ok zvl", "unwrap ok zvl-client"}},
        // The key service cannot decrypt: the record's own local wrap stands in and says why.
        {"preferred, decryption fails", kPreferred, {}, {"PEMKO_SAF_FAULTS=SAF_QcDecrypt:code:0x0A000014:1"},
         {"wrap", "unwrap", "state"},
         {"wrap ok zvl", "unwrap ok rado zvl_unwrap_failed:0x*", "state inflight=0 poisoned=0 open=1"}},
        {"required, decryption fails", kRequired, {}, {"PEMKO_SAF_FAULTS=SAF_QcDecrypt:code:0x0A000014:1"},
         {"wrap", "unwrap"}, {"wrap ok zvl", "unwrap err zvl_unwrap_failed:0x*"}},
        // Even a refused request opens the circuit.
        {"peer account of 64 bytes", kRequired, {{"peerAccount", QString(64, QLatin1Char('p'))}}, {},
         {"wrap", "state"}, {"wrap err zvl_field_too_long:peerAccount", "state inflight=0 poisoned=0 open=1"}},
        {"organisation code of 64 characters", kRequired, {{"orgCode", QString(64, QLatin1Char('1'))}}, {},
         {"wrap"}, {"wrap err zvl_field_too_long:orgCode"}},
        {"PIN of 16 characters", kRequired, {{"pin", QString(16, QLatin1Char('9'))}}, {}, {"wrap"},
         {"wrap err zvl_field_too_long:pin"}},
        {"organisation code of 63 digits reaches the SDK", kRequired, {{"orgCode", QString(63, QLatin1Char('1'))}},
         {}, {"wrap"}, {"wrap err zvl_init_failed:0x*"}},
    });
}

TEST(KivsZvl, AFailedCallOpensTheCircuitForItsSeconds)
{
    // With circuitOpenSeconds 1 the first wrap fails in the SDK and the second is turned away with
    // zvl_circuit_open. The sleep of 1200 ms outlasts the 1000 ms, so state then shows open=0 and
    // the last wrap reaches the key service again. The first three steps must finish within that
    // second. The 60 seconds of the other scenario rule out a reopening between its two wraps.
    runScenarios({
        {"preferred", kPreferred, {{"circuitOpenSeconds", 1}}, {"PEMKO_SAF_FAULTS=SAF_QcEncrypt:code:0x0A000014:1"},
         {"wrap", "wrap", "state", "sleep:1200", "state", "wrap"},
         {"wrap ok fallback zvl_wrap_failed:0x*", "wrap ok fallback zvl_circuit_open",
          "state inflight=0 poisoned=0 open=1", "state inflight=0 poisoned=0 open=0", "wrap ok zvl"}},
        {"required stays refused", kRequired, {{"circuitOpenSeconds", 60}},
         {"PEMKO_SAF_FAULTS=SAF_QcEncrypt:code:0x0A000014:1"}, {"wrap", "wrap"},
         {"wrap err zvl_wrap_failed:0x*", "wrap err zvl_circuit_open"}},
    });
}

TEST(KivsZvl, AMissedDeadlinePoisonsTheProcess)
{
    // A hang of 8000 ms far outlasts the deadline of 1500 ms, so the call is given up while it is
    // still stuck in the SDK. The probe leaves through _Exit and does not wait for it.
    const QStringList hang{QStringLiteral("PEMKO_SAF_FAULTS=SAF_QcEncrypt:hang:8000:1")};
    // The circuit time is kept short on purpose: after sleep:1200 the circuit's second has passed,
    // so a wrap that is still refused can only be refused because of the poisoning.
    const QJsonObject fast{{"timeoutMs", 1500}, {"circuitOpenSeconds", 1}};
    // The timed-out call still counts as in flight, hence inflight=1 beside poisoned=1. In the
    // second scenario unwrap gives no reason because its record came from a wrap that had already
    // fallen back. In the third the record was wrapped by the key service, so each unwrap says why
    // it went to rado.
    runScenarios({
        {"required", kRequired, fast, hang, {"init", "wrap", "wrap", "state", "sleep:1200", "wrap"},
         {"init ok", "wrap err zvl_timeout", "wrap err zvl_process_poisoned", "state inflight=1 poisoned=1 open=1",
          "wrap err zvl_process_poisoned"}},
        {"preferred falls back", kPreferred, fast, hang, {"wrap", "wrap", "unwrap"},
         {"wrap ok fallback zvl_timeout", "wrap ok fallback zvl_process_poisoned", "unwrap ok rado"}},
        {"unwrap falls back", kPreferred, fast, {"PEMKO_SAF_FAULTS=SAF_QcDecrypt:hang:8000:1"},
         {"wrap", "unwrap", "unwrap"}, {"wrap ok zvl", "unwrap ok rado zvl_timeout", "unwrap ok rado zvl_process_poisoned"}},
    });
}

// The probe's wrap-bg and unwrap-bg steps return once the gate reports a call in flight, so the
// next step meets a busy gate without a guessed sleep.
TEST(KivsZvl, OneCallAtATime)
{
    // Long enough for the following steps to run while the gate is held, yet short enough for the
    // background call to end normally with "ok zvl".
    const QStringList slow{QStringLiteral("PEMKO_SAF_FAULTS=SAF_QcEncrypt:hang:700:1")};
    // The foreground line comes first even where that call had to wait, because the background
    // line is held until join. The last two scenarios rest on their margins. With timeoutMs 1200
    // the running call gives up at about 1200 ms, before the waiter's own limit at 300 + 1200 =
    // 1500 ms. With timeoutMs 1500 the waiter gives up at about 1500 ms, before the running call,
    // whose limit falls near 1000 + 1500 = 2500 ms.
    runScenarios({
        // A caller with a local fallback is refused at once and falls back; the refusal leaves
        // the circuit closed.
        {"preferred is refused while a call runs", kPreferred, {}, slow, {"wrap-bg", "wrap", "state", "join", "state"},
         {"wrap ok fallback zvl_call_in_flight", "state inflight=1 poisoned=0 open=0", "bg wrap ok zvl",
          "state inflight=0 poisoned=0 open=0"}},
        // A caller without one waits for the gate within its own deadline.
        {"required waits for the gate", kRequired, {}, slow, {"wrap-bg", "wrap", "join"},
         {"wrap ok zvl", "bg wrap ok zvl"}},
        // The same for unwraps: a record with a local wrap of this node falls back at once, one
        // without waits.
        {"preferred unwrap falls back while a call runs", kPreferred, {},
         {"PEMKO_SAF_FAULTS=SAF_QcDecrypt:hang:700:1"}, {"wrap", "unwrap-bg", "unwrap", "join"},
         {"wrap ok zvl", "unwrap ok rado zvl_call_in_flight", "bg unwrap ok zvl-client"}},
        {"required unwrap waits for the gate", kRequired, {}, {"PEMKO_SAF_FAULTS=SAF_QcDecrypt:hang:700:1"},
         {"wrap", "unwrap-bg", "unwrap", "join"}, {"wrap ok zvl", "unwrap ok zvl-client", "bg unwrap ok zvl-client"}},
        // The call it waits for misses its deadline first (the SDK is ready, so that deadline
        // starts at once, and the waiter starts 300 ms later): the waiter wakes and finds the
        // process poisoned.
        {"required waiter meets a poisoned process", kRequired, {{"timeoutMs", 1200}},
         {"PEMKO_SAF_FAULTS=SAF_QcEncrypt:hang:8000:1"}, {"init", "wrap-bg", "sleep:300", "wrap", "join"},
         {"init ok", "wrap err zvl_process_poisoned", "bg wrap err zvl_timeout"}},
        // The waiter's own deadline comes first (the running call spent a second logging in):
        // it gives up as a caller without waiting would have.
        {"required waiter gives up at its deadline", kRequired, {{"timeoutMs", 1500}},
         {"PEMKO_SAF_FAULTS=SAF_QcLogin:hang:1000:1,SAF_QcEncrypt:hang:8000:1"}, {"wrap-bg", "wrap", "join"},
         {"wrap err zvl_call_in_flight", "bg wrap err zvl_timeout"}},
    });
}

// Covers answers that look like success but must not be used. The codes 0x00000000 in the expected
// lines show this: the SDK reported no error, and the length of the result alone made the call
// fail, as with 32 plain bytes where the wrapped key has 48.
TEST(KivsZvl, GuardsAndJudgesWhatTheSdkHandsBack)
{
    const auto mode = [](const char *m) { return QStringList{QStringLiteral("KIVS_FAKE_ZVL_MODE=") + QLatin1String(m)}; };
    // A boundary violation opens the circuit but does not poison the process. A hanging
    // initialisation does poison it, yet leaves inflight=0, unlike a hanging encryption. The last
    // scenario names its own libPath, which takes the place of the fake library given below.
    runScenarios(
        {
            {"well-behaved", kPreferred, {}, mode(""), {"wrap", "unwrap"}, {"wrap ok zvl", "unwrap ok zvl-client"}},
            {"one byte past the cipher buffer", kRequired, {}, mode("overflow-cipher"), {"wrap", "state"},
             {"wrap err zvl_memory_boundary_violation:encrypt:0x00000004", "state inflight=0 poisoned=0 open=1"}},
            {"cipher length 0", kRequired, {}, mode("zero-length"), {"wrap"}, {"wrap err zvl_wrap_failed:0x00000000"}},
            {"key id without terminator", kRequired, {}, mode("unterminated-key-id"), {"wrap"},
             {"wrap err zvl_wrap_unterminated_key_id"}},
            {"key id of spaces", kRequired, {}, mode("blank-key-id"), {"wrap"}, {"wrap err zvl_wrap_missing_key_id"}},
            {"32 plain bytes", kRequired, {}, mode("short-plain"), {"wrap", "unwrap"},
             {"wrap ok zvl", "unwrap err zvl_unwrap_failed:0x00000000"}},
            {"one byte before the plain buffer", kRequired, {}, mode("overflow-plain"), {"wrap", "unwrap"},
             {"wrap ok zvl", "unwrap err zvl_memory_boundary_violation:decrypt:0x00000002"}},
            {"initialisation refused", kRequired, {}, mode("init-fail"), {"wrap"},
             {"wrap err zvl_init_failed:0x00a00006"}},
            {"initialisation hangs", kPreferred, {{"timeoutMs", 500}}, mode("init-hang"), {"wrap", "wrap", "state"},
             {"wrap ok fallback zvl_timeout", "wrap ok fallback zvl_process_poisoned",
              "state inflight=0 poisoned=1 open=1"}},
            {"missing library", kPreferred, {{"libPath", "/nonexistent/libZvlApi.so"}}, {}, {"wrap", "state"},
             {"wrap ok fallback zvl_load_failed:*", "state inflight=0 poisoned=0 open=1"}},
        },
        QStringLiteral(KIVS_FAKE_ZVL_LIB));
}

TEST(KivsZvl, ReceiverRulesAcrossNodes)
{
    // node-a wraps for its peer nodeB under zvlPreferred; node-b and node-c read the record.
    kivstest::TempDir dir;
    // The probes share one directory and one SDK environment but no process, so what one node
    // passes to another travels through the saved file only.
    const QStringList env = sdkEnvironment(dir);
    // The probe saves the plain content key beside the record. A reader on another node needs it
    // to tell a correct unwrap from a mismatch.
    const QString record = dir.file(QStringLiteral("record.json"));
    const QString a = writeNodeConfig(dir, QStringLiteral("node-a"), QStringLiteral("nodeA"), QStringLiteral("nodeB"),
                                      kPreferred, {});
    const QString b = writeNodeConfig(dir, QStringLiteral("node-b"), QStringLiteral("nodeB"), QStringLiteral("nodeA"),
                                      kPreferred, {});
    const QString c = writeNodeConfig(dir, QStringLiteral("node-c"), QStringLiteral("nodeC"), QStringLiteral("nodeA"),
                                      kPreferred, {});
    // The same account as node-b but with the key service switched off, so only a local wrap could
    // open the record.
    const QString bLocal = writeNodeConfig(dir, QStringLiteral("node-b-local"), QStringLiteral("nodeB"),
                                           QStringLiteral("nodeA"), QJsonObject{{"provider", "rado"}},
                                           QJsonObject{{"enabled", false}});
    // Returns the lines alone. A probe that breaks down still shows up, as a wrong number of lines
    // in expectLines.
    const auto probe = [&](const QString &config, const QStringList &steps) {
        return runProbe(QStringList{QStringLiteral("zvl"), config} + steps, env).lines;
    };
    // Has to run first, since the later probes load the record it saves.
    expectLines(QStringLiteral("node-a"), probe(a, {QStringLiteral("wrap"), QStringLiteral("save:") + record}),
                {QStringLiteral("wrap ok zvl")});

    expectLines(QStringLiteral("node-b"), probe(b, {QStringLiteral("load:") + record, QStringLiteral("unwrap")}),
                {QStringLiteral("unwrap ok zvl-client")});
    // node-c's account may not fetch the session key, and node-a's local wrap is not its own.
    expectLines(QStringLiteral("node-c"), probe(c, {QStringLiteral("load:") + record, QStringLiteral("unwrap")}),
                {QStringLiteral("unwrap err receiver_fallback_envelope_missing:zvl_unwrap_failed:0x*")});
    // No reason follows the code here, because the key service was not tried. For node-c it was
    // tried and failed, so its error carries that failure after the colon.
    expectLines(QStringLiteral("node-b without key service"),
                probe(bLocal, {QStringLiteral("load:") + record, QStringLiteral("unwrap")}),
                {QStringLiteral("unwrap err receiver_fallback_envelope_missing")});

    // node-b keeps the file readable under its own master key; later, when its key service
    // fails, the local wrap stands in and the reason is told.
    const QString kept = dir.file(QStringLiteral("kept.json"));
    // The rewrap changes the record in memory, so save must come after it. The result goes to a
    // second file, and the record as node-a wrote it stays as it was.
    expectLines(QStringLiteral("node-b rewrap"),
                probe(b, {QStringLiteral("load:") + record, QStringLiteral("unwrap"), QStringLiteral("rewrap"),
                          QStringLiteral("save:") + kept}),
                {QStringLiteral("unwrap ok zvl-client"), QStringLiteral("rewrap ok")});
    // Called directly and not through the helper above, because this run needs the fault added to
    // the environment.
    const ProbeRun failing = runProbe({QStringLiteral("zvl"), b, QStringLiteral("load:") + kept, QStringLiteral("unwrap")},
                                      env + QStringList{QStringLiteral("PEMKO_SAF_FAULTS=SAF_QcDecrypt:code:0x0A000014:1")});
    expectLines(QStringLiteral("node-b fallback"), failing.lines, {QStringLiteral("unwrap ok rado zvl_unwrap_failed:0x*")});
}

TEST(KivsZvl, PrintsTheStagesOfEachCallWhenAsked)
{
    kivstest::TempDir dir;
    const QString config = writeNodeConfig(dir, QStringLiteral("node-a"), QStringLiteral("nodeA"),
                                           QStringLiteral("nodeB"), kPreferred, {});
    const QStringList steps{QStringLiteral("zvl"), config, QStringLiteral("wrap"), QStringLiteral("unwrap")};
    // Picks the stage lines out of the error output and drops their prefix; 14 is the length of
    // "KIV_ZVL_STAGE:", so the two must change together.
    const auto stages = [](const QString &err) {
        QStringList out;
        for (const QString &line : err.split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("KIV_ZVL_STAGE:")))
                out << line.mid(14);
        return out;
    };
    const ProbeRun quiet = runProbe(steps, sdkEnvironment(dir) + QStringList{QStringLiteral("J5KIV_ZVL_DIAG_STAGE=")});
    // The stages go to the error output, so the step lines read the same as in the other tests.
    expectLines(QStringLiteral("quiet"), quiet.lines, {QStringLiteral("wrap ok zvl"), QStringLiteral("unwrap ok zvl-client")});
    EXPECT_TRUE(stages(quiet.err).isEmpty());

    const ProbeRun loud = runProbe(steps, sdkEnvironment(dir) + QStringList{QStringLiteral("J5KIV_ZVL_DIAG_STAGE=1")});
    // Loading and initialisation appear once, ahead of the wrap, and the unwrap begins directly
    // with its own worker because the provider lives as long as the process. In both calls the
    // canary check comes before the result is published, and the worker ends before it is joined.
    // The part from provider.shutdown.begin on comes from the shutdown that the probe runs after
    // its last step.
    const QStringList expected = QStringLiteral(
        "library.load.begin library.load.end resolve.end init.worker.pod.begin init.begin init.end init.worker.pod.end "
        "init.join.end init.result.ok init.return load.init.end "
        "wrap.worker.pod.begin encrypt.begin encrypt.end encrypt.canary.ok wrap.return wrap.raw.publish.end "
        "wrap.notify.end wrap.worker.pod.end wrap.join.end wrap.raw.take.end encrypt.result.ok encrypt.resize.end "
        "encrypt.keyid.end encrypt.envelope.end encrypt.raw.release.end wrap.finish_call.end wrap.output.return "
        "unwrap.worker.pod.begin decrypt.begin decrypt.end decrypt.canary.ok unwrap.return unwrap.raw.publish.end "
        "unwrap.notify.end unwrap.worker.pod.end unwrap.join.end unwrap.raw.take.end decrypt.content.end "
        "decrypt.raw.release.end unwrap.finish_call.end unwrap.output.return "
        "provider.shutdown.begin deinit.begin deinit.end cleanup.error.begin cleanup.error.end cleanup.config.begin "
        "cleanup.config.end provider.shutdown.end").split(QLatin1Char(' '));
    // Compared as one string, so a missing, extra or swapped stage fails, and the message shows
    // both sequences whole. A new stage in the provider has to be added to the list at its exact
    // place.
    EXPECT_EQ(stages(loud.err).join(QLatin1Char(' ')).toStdString(), expected.join(QLatin1Char(' ')).toStdString());
}
