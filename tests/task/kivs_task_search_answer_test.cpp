// The task lists' whole answer, byte for byte: a task with several files in different security
// pipeline states (done, active, failed with a public and a hidden reason, a virus verdict, an
// archive record over its fact, a file without a plan), a crypto row, an outbound policy with
// counted extracts, a storage wait and a hidden transfer diagnostic, seen by the sender and by
// the recipient. The expected texts were taken from the lists before their building was made
// cheaper: they pin every key, the key order, the number forms and the escapes clients read.
#include "kivs_task_fixture.h"

#include "base/kivs_http.h"

#include <QJsonDocument>

#include <cstdlib>
#include <ctime>

namespace {

using kivstasktest::TaskDb;

// In UTC this is 2023-11-14 22:13:20, the createdAt of both expected rows. Nearly every seeded
// time is kBase plus a small offset, so a number in the answer leads back to its column:
// 1700000041 is kBase + 41, the updated_at of the transfer diagnostic. Keep the offsets distinct
// where two columns could be mixed up.
constexpr qint64 kBase = 1700000000; // fixed times: the answer must not depend on the clock
// Used for times that have to lie ahead, such as the expiry of F2, the validity of policy P1 and
// the storage wait deadline. F3 expires at kBase instead, so it reads as expired on every run.
constexpr qint64 kFuture = 4102444800; // 2100-01-01, later than any run of this test

// Fixture that pins the time zone and the tenant mode around TaskDb, and adds two seeding helpers:
// plan() writes the frozen stages of a file and fact() writes what happened in one stage. The two
// are joined by file key and step key, so a step name given to fact() has to be spelled as in the
// key list of plan().
class TaskSearchAnswer : public TaskDb {
protected:
    // The zone is switched before the base set-up runs, so whatever that set-up does already
    // happens in UTC. The old value has to be read first, since qputenv overwrites it for the
    // whole process.
    void SetUp() override
    {
        // The display times are local: fix the zone so the expected text holds on every machine.
        m_oldTz = qEnvironmentVariable("TZ");
        // An unset variable and one set to an empty string both read back as empty text. This flag
        // keeps them apart, so TearDown() can remove the variable instead of leaving an empty one
        // behind.
        m_hadTz = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "UTC");
        // The C library keeps its own parsed copy of the zone, and localtime_r need not look at TZ
        // again by itself. Without this call times could still be formatted in the zone of the
        // machine, and "22:13:20" would shift by its offset.
        tzset();
        TaskDb::SetUp();
        // Set after the base set-up so that this value stands whatever the base put into cfg. The
        // seeded rows carry a tenant and a corp, and both appear in the answer as tenantId "1" and
        // corpId "corp-a".
        cfg.tenant.mode = KivsTenantMode::Multi;
    }
    // The environment belongs to the process, not to the test, so a zone left at UTC would leak
    // into the tests that run later in the same binary.
    void TearDown() override
    {
        if (m_hadTz)
            qputenv("TZ", m_oldTz.toUtf8());
        else
            qunsetenv("TZ");
        // Needed after either branch: the C library would otherwise go on using the UTC rules it
        // parsed in SetUp().
        tzset();
    }

    // A frozen plan of all seven stages; "ledger" is not applicable.
    void plan(qint64 taskPk, qint64 filePk)
    {
        // The plan row comes first because its key is the plan_pk of each stage row below. Version
        // 1 and "epoch-1" return in the answer as planVersion and configurationEpoch, both on the
        // pipeline and on each of its steps.
        const qint64 planPk = insert(QStringLiteral("file_security_processing_plan"),
                                     {{"task_pk", taskPk}, {"file_pk", filePk}, {"plan_version", 1},
                                      {"configuration_epoch", "epoch-1"}, {"configuration_snapshot_json", "{}"},
                                      {"created_at", kBase}});
        // The order matters: the index gives the ordinal (transfer 1 to archive 7) and decides
        // which stage depends on which. Reordering or adding a key changes the ordinals,
        // dependencies and stage counts in both expected texts.
        const char *keys[] = {"transfer", "hash", "virus", "crypto", "integrity", "ledger", "archive"};
        QString previous;
        for (int i = 0; i < 7; ++i) {
            // The ledger stage is stored with applicable 0 rather than left out. The answer drops
            // it from the steps and counts six stages, yet archive keeps ordinal 7, which shows
            // that the ordinals are not renumbered.
            const bool applicable = QLatin1String(keys[i]) != QLatin1String("ledger");
            // A JSON array with the nearest earlier applicable stage. Transfer has no predecessor
            // and gets [], hash gets ["transfer"], and archive gets ["integrity"] because ledger
            // in between is passed over. Ledger itself also gets [].
            const QString deps = applicable && !previous.isEmpty() ? QStringLiteral("[\"%1\"]").arg(previous)
                                                                   : QStringLiteral("[]");
            // Index 2 is the virus stage, the one that gets a module key in its configuration; the
            // others store an empty object. That key does not show up in the answer.
            insert(QStringLiteral("file_security_processing_plan_stage"),
                   {{"plan_pk", planPk}, {"step_key", keys[i]}, {"ordinal", i + 1}, {"applicable", applicable ? 1 : 0},
                    {"dependencies_json", deps},
                    {"stage_configuration_json", i == 2 ? QStringLiteral("{\"moduleKey\":\"antivirus\"}") : "{}"},
                    {"created_at", kBase}});
            // Moves on for applicable stages alone. If ledger were recorded here, archive would
            // depend on a stage that is not part of the answer.
            if (applicable)
                previous = QLatin1String(keys[i]);
        }
    }
    // Writes one stage record for a file. A start or finish of 0 means "not known" and is stored
    // as NULL, so the epoch itself cannot be seeded through this helper. With kBase + 1 and kBase
    // + 3 the answer shows startedAt, finishedAt and durationSeconds 2; with neither time, those
    // three keys are missing from the step.
    void fact(qint64 taskPk, qint64 filePk, const char *step, const char *status, const QVariant &reason,
              const QString &details = QStringLiteral("{}"), const QVariant &message = {}, qint64 started = 0,
              qint64 finished = 0)
    {
        // An empty QVariant binds as NULL, which is how reason, message, provider and the two
        // times are left blank. The provider is filled for the virus step alone and must stay out
        // of the answer. The update time kBase + 50 is the updatedAt of each step that is answered
        // from its fact.
        insert(QStringLiteral("task_security_processing"),
               {{"task_pk", taskPk}, {"file_pk", filePk}, {"step_key", step}, {"status", status},
                {"reason_code", reason}, {"details_json", details}, {"message", message},
                {"provider", QLatin1String(step) == QLatin1String("virus") ? QVariant("clamav") : QVariant()},
                {"started_at", started ? QVariant(started) : QVariant()},
                {"finished_at", finished ? QVariant(finished) : QVariant()}, {"updated_at", kBase + 50}});
    }

    // The TZ value from before SetUp(); it has a meaning only while m_hadTz is true.
    QString m_oldTz;
    // Whether TZ existed before SetUp(), and so whether TearDown() restores it or removes it.
    bool m_hadTz = false;
};

// The answers as the lists have always given them.
const char *kSenderAnswer =
    R"json({"pageCnt":1,"pageIdx":0,"pageRow":20,"rows":[{"activatedAt":"2023-11-14 22:13:27","approvalLevel":")json"
    R"json(","approvalRequestId":"","approvalStatus":"approved","chunkCnt":2866,"chunkFinCnt":104,"corpId":"cor)json"
    R"json(p-a","createdAt":"2023-11-14 22:13:20","diagnostic":{"diagnosticUpdatedAt":1700000041,"errorCode":"s)json"
    R"json(torage_quota_exceeded","failureReason":"file_processing_unavailable","lastErrorAt":1700000040,"lastE)json"
    R"json(rrorCode":"file_processing_unavailable","nextRetryAt":1700000030,"peerNode":"west","retryCount":2,"s)json"
    R"json(torageAvailableBytes":1024,"storageBlockCode":"storage_quota_exceeded","storageBlockMessage":"存储操作失败)json"
    R"json(","storageBlockVolumeRole":"data","storageFirstBlockedAt":1700000010,"storageLastCheckedAt":17000000)json"
    R"json(20,"storageNextRetryAt":1700000030,"storageRequiredBytes":4096,"storageRetryable":true,"storageWaitA)json"
    R"json(ttempt":3,"storageWaitDeadlineAt":4102444800,"workerState":"waiting_for_storage","xferNextRetryAt":1)json"
    R"json(700000900,"xferRetryCount":4},"displayNo":"000042","dst":"bob@node-test","dstAddress":"bob@node-test)json"
    R"json(","dstDisplayText":"鲍勃（bob）","dstNode":"node-test","dstType":"user","errorCode":"storage_quota_excee)json"
    R"json(ded","failureReason":"file_processing_unavailable","fileCnt":3,"fileList":[{"chunkCnt":2,"chunkFinCn)json"
    R"json(t":2,"chunkSize":4,"cryptoEnabled":true,"cryptoStatus":"encrypted","cryptoUpdatedAt":1700000070,"exp)json"
    R"json(ired":false,"fileAvailability":"pending","fileId":"F1","firstDownloadableAt":1700000060,"hashScheme")json"
    R"json(:"chunk-merkle-v1","id":"F1","manifestState":"verified","name":"a \u0001 b.bin","outboundPolicy":{"a)json"
    R"json(pprovalStatus":"approved","countExhausted":false,"downloadCountLimit":5,"downloadCountRemaining":3,")json"
    R"json(downloadCountUsed":2,"encryptionRequired":false,"extractCountLimit":5,"extractCountUsed":2,"mode":"d)json"
    R"json(ownload","permissionMode":"download","policyId":"P1","revoked":false,"validUntil":"2100-01-01 00:00:)json"
    R"json(00"},"outboundPolicyMode":"download","securityPipeline":{"completeText":"","completedStageCount":6,")json"
    R"json(configurationEpoch":"epoch-1","filePk":"1","includeTransfer":true,"message":"全部适用安全处理阶段已完成","planVer)json"
    R"json(sion":1,"ready":true,"source":"file_frozen_plan","status":"done","steps":[{"activeText":"正在传输分片数据",")json"
    R"json(configurationEpoch":"epoch-1","dependencies":[],"doneText":"分片传输完成","durationSeconds":2,"finishedAt")json"
    R"json(:1700000003,"key":"transfer","label":"分片传输","ordinal":1,"planVersion":1,"startedAt":1700000001,"stat)json"
    R"json(us":"done","updatedAt":1700000050},{"activeText":"正在计算文件指纹","configurationEpoch":"epoch-1","dependen)json"
    R"json(cies":["transfer"],"doneText":"哈希校验完成","durationSeconds":2,"finishedAt":1700000003,"key":"hash","lab)json"
    R"json(el":"哈希校验","ordinal":2,"planVersion":1,"startedAt":1700000001,"status":"done","updatedAt":1700000050)json"
    R"json(},{"activeText":"正在扫描威胁特征","canonicalResult":"clean","configurationEpoch":"epoch-1","dependencies":[)json"
    R"json("hash"],"doneText":"病毒查杀完成","key":"virus","label":"病毒查杀","message":"病毒查杀完成，未发现风险","ordinal":3,"planV)json"
    R"json(ersion":1,"publicReasonCode":"virus_scan_clean","reasonCode":"virus_scan_clean","scanStatus":"clean")json"
    R"json(,"status":"done","updatedAt":1700000050},{"activeText":"正在执行量子加密","configurationEpoch":"epoch-1","de)json"
    R"json(pendencies":["virus"],"doneText":"量子加密完成","durationSeconds":2,"finishedAt":1700000003,"key":"crypto")json"
    R"json(,"label":"量子加密","ordinal":4,"planVersion":1,"startedAt":1700000001,"status":"done","updatedAt":17000)json"
    R"json(00050},{"activeText":"正在确认文件完整性","configurationEpoch":"epoch-1","dependencies":["crypto"],"doneText")json"
    R"json(:"完整性确认完成","durationSeconds":2,"finishedAt":1700000003,"key":"integrity","label":"完整性确认","ordinal":5)json"
    R"json(,"planVersion":1,"startedAt":1700000001,"status":"done","updatedAt":1700000050},{"activeText":"正在归档全)json"
    R"json(链路日志","configurationEpoch":"epoch-1","dependencies":["integrity"],"doneText":"全链路日志归档完成","durationSe)json"
    R"json(conds":2,"finishedAt":1700000003,"key":"archive","label":"全链路日志归档","ordinal":7,"planVersion":1,"star)json"
    R"json(tedAt":1700000001,"status":"done","updatedAt":1700000050}],"totalStageCount":6},"sha256":"aaaaaaaaaa)json"
    R"json(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":5,"stage":"U","status":"R","taskFileP)json"
    R"json(k":"1"},{"chunkCnt":2862,"chunkFinCnt":100,"chunkSize":1048576,"cryptoEnabled":false,"cryptoStatus":)json"
    R"json("plain","cryptoUpdatedAt":0,"expired":false,"expiresAt":4102444800,"fileAvailability":"available","f)json"
    R"json(ileId":"F2","hashScheme":"chunk-merkle-v1","id":"F2","manifestState":"building","name":"报告.pdf","out)json"
    R"json(boundPolicy":{"approvalStatus":"approved","countExhausted":false,"downloadCountLimit":0,"downloadCou)json"
    R"json(ntRemaining":-1,"downloadCountUsed":0,"encryptionRequired":false,"extractCountLimit":0,"extractCount)json"
    R"json(Used":0,"mode":"preview","permissionMode":"preview","policyId":"P0","revoked":false},"outboundPolicy)json"
    R"json(Mode":"preview","securityPipeline":{"completeText":"","configurationEpoch":"epoch-1","filePk":"2","i)json"
    R"json(ncludeTransfer":true,"planVersion":1,"readinessReasonCode":"security_processing_fact_missing","ready)json"
    R"json(":false,"source":"file_frozen_plan","steps":[{"activeText":"正在传输分片数据","configurationEpoch":"epoch-1")json"
    R"json(,"dependencies":[],"doneText":"分片传输完成","key":"transfer","label":"分片传输","message":"文件分片已接收","ordinal")json"
    R"json(:1,"planVersion":1,"reasonCode":"all_chunks_received","status":"done","updatedAt":1700000050},{"acti)json"
    R"json(veText":"正在计算文件指纹","configurationEpoch":"epoch-1","dependencies":["transfer"],"doneText":"哈希校验完成","k)json"
    R"json(ey":"hash","label":"哈希校验","message":"正在计算文件指纹","ordinal":2,"planVersion":1,"reasonCode":"hash_starte)json"
    R"json(d","startedAt":1700000002,"status":"active","updatedAt":1700000050},{"activeText":"正在扫描威胁特征","canoni)json"
    R"json(calResult":"unavailable","configurationEpoch":"epoch-1","dependencies":["hash"],"doneText":"病毒查杀完成",)json"
    R"json("key":"virus","label":"病毒查杀","message":"处理未完成，请稍后重试或联系管理员","ordinal":3,"planVersion":1,"scanStatus":)json"
    R"json("unavailable","status":"failed","updatedAt":1700000050},{"activeText":"正在执行量子加密","configurationEpoch)json"
    R"json(":"epoch-1","dependencies":["virus"],"doneText":"量子加密完成","key":"crypto","label":"量子加密","message":"无可)json"
    R"json(验证的病毒检查记录","ordinal":4,"planVersion":1,"reasonCode":"history_unscanned","status":"failed","updatedAt)json"
    R"json(":1700000050},{"activeText":"正在确认文件完整性","configurationEpoch":"epoch-1","dependencies":["crypto"],"do)json"
    R"json(neText":"完整性确认完成","key":"integrity","label":"完整性确认","ordinal":5,"planVersion":1},{"activeText":"正在归档)json"
    R"json(全链路日志","configurationEpoch":"epoch-1","dependencies":["integrity"],"doneText":"全链路日志归档完成","key":"arc)json"
    R"json(hive","label":"全链路日志归档","message":"全链路日志归档失败","ordinal":7,"planVersion":1,"reasonCode":"archive_fail)json"
    R"json(ed","startedAt":1700000090,"status":"failed","updatedAt":1700000099}]},"sha256":"bbbbbbbbbbbbbbbbbbb)json"
    R"json(bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","size":3000000000,"stage":"U","status":"W","taskFileP)json"
    R"json(k":"2"},{"chunkCnt":2,"chunkFinCnt":2,"chunkSize":4,"cryptoEnabled":false,"cryptoStatus":"plain","cr)json"
    R"json(yptoUpdatedAt":0,"expired":true,"expiresAt":1700000000,"fileAvailability":"expired","fileId":"F3","h)json"
    R"json(ashScheme":"whole-sha256-v0","id":"F3","manifestState":"legacy","name":"old.txt","outboundPolicy":{")json"
    R"json(approvalStatus":"approved","countExhausted":false,"downloadCountLimit":0,"downloadCountRemaining":-1)json"
    R"json(,"downloadCountUsed":0,"encryptionRequired":false,"extractCountLimit":0,"extractCountUsed":0,"mode":)json"
    R"json("preview","permissionMode":"preview","policyId":"P0","revoked":false},"outboundPolicyMode":"preview")json"
    R"json(,"securityPipeline":{"completeText":"","filePk":"3","includeTransfer":false,"readinessReasonCode":"s)json"
    R"json(ecurity_processing_plan_missing","ready":false,"source":"missing_file_plan","steps":[]},"sha256":"",)json"
    R"json("size":5,"stage":"U","status":"F","taskFilePk":"3"}],"filingId":"","id":"000042","missingChunkCnt":2)json"
    R"json(762,"nextRetryAt":1700000030,"receiverParty":"node-test","recipientCount":1,"recipients":[{"departme)json"
    R"json(nt":"","displayText":"鲍勃（bob）","dstAddress":"bob@node-test","dstNode":"node-test","dstType":"user",")json"
    R"json(dstUser":"bob","ordinal":0,"organizationInfo":{"department":"","source":"not_retained","status":"not)json"
    R"json(_retained","title":""},"title":"","username":"bob"}],"retryCount":2,"securityFlowCompletion":{"cover)json"
    R"json(edFileCount":0,"expectedFileCount":3,"readinessReasonCode":"security_flow_facts_incomplete","ready":)json"
    R"json(false,"source":"file_stage_fact_aggregate"},"src":"alice@node-test","srcAddress":"alice@node-test",")json"
    R"json(srcDepartment":"研发\"部\"","srcDisplayText":"爱丽丝（alice）","srcName":"爱丽丝","srcNode":"node-test","srcTit)json"
    R"json(le":"工程师\n","srcUsername":"alice","stage":"U","status":"W","storageAvailableBytes":1024,"storageBloc)json"
    R"json(kCode":"storage_quota_exceeded","storageBlockMessage":"存储操作失败","storageBlockVolumeRole":"data","stor)json"
    R"json(ageBlocked":true,"storageFirstBlockedAt":1700000010,"storageLastCheckedAt":1700000020,"storageNextRe)json"
    R"json(tryAt":1700000030,"storageRequiredBytes":4096,"storageRetryable":true,"storageWaitAttempt":3,"storag)json"
    R"json(eWaitDeadlineAt":4102444800,"storageWaitState":"waiting_for_storage","subject":"季度报告 \"final\" \\ v2)json"
    R"json(","taskId":"TASK-GOLDEN","tenantId":"1","time":"2023-11-14 22:13:20","totalSize":9007199254740993,"u)json"
    R"json(pdatedAt":"2023-11-14 22:13:25","uploadPendingFileCnt":1,"uploadRestartRequired":true,"uploadResumab)json"
    R"json(le":false}],"total":1})json";

const char *kRecipientAnswer =
    R"json({"pageCnt":1,"pageIdx":0,"pageRow":20,"rows":[{"activatedAt":"2023-11-14 22:13:27","approvalLevel":")json"
    R"json(","approvalRequestId":"","approvalStatus":"approved","arrivedAt":"2023-11-14 22:13:27","chunkCnt":28)json"
    R"json(66,"chunkFinCnt":104,"corpId":"corp-a","createdAt":"2023-11-14 22:13:20","diagnostic":{"diagnosticUp)json"
    R"json(datedAt":1700000041,"errorCode":"storage_quota_exceeded","failureReason":"file_processing_unavailabl)json"
    R"json(e","lastErrorAt":1700000040,"lastErrorCode":"file_processing_unavailable","nextRetryAt":1700000030,")json"
    R"json(peerNode":"west","retryCount":2,"storageAvailableBytes":1024,"storageBlockCode":"storage_quota_excee)json"
    R"json(ded","storageBlockMessage":"存储操作失败","storageBlockVolumeRole":"data","storageFirstBlockedAt":17000000)json"
    R"json(10,"storageLastCheckedAt":1700000020,"storageNextRetryAt":1700000030,"storageRequiredBytes":4096,"st)json"
    R"json(orageRetryable":true,"storageWaitAttempt":3,"storageWaitDeadlineAt":4102444800,"workerState":"waitin)json"
    R"json(g_for_storage","xferNextRetryAt":1700000900,"xferRetryCount":4},"displayNo":"000042","dst":"bob@node)json"
    R"json(-test","dstAddress":"bob@node-test","dstDisplayText":"鲍勃（bob）","dstNode":"node-test","dstType":"user)json"
    R"json(","errorCode":"storage_quota_exceeded","failureReason":"file_processing_unavailable","fileCnt":3,"fi)json"
    R"json(leList":[{"chunkCnt":2,"chunkFinCnt":2,"chunkSize":4,"cryptoEnabled":true,"cryptoStatus":"encrypted")json"
    R"json(,"cryptoUpdatedAt":1700000070,"expired":false,"fileAvailability":"pending","fileId":"F1","firstDownl)json"
    R"json(oadableAt":1700000060,"hashScheme":"chunk-merkle-v1","id":"F1","manifestState":"verified","name":"a )json"
    R"json(\u0001 b.bin","outboundPolicy":{"approvalStatus":"approved","countExhausted":false,"downloadCountLim)json"
    R"json(it":5,"downloadCountRemaining":3,"downloadCountUsed":2,"encryptionRequired":false,"extractCountLimit)json"
    R"json(":5,"extractCountUsed":2,"mode":"download","permissionMode":"download","policyId":"P1","revoked":fal)json"
    R"json(se,"validUntil":"2100-01-01 00:00:00"},"outboundPolicyMode":"download","securityPipeline":{"complete)json"
    R"json(Text":"","completedStageCount":6,"configurationEpoch":"epoch-1","filePk":"1","includeTransfer":true,)json"
    R"json("message":"全部适用安全处理阶段已完成","planVersion":1,"ready":true,"source":"file_frozen_plan","status":"done",")json"
    R"json(steps":[{"activeText":"正在传输分片数据","configurationEpoch":"epoch-1","dependencies":[],"doneText":"分片传输完成)json"
    R"json(","durationSeconds":2,"finishedAt":1700000003,"key":"transfer","label":"分片传输","ordinal":1,"planVersi)json"
    R"json(on":1,"startedAt":1700000001,"status":"done","updatedAt":1700000050},{"activeText":"正在计算文件指纹","confi)json"
    R"json(gurationEpoch":"epoch-1","dependencies":["transfer"],"doneText":"哈希校验完成","durationSeconds":2,"finish)json"
    R"json(edAt":1700000003,"key":"hash","label":"哈希校验","ordinal":2,"planVersion":1,"startedAt":1700000001,"sta)json"
    R"json(tus":"done","updatedAt":1700000050},{"activeText":"正在扫描威胁特征","canonicalResult":"clean","configuratio)json"
    R"json(nEpoch":"epoch-1","dependencies":["hash"],"doneText":"病毒查杀完成","key":"virus","label":"病毒查杀","message")json"
    R"json(:"病毒查杀完成，未发现风险","ordinal":3,"planVersion":1,"publicReasonCode":"virus_scan_clean","reasonCode":"viru)json"
    R"json(s_scan_clean","scanStatus":"clean","status":"done","updatedAt":1700000050},{"activeText":"正在执行量子加密",)json"
    R"json("configurationEpoch":"epoch-1","dependencies":["virus"],"doneText":"量子加密完成","durationSeconds":2,"fin)json"
    R"json(ishedAt":1700000003,"key":"crypto","label":"量子加密","ordinal":4,"planVersion":1,"startedAt":1700000001)json"
    R"json(,"status":"done","updatedAt":1700000050},{"activeText":"正在确认文件完整性","configurationEpoch":"epoch-1","d)json"
    R"json(ependencies":["crypto"],"doneText":"完整性确认完成","durationSeconds":2,"finishedAt":1700000003,"key":"inte)json"
    R"json(grity","label":"完整性确认","ordinal":5,"planVersion":1,"startedAt":1700000001,"status":"done","updatedAt)json"
    R"json(":1700000050},{"activeText":"正在归档全链路日志","configurationEpoch":"epoch-1","dependencies":["integrity"],)json"
    R"json("doneText":"全链路日志归档完成","durationSeconds":2,"finishedAt":1700000003,"key":"archive","label":"全链路日志归档")json"
    R"json(,"ordinal":7,"planVersion":1,"startedAt":1700000001,"status":"done","updatedAt":1700000050}],"totalS)json"
    R"json(tageCount":6},"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":5,")json"
    R"json(stage":"U","status":"R","taskFilePk":"1"},{"chunkCnt":2862,"chunkFinCnt":100,"chunkSize":1048576,"cr)json"
    R"json(yptoEnabled":false,"cryptoStatus":"plain","cryptoUpdatedAt":0,"expired":false,"expiresAt":4102444800)json"
    R"json(,"fileAvailability":"available","fileId":"F2","hashScheme":"chunk-merkle-v1","id":"F2","manifestStat)json"
    R"json(e":"building","name":"报告.pdf","outboundPolicy":{"approvalStatus":"approved","countExhausted":false,")json"
    R"json(downloadCountLimit":0,"downloadCountRemaining":-1,"downloadCountUsed":0,"encryptionRequired":false,")json"
    R"json(extractCountLimit":0,"extractCountUsed":0,"mode":"preview","permissionMode":"preview","policyId":"P0)json"
    R"json(","revoked":false},"outboundPolicyMode":"preview","securityPipeline":{"completeText":"","configurati)json"
    R"json(onEpoch":"epoch-1","filePk":"2","includeTransfer":true,"planVersion":1,"readinessReasonCode":"securi)json"
    R"json(ty_processing_fact_missing","ready":false,"source":"file_frozen_plan","steps":[{"activeText":"正在传输分片)json"
    R"json(数据","configurationEpoch":"epoch-1","dependencies":[],"doneText":"分片传输完成","key":"transfer","label":"分)json"
    R"json(片传输","message":"文件分片已接收","ordinal":1,"planVersion":1,"reasonCode":"all_chunks_received","status":"do)json"
    R"json(ne","updatedAt":1700000050},{"activeText":"正在计算文件指纹","configurationEpoch":"epoch-1","dependencies":[)json"
    R"json("transfer"],"doneText":"哈希校验完成","key":"hash","label":"哈希校验","message":"正在计算文件指纹","ordinal":2,"planVe)json"
    R"json(rsion":1,"reasonCode":"hash_started","startedAt":1700000002,"status":"active","updatedAt":1700000050)json"
    R"json(},{"activeText":"正在扫描威胁特征","canonicalResult":"unavailable","configurationEpoch":"epoch-1","dependenc)json"
    R"json(ies":["hash"],"doneText":"病毒查杀完成","key":"virus","label":"病毒查杀","message":"处理未完成，请稍后重试或联系管理员","ordina)json"
    R"json(l":3,"planVersion":1,"scanStatus":"unavailable","status":"failed","updatedAt":1700000050},{"activeTe)json"
    R"json(xt":"正在执行量子加密","configurationEpoch":"epoch-1","dependencies":["virus"],"doneText":"量子加密完成","key":"cr)json"
    R"json(ypto","label":"量子加密","message":"无可验证的病毒检查记录","ordinal":4,"planVersion":1,"reasonCode":"history_unsca)json"
    R"json(nned","status":"failed","updatedAt":1700000050},{"activeText":"正在确认文件完整性","configurationEpoch":"epoc)json"
    R"json(h-1","dependencies":["crypto"],"doneText":"完整性确认完成","key":"integrity","label":"完整性确认","ordinal":5,"p)json"
    R"json(lanVersion":1},{"activeText":"正在归档全链路日志","configurationEpoch":"epoch-1","dependencies":["integrity"])json"
    R"json(,"doneText":"全链路日志归档完成","key":"archive","label":"全链路日志归档","message":"全链路日志归档失败","ordinal":7,"planVer)json"
    R"json(sion":1,"reasonCode":"archive_failed","startedAt":1700000090,"status":"failed","updatedAt":170000009)json"
    R"json(9}]},"sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","size":3000000000,")json"
    R"json(stage":"U","status":"W","taskFilePk":"2"},{"chunkCnt":2,"chunkFinCnt":2,"chunkSize":4,"cryptoEnabled)json"
    R"json(":false,"cryptoStatus":"plain","cryptoUpdatedAt":0,"expired":true,"expiresAt":1700000000,"fileAvaila)json"
    R"json(bility":"expired","fileId":"F3","hashScheme":"whole-sha256-v0","id":"F3","manifestState":"legacy","n)json"
    R"json(ame":"old.txt","outboundPolicy":{"approvalStatus":"approved","countExhausted":false,"downloadCountLi)json"
    R"json(mit":0,"downloadCountRemaining":-1,"downloadCountUsed":0,"encryptionRequired":false,"extractCountLim)json"
    R"json(it":0,"extractCountUsed":0,"mode":"preview","permissionMode":"preview","policyId":"P0","revoked":fal)json"
    R"json(se},"outboundPolicyMode":"preview","securityPipeline":{"completeText":"","filePk":"3","includeTransf)json"
    R"json(er":false,"readinessReasonCode":"security_processing_plan_missing","ready":false,"source":"missing_f)json"
    R"json(ile_plan","steps":[]},"sha256":"","size":5,"stage":"U","status":"F","taskFilePk":"3"}],"filingId":"")json"
    R"json(,"id":"000042","missingChunkCnt":2762,"nextRetryAt":1700000030,"receivedAt":"2023-11-14 22:13:27","r)json"
    R"json(eceiverParty":"node-test","recipientCount":1,"recipients":[{"department":"","displayText":"鲍勃（bob）",)json"
    R"json("dstAddress":"bob@node-test","dstNode":"node-test","dstType":"user","dstUser":"bob","ordinal":0,"org)json"
    R"json(anizationInfo":{"department":"","source":"not_retained","status":"not_retained","title":""},"title":)json"
    R"json("","username":"bob"}],"retryCount":2,"securityFlowCompletion":{"coveredFileCount":0,"expectedFileCou)json"
    R"json(nt":3,"readinessReasonCode":"security_flow_facts_incomplete","ready":false,"source":"file_stage_fact)json"
    R"json(_aggregate"},"src":"alice@node-test","srcAddress":"alice@node-test","srcDepartment":"研发\"部\"","srcDi)json"
    R"json(splayText":"爱丽丝（alice）","srcName":"爱丽丝","srcNode":"node-test","srcTitle":"工程师\n","srcUsername":"alic)json"
    R"json(e","stage":"U","status":"W","storageAvailableBytes":1024,"storageBlockCode":"storage_quota_exceeded")json"
    R"json(,"storageBlockMessage":"存储操作失败","storageBlockVolumeRole":"data","storageBlocked":true,"storageFirstB)json"
    R"json(lockedAt":1700000010,"storageLastCheckedAt":1700000020,"storageNextRetryAt":1700000030,"storageRequi)json"
    R"json(redBytes":4096,"storageRetryable":true,"storageWaitAttempt":3,"storageWaitDeadlineAt":4102444800,"st)json"
    R"json(orageWaitState":"waiting_for_storage","subject":"季度报告 \"final\" \\ v2","taskId":"TASK-GOLDEN","tenan)json"
    R"json(tId":"1","time":"2023-11-14 22:13:27","totalSize":9007199254740993,"updatedAt":"2023-11-14 22:13:25")json"
    R"json(,"uploadPendingFileCnt":1,"uploadRestartRequired":false,"uploadResumable":false}],"total":1})json";

// Seeds one task with three files, then asks for the list twice through taskSearch(), as its
// sender and as its recipient. Row keys are part of the expected text (filePk and taskFilePk "1",
// "2", "3", tenantId "1"), so the order in which the files are added is part of the test: another
// file added before F1 would shift these numbers.
TEST_F(TaskSearchAnswer, SenderAndRecipientListsAnswerTheSameBytesAsEver)
{
    // Alice gets a display name and bob does not. The name shown for bob in the answer, 鲍勃（bob）,
    // comes from the display text of his recipient row below.
    const qint64 alice = addUser(QStringLiteral("alice"), QStringLiteral("爱丽丝"));
    const qint64 bob = addUser(QStringLiteral("bob"));
    // A snapshot of the sender, kept in the approval payload. Here department and title are seeded
    // nowhere else, so srcDepartment and srcTitle in the answer show that the snapshot is read. In
    // the raw literal \" and \n are JSON escapes: the values hold a real quote and a real line
    // break, and the answer has to escape them again without trimming the line break.
    const QString payload = QStringLiteral(R"({"srcDisplayText":"爱丽丝（alice）","srcUsername":"alice",)"
                                           R"("srcName":"爱丽丝","srcDepartment":"研发\"部\"","srcTitle":"工程师\n"})");
    // The total size is 2^53 + 1, the first integer a double cannot hold; a number that passed
    // through a double would print as 9007199254740992. The storage block takes precedence over
    // the plain retry fields: errorCode reads storage_quota_exceeded and "receiver_gone" appears
    // nowhere, and nextRetryAt is kBase + 30 from the storage wait, not kBase + 600. The subject
    // has quotes and a backslash to exercise the escapes.
    const qint64 taskPk = addTask({{"task_id", "TASK-GOLDEN"}, {"display_no", "000042"}, {"creator_user_id", alice},
                                   {"src_user", "alice"}, {"dst_user", "bob"}, {"dst_type", "user"},
                                   {"subject", "季度报告 \"final\" \\ v2"}, {"file_cnt", 3}, {"total_size", 9007199254740993LL},
                                   {"approval_status", "approved"}, {"approval_payload_json", payload},
                                   {"created_at", kBase}, {"updated_at", kBase + 5}, {"activated_at", kBase + 7},
                                   {"retry_count", 2}, {"next_retry_at", kBase + 600}, {"error_code", "receiver_gone"},
                                   {"storage_block_code", "storage_quota_exceeded"},
                                   {"storage_block_volume_role", "data"}, {"storage_required_bytes", 4096},
                                   {"storage_available_bytes", 1024}, {"storage_first_blocked_at", kBase + 10},
                                   {"storage_last_checked_at", kBase + 20}, {"storage_next_retry_at", kBase + 30},
                                   {"storage_wait_deadline_at", kFuture}, {"storage_wait_attempt", 3}});
    // The one entry of the recipients array. No department, title or source is given, so the
    // answer has them empty and reports organizationInfo as not_retained. The address
    // bob@node-test is the user name joined with this node's id.
    insert(QStringLiteral("task_recipient"),
           {{"task_pk", taskPk}, {"corp_id", "corp-a"}, {"tenant_id", tenant}, {"task_id", "TASK-GOLDEN"},
            {"username", "bob"}, {"dst_node", cfg.nodeId}, {"dst_type", "user"}, {"display_text", "鲍勃（bob）"},
            {"ordinal", 0}, {"created_at", kBase}});
    // The raw worker details must not reach clients. The state "retry_wait" is answered as
    // waiting_for_storage, because the task waits for storage, and the error "crypto_key_missing"
    // becomes file_processing_unavailable. The retry values here appear as xferRetryCount 4 and
    // xferNextRetryAt, apart from the task's own retryCount 2.
    insert(QStringLiteral("xfer_diagnostic"),
           {{"task_pk", taskPk}, {"peer_node", "west"}, {"worker_state", "retry_wait"},
            {"last_error_code", "crypto_key_missing"}, {"last_error_at", kBase + 40}, {"retry_count", 4},
            {"next_retry_at", kBase + 900}, {"updated_at", kBase + 41}});

    // File 1: every applicable stage done, a clean virus verdict with hidden details, encrypted,
    // a counted outbound policy; file 2: hashing, virus failed with a public reason, archive
    // record over an active archive fact; file 3: no plan, expired.
    const qint64 f1 = addFile(taskPk, {{"file_id", "F1"}, {"name", "a \u0001 b.bin"}, {"size", 5}, {"chunk_cnt", 2},
                                       {"chunk_fin_cnt", 2}, {"status", "R"}, {"sha256_server", QString(64, 'a')},
                                       {"hash_scheme", "chunk-merkle-v1"}, {"manifest_state", "verified"},
                                       {"first_downloadable_at", kBase + 60}});
    // The size is above the 32-bit signed range, and 3000000000 / 1048576 is about 2861.02, hence
    // 2862 chunks. With 100 received this file alone accounts for missingChunkCnt 2762, and the
    // task sums are 2 + 2862 + 2 = 2866 chunks with 2 + 100 + 2 = 104 received. Just the client's
    // hash is set, and the answer shows that one as sha256, while F1 shows its server hash.
    const qint64 f2 = addFile(taskPk, {{"file_id", "F2"}, {"name", "报告.pdf"}, {"size", 3000000000LL},
                                       {"chunk_size", 1048576}, {"chunk_cnt", 2862}, {"chunk_fin_cnt", 100},
                                       {"status", "W"}, {"sha256_client", QString(64, 'b')},
                                       {"hash_scheme", "chunk-merkle-v1"}, {"manifest_state", "building"},
                                       {"expires_at", kFuture}});
    // Relies on the defaults of addFile() for the rest, which the expected text therefore pins as
    // well: size 5, chunk size 4, two chunks, the whole-sha256-v0 scheme and the legacy manifest
    // state. The past expiry turns fileAvailability into "expired".
    const qint64 f3 = addFile(taskPk, {{"file_id", "F3"}, {"name", "old.txt"}, {"status", "F"}, {"expires_at", kBase}});
    // The presence of this row makes F1 read as encrypted, with cryptoUpdatedAt kBase + 70. F2 and
    // F3 have none and read as "plain" with time 0. The provider and the cipher path must not
    // appear in the answer.
    insert(QStringLiteral("task_file_crypto"), {{"file_pk", f1}, {"provider", "sm4"}, {"cipher_rel_path", "c/1"},
                                                {"created_at", kBase}, {"updated_at", kBase + 70}});
    // A policy bound to F1. Its own counter says 1, but the usage row below says 2, and the answer
    // follows the usage row: 2 used, 5 - 2 = 3 remaining. The two numbers differ on purpose of the
    // check, so keep them unequal.
    insert(QStringLiteral("file_outbound_policy"),
           {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"policy_id", "P1"}, {"task_id", "TASK-GOLDEN"},
            {"file_id", "F1"}, {"permission_mode", "download"}, {"extract_count_limit", 5}, {"extract_count_used", 1},
            {"valid_until", kFuture}, {"created_at", kBase}, {"updated_at", kBase + 1}});
    // No file_id, so this policy covers the whole task: F2 and F3 answer with P0 while F1 answers
    // with its own P1. Without a limit the answer has limit 0 and remaining -1, and without an end
    // date the validUntil key is absent.
    insert(QStringLiteral("file_outbound_policy"),
           {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"policy_id", "P0"}, {"task_id", "TASK-GOLDEN"},
            {"permission_mode", "preview"}, {"created_at", kBase}, {"updated_at", kBase}});
    // Keyed by tenant, policy and file, like the P1 row above; a mismatch in one of them would
    // lose the count of 2 that the answer expects.
    insert(QStringLiteral("file_extract_download_usage"),
           {{"tenant_id", tenant}, {"policy_id", "P1"}, {"file_id", "F1"}, {"used_count", 2},
            {"created_at", kBase}, {"updated_at", kBase}});

    // F3 gets no plan, so its pipeline answers with source missing_file_plan, an empty step list
    // and the reason security_processing_plan_missing.
    plan(taskPk, f1);
    plan(taskPk, f2);
    // Five of the six applicable stages of F1; the virus fact follows separately because it has
    // details and no times. Together they give completedStageCount 6 of 6 and ready true. Ledger
    // needs no fact, being not applicable.
    for (const char *step : {"transfer", "hash", "crypto", "integrity", "archive"})
        fact(taskPk, f1, step, "done", QVariant(), QStringLiteral("{}"), QVariant(), kBase + 1, kBase + 3);
    // Tests what is let through from the details. The scan status comes out in lower case as
    // scanStatus and canonicalResult "clean", and the public reason code is kept, while scanId,
    // engineVersion and ratio are absent from the answer.
    fact(taskPk, f1, "virus", "done", "virus_scan_clean",
         R"({"scanId":"S1","scanStatus":"CLEAN","engineVersion":"0.103","publicReasonCode":"virus_scan_clean","ratio":0.5})");
    // Done, but with no times: the step has a status and an updatedAt and lacks startedAt and
    // durationSeconds. Its message is a text that belongs to the reason code, as the message
    // column is NULL.
    fact(taskPk, f2, "transfer", "done", "all_chunks_received");
    // A running stage has a start and no finish, so the answer shows startedAt kBase + 2 without
    // finishedAt or durationSeconds.
    fact(taskPk, f2, "hash", "active", "hash_started", QStringLiteral("{}"), QVariant(), kBase + 2);
    // Reason and message describe the inside of the scanner and must stay hidden: the step is
    // answered without a reasonCode and with a general text asking to retry or to contact the
    // administrator. The detailed result "service_unavailable" is reduced to "unavailable".
    fact(taskPk, f2, "virus", "failed", "daemon_socket_refused", R"({"canonicalResult":"service_unavailable"})",
         "clamd: connection refused");
    // A stored status that clients do not see as such: it is answered as "failed" with the reason
    // history_unscanned, although the reason column is NULL. No fact is written for the integrity
    // stage of F2, so that step appears without a status and the pipeline reports
    // security_processing_fact_missing.
    fact(taskPk, f2, "crypto", "history_pending", QVariant());
    // Contradicted by the archive record below, to show which of the two wins.
    fact(taskPk, f2, "archive", "active", "archive_job_running");
    // The record overrides the fact: the archive step is answered as failed, with startedAt kBase
    // + 90 and updatedAt kBase + 99 instead of the fact's kBase + 50. The cause "disk_full" is
    // replaced by the general archive_failed, and the archive root stays out of the answer.
    insert(QStringLiteral("file_archive_record"),
           {{"archive_id", "A1"}, {"corp_id", "corp-a"}, {"tenant_id", tenant}, {"task_pk", taskPk}, {"file_pk", f2},
            {"task_id", "TASK-GOLDEN"}, {"file_id", "F2"}, {"file_name", "报告.pdf"}, {"src_node", cfg.nodeId},
            {"archive_root", "/x"}, {"status", "failed"}, {"error_code", "disk_full"},
            {"created_at", kBase}, {"updated_at", kBase + 99}, {"archive_started_at", kBase + 90}});
    // F3 takes part through its row alone; its key is not needed for a plan, a fact or a policy.
    Q_UNUSED(f3);

    // The caller's identity. Tenant and corp have to be those of the seeded rows, and the user id
    // that of the task's creator.
    AuthUser sender;
    sender.userId = alice;
    sender.tenantId = tenant;
    sender.corpId = QStringLiteral("corp-a");
    sender.username = QStringLiteral("alice");
    QString err;
    int status = 0;
    // The flag picks the side: true lists the tasks the user sent, false those the user received.
    // The page size of 20 is echoed as pageRow, and the single task gives pageCnt 1 and total 1.
    const KivsJsonBytes out = svc().taskSearch(sender, QJsonObject{{"pageRow", 20}}, true, &err, &status);
    // Fatal on purpose: after a failed search a comparison with several kilobytes of expected text
    // would just bury the error message printed here.
    ASSERT_EQ(status, 200) << err.toStdString();
    // Compared as text, not as parsed JSON, since parsing would drop the key order, the escapes
    // and possibly the last digit of large numbers. Wrapping the constant in std::string makes
    // this a comparison of contents.
    EXPECT_EQ(out.json.toStdString(), std::string(kSenderAnswer));

    // Copied so that tenant and corp stay equal; what differs between the two searches is the user
    // and the side asked for.
    AuthUser recipient = sender;
    recipient.userId = bob;
    recipient.username = QStringLiteral("bob");
    // No data is changed between the two searches, so a difference between the answers comes from
    // the viewer and not from the rows.
    const KivsJsonBytes in = svc().taskSearch(recipient, QJsonObject{{"pageRow", 20}}, false, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(in.json.toStdString(), std::string(kRecipientAnswer));
}

} // namespace

namespace {

// A recipient entry written straight as bytes must read as the object the descriptor and the
// single-task views build from the same columns, whatever the columns hold.
TEST(RecipientEntry, WrittenBytesEqualTheObject)
{
    // One set of recipient columns as they could stand in the database. The first member is a
    // label that is printed when a check fails, since the loop runs the cases inside a single
    // test.
    struct Case {
        const char *what;
        QString username, node, type, address, display, department, title, source;
        qint64 ordinal;
    };
    // The values aim at the points where two ways of writing could part: padded texts and a padded
    // source, a null node, an empty source, a department without a snapshot, and entries that must
    // fall back to the user name or the address. The last case has a quote, a backslash, a tab, a
    // control character, U+2028 and an ordinal of 2^53 + 1, which a double would round down by
    // one.
    const Case cases[] = {
        {"a user with a snapshot", "bob", "node-a", "user", "", "Bob", " Sales ", " Lead ", "snapshot", 0},
        {"nothing retained", "bob", "node-a", "user", "", "", "", "", "not_retained", 1},
        {"a department alone counts as retained", "bob", "node-a", "user", "", "", "R&D", "", "not_retained", 2},
        {"no display: the user name", "carol", QString(), "user", "", "", "", "", " snapshot ", 3},
        {"no user, no display: the address", "", "node-b", "email", "x@example.org", "", "", "", "", 4},
        {"texts that need escapes", "d\"q\\", "n\u2028", "user", "", "tab\there \u9c8d", "\x01", "t", "snapshot",
         9007199254740993LL},
    };
    for (const Case &c : cases) {
        // Both forms below are made from this one entry, so the normalising done in fromColumns()
        // is shared and a mismatch points to the writing.
        const KivsRecipientEntry e = KivsRecipientEntry::fromColumns(c.username, c.node, c.type, c.address, c.display,
                                                                     c.department, c.title, c.source, c.ordinal);
        // The entry puts its fields into the writer, and finish() then returns the completed
        // object as bytes, so it has to come last.
        KivsJsonObjectWriter w;
        e.writeJson(&w);
        // Qt's compact form is the reference. QJsonObject keeps its keys sorted, so writeJson()
        // has to write its fields in that same order; a new field put in the wrong place, or
        // present in one form alone, fails here.
        EXPECT_EQ(w.finish(), QJsonDocument(e.toJson()).toJson(QJsonDocument::Compact)) << c.what;
        // The summary can be made from entry objects or from ready parts, and both ways must give
        // the same text. The cases with an empty display, user name or address check that the
        // fallback in recipientSummaryPart() agrees with the one applied to the object.
        EXPECT_EQ(recipientSummaryText(QJsonArray{e.toJson()}),
                  recipientSummaryText(QStringList{recipientSummaryPart(e.displayText, e.dstAddress, e.username)}))
            << c.what;
    }
}

} // namespace
