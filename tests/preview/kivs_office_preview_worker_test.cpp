// The isolated office preview worker mode, run as the real program against spools the tests lay
// out by hand: exit statuses, the spool lock, the job outcomes it writes, recovery of interrupted
// jobs, the clean-up passes, and real LibreOffice conversions of Word, Excel and PowerPoint files.
// Most cases use a small shell converter whose behaviour the input's first word picks, so only
// the LibreOffice test pays for LibreOffice's start.
#include "preview/kivs_office_converter_sandbox.h"
#include "preview/kivs_preview_spool.h"
#include "support/kivs_main_run.h"
#include "support/kivs_office_documents.h"
#include "support/kivs_xfs_volume.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QUrl>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using kivstest::ProgramRun;
using kivstest::runProgram;

const QString kLibreOffice = QStringLiteral("/usr/lib/libreoffice/program/soffice");

// Writes the input's name-derived PDF into --outdir (argument 10); the input (argument 11) says how
// to misbehave, the hostile cases as a converter taken over by its document would. `outside` is a
// folder of the test beside the spool, which the converter must not see; "elsewhere/report.pdf"
// in it is a PDF of the worker's own that no job may publish.
QString fakeConverterScript(const QString &outside)
{
    return QStringLiteral(R"SH(#!/bin/sh
out="${10}"; in="${11}"
b=$(basename "$in"); b="${b%.*}"
# Preallocates (keeping each file's size) a MiB at a time into files it unlinked, up to six of
# 64 MiB (the file-size limit), until the file system refuses: what a converter whose large
# preallocation was refused takes piece by piece instead.
fill() { for n in 3 4 5 6 7 8; do f="$out/../fill$n"; : > "$f"; eval "exec $n<>\"\$f\""; rm "$f"; i=0
    while [ $i -lt 64 ]; do fallocate -n -o $((i * 1048576)) -l 1048576 /proc/self/fd/$n || return 0; i=$((i+1)); done
  done; }
case "$(head -c 16 "$in")" in
outlink*) rm -rf "$out"; ln -s "%1/elsewhere" "$out" ;;
filelink*) ln -s "%1/elsewhere/report.pdf" "$out/$b.pdf" ;;
resultdir*) mkdir "$(dirname "$in")/result.json"; printf '%%PDF-1 beside a folder' > "$out/$b.pdf" ;;
writes*) printf '%%PDF-1 and more' > "$out/$b.pdf"
  for i in 1 2 3 4; do head -c 62914560 /dev/zero > "$out/../scratch$i"; done; sleep 300 & wait ;;
forks*) ( i=0; while [ $i -lt 1000 ]; do sleep 120 & echo x >> "$out/started"; i=$((i+1)); done )
  n=0; while read x; do n=$((n+1)); done < "$out/started"
  printf '%%PDF-1 started=%s\n' "$n" > "$out/$b.pdf" ;;
hidden*) mkdir "$out/../hidden"
  for i in 1 2 3 4; do head -c 62914560 /dev/zero > "$out/../hidden/scratch$i"; done; chmod 000 "$out/../hidden"
  sleep 300 & wait ;;
unlinked*) for i in 3 4 5 6 7 8; do f="$out/../unlinked$i"; eval "exec $i>\"\$f\""; rm "$f"
    head -c 62914560 /dev/zero >&$i; done
  sleep 300 & wait ;;
fallocnew*) : > "$out/../big"; exec 9<>"$out/../big"; rm "$out/../big"; fallocate -n -l 1073741824 /proc/self/fd/9
  fill; sleep 300 & wait ;;
falloclisted*) printf '%%PDF-1 listed' > "$out/$b.pdf"; fallocate -n -l 4294967296 "$out/$b.pdf"
  fill; sleep 300 & wait ;;
deeptree*) mkdir "$out/../t"; head -c 62914560 /dev/zero > "$out/../t/data"
  ( cd "$out/.." && perl -e 'for (1..2400) { mkdir "n" or die; rename "t", "n/t" or die; rename "n", "t" or die }' )
  printf '%%PDF-1 deep' > "$out/$b.pdf" ;;
closed*) mkdir "$out/../closed"; head -c 62914560 /dev/zero > "$out/../closed/data"; chmod 000 "$out/../closed"
  printf '%%PDF-1 closed' > "$out/$b.pdf" ;;
hang*) sleep 300 & wait; exit 0 ;;
fail*) exit 3 ;;
two*) printf '%%PDF-1 a' > "$out/a.pdf"; printf '%%PDF-1 b' > "$out/b.pdf" ;;
upper*) printf '%%PDF-1 upper' > "$out/Report.PDF" ;;
five*) printf '%%PDF-' > "$out/$b.pdf" ;;
six*) printf '%%PDF-1' > "$out/$b.pdf" ;;
notpdf*) printf 'hello world' > "$out/$b.pdf" ;;
env*) { printf '%%PDF-\n'; env; echo "umask=$(umask)"; echo "args=$*"
  echo "limits=$(ulimit -v) $(ulimit -t) $(ulimit -f) $(ulimit -c)"; echo "processes=$(ulimit -p)"
  echo "shm=$(df -k --output=size /dev/shm | tail -n 1 | tr -d ' ') tmp=$(df -k --output=size /tmp | tail -n 1 | tr -d ' ')"
  echo "work=$(df -k --output=size "$out/.." | tail -n 1 | tr -d ' ') $(stat -f -c %T "$out/..")"
  echo "job=$(touch "$(dirname "$in")/x" 2>/dev/null && echo writable || echo read-only)"
  echo "root=$(ls / | tr '\n' ' ')"
  echo "netdev=$(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | tr '\n' ' ')"
  echo "outside=$(cat "%1/secret" 2>/dev/null)"; } > "$out/$b.pdf" ;;
*) printf '%%PDF-1.4 fake\n' > "$out/$b.pdf" ;;
esac
)SH")
        .arg(outside);
}

// Root is exempt from the kernel's bound on processes and from every permission. A case that
// needs the worker under an ordinary account, as a deployment runs it, starts it under this one
// when the tests run as root, with the test's folder handed over to it.
constexpr uid_t kOrdinaryAccount = 65534;

bool testsRunAsRoot()
{
    return ::geteuid() == 0;
}

int handOverEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::lchown(path, kOrdinaryAccount, kOrdinaryAccount);
}

// Gives `path` and everything below it to the ordinary account, where the tests run as root.
void handOver(const QString &path)
{
    if (testsRunAsRoot()) {
        ASSERT_EQ(::nftw(QFile::encodeName(path).constData(), handOverEntry, 16, FTW_PHYS), 0);
    }
}

// The worker program and its arguments, under the ordinary account where `ordinary` asks for it
// and the tests run as root.
QPair<QString, QStringList> workerCommand(const QStringList &args, bool ordinary)
{
    if (!ordinary || !testsRunAsRoot())
        return {kivstest::programPath(), args};
    return {QStringLiteral("/usr/bin/setpriv"),
            QStringList{QStringLiteral("--reuid=%1").arg(kOrdinaryAccount), QStringLiteral("--regid=%1").arg(kOrdinaryAccount),
                        QStringLiteral("--clear-groups"), QStringLiteral("--"), kivstest::programPath()}
                + args};
}

// Whether the worker's log says it started the converter for the job.
bool converterStarted(const ProgramRun &run, const QString &jobId)
{
    return run.err.contains(QStringLiteral("office preview conversion started job=") + jobId);
}

class OfficePreviewWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        spool = dir.file(QStringLiteral("spool"));
        converter = dir.file(QStringLiteral("convert.sh"));
        ASSERT_TRUE(kivstest::writeBytes(dir.file(QStringLiteral("secret")), "the worker's own file"));
        ASSERT_TRUE(kivstest::writeBytes(dir.file(QStringLiteral("elsewhere/report.pdf")), "%PDF-1 the worker's own"));
        ASSERT_TRUE(kivstest::writeBytes(converter, fakeConverterScript(dir.path()).toUtf8()));
        ::chmod(QFile::encodeName(converter).constData(), 0755);
        ASSERT_TRUE(kivsspool::ensureStateDirs(spool));
    }

    ProgramRun runWorker(const QStringList &extra = {QStringLiteral("--office-preview-once")},
                         const QString &executable = {}) const
    {
        QStringList args{QStringLiteral("--office-preview-worker"), QStringLiteral("--office-preview-spool"), spool,
                         QStringLiteral("--office-preview-executable"),
                         executable.isEmpty() ? converter : executable};
        return runProgram(args + extra, dir.file(QStringLiteral("log")), {}, dir.path());
    }

    // One once-mode run of the worker under the ordinary account (the test's folder handed over).
    ProgramRun runWorkerAsOrdinaryAccount()
    {
        handOver(dir.path());
        const auto [program, args] = workerCommand(
            {QStringLiteral("--office-preview-worker"), QStringLiteral("--office-preview-spool"), spool,
             QStringLiteral("--office-preview-executable"), converter, QStringLiteral("--office-preview-once")},
            true);
        return kivstest::runCommand(program, args, dir.file(QStringLiteral("log")), {}, dir.path());
    }

    // A complete job in `state` as a producer would submit it; `edit` may change the manifest.
    QString stageJob(const QByteArray &input, const QString &inputName = QStringLiteral("report.docx"),
                     const std::function<void(QJsonObject &)> &edit = {}, const char *state = kivsspool::kPending,
                     QString jobId = {})
    {
        if (jobId.isEmpty())
            jobId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString job = kivsspool::jobDir(spool, state, jobId);
        QDir().mkpath(job);
        if (!inputName.contains(QLatin1Char('/')))
            kivstest::writeBytes(QDir(job).filePath(inputName), input);
        QJsonObject manifest{{"version", 1},
                             {"jobId", jobId},
                             {"inputFile", inputName},
                             {"inputSize", double(input.size())},
                             {"inputSha256", kivstest::sha256Hex(input)},
                             {"createdAt", double(QDateTime::currentSecsSinceEpoch())},
                             {"deadlineAt", double(QDateTime::currentSecsSinceEpoch() + 70)}};
        if (edit)
            edit(manifest);
        kivstest::writeBytes(QDir(job).filePath(QStringLiteral("manifest.json")),
                             QJsonDocument(manifest).toJson(QJsonDocument::Compact));
        return jobId;
    }

    QJsonObject resultOf(const QString &jobId) const
    {
        return QJsonDocument::fromJson(
                   kivstest::readBytes(kivsspool::jobDir(spool, kivsspool::kDone, jobId) + QStringLiteral("/result.json")))
            .object();
    }

    kivstest::TempDir dir;
    QString spool;
    QString converter;
};

bool isSet(const QString &path)
{
    return QFileInfo::exists(path);
}

TEST_F(OfficePreviewWorker, ExitStatuses)
{
    kivstest::TempDir other;
    kivstest::writeBytes(other.file(QStringLiteral("plain-file")), "x");
    const QString linked = other.file(QStringLiteral("soffice-link"));
    QFile::link(converter, linked);
    struct Case {
        const char *name;
        QStringList args;
        int status;
        QString stderrHas; // empty: nothing critical logged
    };
    const QString once = QStringLiteral("--office-preview-once");
    const QString worker = QStringLiteral("--office-preview-worker");
    const QString spoolOpt = QStringLiteral("--office-preview-spool");
    const QString exeOpt = QStringLiteral("--office-preview-executable");
    const QString badSpool = other.file(QStringLiteral("plain-file/spool"));
    const std::vector<Case> cases = {
        {"no spool", {worker, exeOpt, converter, once}, 64, "office preview worker failed: preview_worker_configuration_invalid"},
        {"no executable", {worker, spoolOpt, spool, once}, 64, "preview_worker_configuration_invalid"},
        {"linked converter", {worker, spoolOpt, spool, exeOpt, linked, once}, 64, "preview_worker_configuration_invalid"},
        {"missing converter", {worker, spoolOpt, spool, exeOpt, other.file(QStringLiteral("none")), once}, 64,
         "preview_worker_configuration_invalid"},
        {"spool below a file", {worker, spoolOpt, badSpool, exeOpt, converter, once}, 73,
         "office preview worker failed: preview_worker_spool_unavailable"},
        {"empty spool in once mode", {worker, spoolOpt, spool, exeOpt, converter, once}, 75, {}},
        {"relative spool against the working directory", {worker, spoolOpt, "rel-spool", exeOpt, converter, once}, 75, {}},
        {"worker with configuration", {worker, "--config", "x.json", spoolOpt, spool}, 64,
         "office preview worker cannot load server configuration or maintenance modes"},
    };
    if (QFileInfo(QStringLiteral("/usr/bin/soffice")).isSymLink()) {
        EXPECT_EQ(runProgram({worker, spoolOpt, spool, exeOpt, QStringLiteral("/usr/bin/soffice"), once},
                             dir.file(QStringLiteral("log")))
                      .status,
                  64);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun r = runProgram(c.args, dir.file(QStringLiteral("log")), {}, dir.path());
        EXPECT_EQ(r.status, c.status);
        if (c.stderrHas.isEmpty())
            EXPECT_FALSE(r.err.contains(QStringLiteral("office preview worker"))) << r.err.toStdString();
        else
            EXPECT_TRUE(r.err.contains(c.stderrHas)) << r.err.toStdString();
    }
    EXPECT_TRUE(QFileInfo(dir.file(QStringLiteral("rel-spool/pending"))).isDir());

    // One pending job in once mode: converted (0); a second one stays pending.
    const QString first = stageJob("plain");
    const QString second = stageJob("plain");
    const QString firstInOrder = std::min(first, second);
    const QString secondInOrder = std::max(first, second);
    EXPECT_EQ(runWorker().status, 0);
    EXPECT_EQ(resultOf(firstInOrder).value("status").toString(), QStringLiteral("succeeded"));
    EXPECT_TRUE(isSet(kivsspool::jobDir(spool, kivsspool::kPending, secondInOrder)));

    // The same id in "running" and "done" stops every run with 74 until one of them goes.
    stageJob("plain", QStringLiteral("report.docx"), {}, kivsspool::kRunning, firstInOrder);
    for (int i = 0; i < 2; ++i) {
        const ProgramRun r = runWorker();
        EXPECT_EQ(r.status, 74);
        EXPECT_TRUE(r.err.contains(QStringLiteral("office preview worker failed: preview_worker_recovery_conflict")));
    }
    kivsspool::removeTree(kivsspool::jobDir(spool, kivsspool::kDone, firstInOrder));
    EXPECT_EQ(runWorker().status, 0);
}

TEST_F(OfficePreviewWorker, SecondWorkerIsTurnedAwayWhileTheFirstRuns)
{
    QProcess first;
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("J5KIV_LOG_DIR"), dir.file(QStringLiteral("log")));
    first.setProcessEnvironment(env);
    first.start(kivstest::programPath(),
                {QStringLiteral("--office-preview-worker"), QStringLiteral("--office-preview-spool"), spool,
                 QStringLiteral("--office-preview-executable"), converter});
    ASSERT_TRUE(first.waitForStarted());
    const QString lock = spool + QStringLiteral("/.office-preview-worker.lock");
    ASSERT_TRUE(kivstest::waitUntil([&] { return isSet(lock); }, 10000));

    ProgramRun second = runWorker();
    EXPECT_EQ(second.status, 75);
    EXPECT_FALSE(second.err.contains(QStringLiteral("office preview worker"))) << second.err.toStdString();

    // The lock file grows older than its stale time while the first worker lives; a worker
    // started then is turned away all the same.
    ASSERT_TRUE(kivstest::waitUntil(
        [&] { return QFileInfo(lock).lastModified().msecsTo(QDateTime::currentDateTime()) > 4500; }, 10000, 100));
    EXPECT_EQ(runWorker().status, 75);
    EXPECT_EQ(first.state(), QProcess::Running);

    // Once the first worker is gone its lock is stale and the next one works.
    ::kill(pid_t(first.processId()), SIGKILL);
    first.waitForFinished();
    const QString job = stageJob("plain");
    EXPECT_EQ(runWorker().status, 0);
    EXPECT_EQ(resultOf(job).value("status").toString(), QStringLiteral("succeeded"));
}

// Dead: no such process, or a zombie no one has reaped yet.
bool processGone(pid_t pid)
{
    const QString stat = kivstest::readText(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.isEmpty() || stat.section(QLatin1Char(' '), 2, 2) == QLatin1String("Z");
}

// The live processes of job `jobId`'s conversion: its sandbox and everything the converter started
// inside it, by their pids outside the sandbox's pid namespace. Each has a mount of the job's own
// in its mount table (the work folder's file system over the job's work folder, or the job's folder
// at its place inside), which names the job's folder, and with it the job's id; the converter's
// environment names only the places inside, which every conversion shares.
QList<pid_t> processesOfConversion(const QString &jobId)
{
    QList<pid_t> pids;
    const QByteArray job = '/' + jobId.toLatin1();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const pid_t pid = pid_t(entry.toInt(&numeric));
        if (!numeric || processGone(pid))
            continue;
        QFile mounts(QStringLiteral("/proc/%1/mountinfo").arg(pid));
        if (mounts.open(QIODevice::ReadOnly) && mounts.readAll().contains(job))
            pids << pid;
    }
    return pids;
}

// The process of a conversion whose program is `name`, 0 while there is none.
pid_t conversionProcessNamed(const QString &jobId, const char *name)
{
    for (const pid_t pid : processesOfConversion(jobId)) {
        if (kivstest::readText(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed() == QLatin1String(name))
            return pid;
    }
    return 0;
}

// The files a process holds open, by their paths.
QStringList openFilesOf(pid_t pid)
{
    QStringList files;
    const QFileInfoList fds = QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryInfoList(QDir::AllEntries | QDir::System);
    for (const QFileInfo &fd : fds)
        files << fd.symLinkTarget();
    return files;
}

// Stopped while a conversion runs, the worker takes the converter and what it started along, and
// the converter never held the worker's descriptors: neither a lock its launcher handed down (as
// the node's run script hands down its run lock) nor the spool's worker lock.
TEST_F(OfficePreviewWorker, StoppedWorkerEndsTheRunningConversion)
{
    const QString launcherLock = dir.file(QStringLiteral("run.lock"));
    const QString workerLock = spool + QStringLiteral("/.office-preview-worker.lock");
    const QString job = stageJob("hang");
    // The interrupted job goes back to pending at each start and hangs again.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        const int inherited = ::open(QFile::encodeName(launcherLock).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(inherited, 0);
        QProcess worker;
        worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("J5KIV_LOG_DIR"), dir.file(QStringLiteral("log")));
        worker.setProcessEnvironment(env);
        worker.start(kivstest::programPath(),
                     {QStringLiteral("--office-preview-worker"), QStringLiteral("--office-preview-spool"), spool,
                      QStringLiteral("--office-preview-executable"), converter});
        const bool started = worker.waitForStarted();
        ::close(inherited);
        ASSERT_TRUE(started);
        ASSERT_TRUE(kivstest::waitUntil([&] { return conversionProcessNamed(job, "sleep") > 0; }, 10000));
        const QList<pid_t> conversion = processesOfConversion(job);

        EXPECT_TRUE(openFilesOf(pid_t(worker.processId())).contains(launcherLock));
        for (const pid_t pid : conversion) {
            const QStringList held = openFilesOf(pid);
            EXPECT_FALSE(held.contains(launcherLock)) << held.join(' ').toStdString();
            EXPECT_FALSE(held.contains(workerLock)) << held.join(' ').toStdString();
        }

        ::kill(pid_t(worker.processId()), signal);
        EXPECT_TRUE(worker.waitForFinished(5000));
        EXPECT_TRUE(kivstest::waitUntil([&] { return processesOfConversion(job).isEmpty(); }, 5000));
        for (const pid_t pid : processesOfConversion(job))
            ::kill(pid, SIGKILL);
    }
}

struct OutcomeCase {
    const char *name;
    QByteArray input;
    QString inputName;
    std::function<void(QJsonObject &)> edit;
    QString code; // empty: succeeded
    bool converterRuns;
};

TEST_F(OfficePreviewWorker, JobOutcomes)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString docx = QStringLiteral("report.docx");
    const auto set = [](const char *key, QJsonValue value) {
        return [key, value](QJsonObject &m) { m.insert(QLatin1String(key), value); };
    };
    const auto drop = [](const char *key) { return [key](QJsonObject &m) { m.remove(QLatin1String(key)); }; };
    const std::vector<OutcomeCase> cases = {
        {"converted", "plain", docx, {}, {}, true},
        {"upper-case announced hash", "plain", docx,
         [](QJsonObject &m) { m.insert("inputSha256", m.value("inputSha256").toString().toUpper()); }, {}, true},
        {"empty input", "", docx, {}, {}, true},
        {"only Report.PDF written", "upper", docx, {}, {}, true},
        {"six bytes", "six", docx, {}, {}, true},
        {"multi-dot name", "plain", QStringLiteral("q3.report.docx"), {}, {}, true},
        {"two PDFs and none named after the input", "two", docx, {}, "conversion_output_invalid", true},
        {"exactly %PDF-", "five", docx, {}, "conversion_output_invalid", true},
        {"not a PDF", "notpdf", docx, {}, "conversion_output_invalid", true},
        {"converter fails", "fail", docx, {}, "conversion_failed", true},
        // What the converter leaves is read as hostile: a link in place of its output folder or of
        // its PDF is refused, never followed to the file it names.
        {"output folder a link to a folder outside the job", "outlink", docx, {}, "conversion_output_invalid", true},
        {"PDF a link to a file outside the job", "filelink", docx, {}, "conversion_output_invalid", true},
        // Ended once its work folder holds more than a conversion may write, not at its deadline.
        {"work folder written past its bound", "writes", docx, {}, kivsspool::kConverterWriteLimit, true},
        {"deadline passed", "plain", docx, set("deadlineAt", double(now - 1)), "conversion_timeout", false},
        {"backslash in the input name", "plain", QStringLiteral("a\\b.docx"), {}, "preview_worker_manifest_invalid", false},
        {"size above 512 MiB", "plain", docx, set("inputSize", 536870913.0), "preview_worker_manifest_invalid", false},
        {"negative size", "plain", docx, set("inputSize", -1.0), "preview_worker_manifest_invalid", false},
        {"no size", "plain", docx, drop("inputSize"), "preview_worker_manifest_invalid", false},
        {"version 2", "plain", docx, set("version", 2), "preview_worker_manifest_invalid", false},
        {"other job id", "plain", docx, set("jobId", "00000000-0000-0000-0000-000000000000"),
         "preview_worker_manifest_invalid", false},
        {"size differs", "plain", docx, set("inputSize", 3.0), "preview_worker_input_invalid", false},
        {"hash differs", "plain", docx, set("inputSha256", QString(64, QLatin1Char('a'))),
         "preview_worker_input_hash_mismatch", false},
    };
    for (const OutcomeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString job = stageJob(c.input, c.inputName, c.edit);
        const ProgramRun r = runWorker();
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        const QJsonObject result = resultOf(job);
        const QString done = kivsspool::jobDir(spool, kivsspool::kDone, job);
        EXPECT_EQ(result.value("version").toInt(), 1);
        EXPECT_EQ(result.value("jobId").toString(), job);
        EXPECT_EQ(converterStarted(r, job), c.converterRuns);
        EXPECT_FALSE(isSet(done + QStringLiteral("/work")));
        if (c.code.isEmpty()) {
            EXPECT_EQ(result.value("status").toString(), QStringLiteral("succeeded"));
            EXPECT_EQ(result.value("inputSha256").toString(), kivstest::sha256Hex(c.input));
            const QByteArray pdf = kivstest::readBytes(done + QStringLiteral("/output.pdf"));
            EXPECT_TRUE(pdf.startsWith("%PDF-"));
            EXPECT_EQ(result.value("outputFile").toString(), QStringLiteral("output.pdf"));
            EXPECT_EQ(result.value("outputSize").toInteger(), pdf.size());
            EXPECT_EQ(result.value("outputSha256").toString(), kivstest::sha256Hex(pdf));
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(done + QStringLiteral("/output.pdf")).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u);
        } else {
            EXPECT_EQ(result.value("status").toString(), QStringLiteral("failed"));
            EXPECT_EQ(result.value("code").toString(), c.code);
            EXPECT_FALSE(result.contains("outputFile"));
        }
    }

    // A job whose manifest cannot be opened fails with an empty announced hash.
    const QString noManifest = stageJob("plain");
    QFile::remove(kivsspool::jobDir(spool, kivsspool::kPending, noManifest) + QStringLiteral("/manifest.json"));
    EXPECT_EQ(runWorker().status, 0);
    EXPECT_EQ(resultOf(noManifest).value("code").toString(), QStringLiteral("preview_worker_manifest_invalid"));
    EXPECT_EQ(resultOf(noManifest).value("inputSha256").toString(), QString());
}

// A name of the worker's in a job (its result, its output) that a converter, an earlier attempt
// or another account of the spool's group took over is removed without following it, and a result
// that still cannot be written fails that job alone: the worker goes on with the next.
TEST_F(OfficePreviewWorker, ANameTakenInAJobFailsNothingButThatJob)
{
    const auto pendingDir = [this](const QString &id) { return kivsspool::jobDir(spool, kivsspool::kPending, id); };

    // The converter makes a folder named "result.json" beside its input.
    const QString byConverter = stageJob("resultdir");
    ProgramRun r = runWorker();
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(resultOf(byConverter).value("status").toString(), QStringLiteral("succeeded"));

    // Taken before the claim: a folder at "result.json", links at "output.pdf" and at "work" (to a
    // folder outside the job, which the converter must not be given to write).
    const QString planted = stageJob("plain");
    ASSERT_TRUE(kivstest::writeBytes(pendingDir(planted) + QStringLiteral("/result.json/inside"), "x"));
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("elsewhere/report.pdf")), pendingDir(planted) + QStringLiteral("/output.pdf")));
    ASSERT_TRUE(QDir().mkpath(dir.file(QStringLiteral("elsewhere/work"))));
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("elsewhere/work")), pendingDir(planted) + QStringLiteral("/work")));
    r = runWorker();
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(resultOf(planted).value("status").toString(), QStringLiteral("succeeded"));
    const QString plantedOutput = kivsspool::jobDir(spool, kivsspool::kDone, planted) + QStringLiteral("/output.pdf");
    EXPECT_FALSE(QFileInfo(plantedOutput).isSymLink());
    EXPECT_EQ(kivstest::readBytes(plantedOutput), QByteArray("%PDF-1.4 fake\n"));
    EXPECT_EQ(kivstest::readBytes(dir.file(QStringLiteral("elsewhere/report.pdf"))), QByteArray("%PDF-1 the worker's own"));
    EXPECT_TRUE(QDir(dir.file(QStringLiteral("elsewhere/work"))).isEmpty());

    // An interrupted job past its deadline, finished by the recovery.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString interrupted = stageJob("plain", QStringLiteral("report.docx"),
                                         [now](QJsonObject &m) { m.insert("deadlineAt", double(now - 5)); },
                                         kivsspool::kRunning);
    ASSERT_TRUE(kivstest::writeBytes(kivsspool::jobDir(spool, kivsspool::kRunning, interrupted)
                                         + QStringLiteral("/result.json/inside"),
                                     "x"));
    for (int run = 0; run < 2; ++run) {
        r = runWorker();
        EXPECT_NE(r.status, 74) << r.err.toStdString();
    }
    EXPECT_EQ(resultOf(interrupted).value("code").toString(), QStringLiteral("conversion_timeout"));

    // A folder at "result.json" that the worker's account cannot empty: the job moves on to "done"
    // without a result, and the next job is converted.
    const QString stuck = stageJob("plain");
    const QString next = stageJob("plain", QStringLiteral("report.docx"), {}, kivsspool::kPending,
                                  QStringLiteral("ffffffff-ffff-ffff-ffff-ffffffffffff"));
    const QString stuckResult = pendingDir(stuck) + QStringLiteral("/result.json");
    ASSERT_TRUE(kivstest::writeBytes(stuckResult + QStringLiteral("/inside"), "x"));
    handOver(dir.path());
    ASSERT_EQ(::lchown(QFile::encodeName(stuckResult + QStringLiteral("/inside")).constData(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::lchown(QFile::encodeName(stuckResult).constData(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(stuckResult).constData(), 0555), 0);
    r = runWorkerAsOrdinaryAccount();
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("office preview job ends without its result job=") + stuck)) << r.err.toStdString();
    EXPECT_TRUE(isSet(kivsspool::jobDir(spool, kivsspool::kDone, stuck)));
    r = runWorkerAsOrdinaryAccount();
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(resultOf(next).value("status").toString(), QStringLiteral("succeeded"));
    ::chmod(QFile::encodeName(kivsspool::jobDir(spool, kivsspool::kDone, stuck) + QStringLiteral("/result.json")).constData(),
            0755);
}

// A folder the converter closes to its own account hides nothing of what it writes there from the
// bound on its writes, which the worker measures on the work folder's file system, not by walking
// its folders. Root reads every folder, so the worker runs under an ordinary account here.
TEST_F(OfficePreviewWorker, AFolderTheConverterClosesToTheWorkerHidesNothingFromTheWriteBound)
{
    const QString job = stageJob("hidden");
    const ProgramRun r = runWorkerAsOrdinaryAccount();
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    const QJsonObject result = resultOf(job);
    EXPECT_EQ(result.value("status").toString(), QStringLiteral("failed")) << r.err.toStdString();
    EXPECT_EQ(result.value("code").toString(), QLatin1String(kivsspool::kConverterWriteLimit)) << r.err.toStdString();
}

// The bytes in use on the file system of `path`.
qint64 usedBytes(const QString &path)
{
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0)
        return -1;
    return qint64(fs.f_blocks - fs.f_bfree) * qint64(fs.f_frsize);
}

// The converter's work folder is a file system of its own, of the size its writes may take: what
// it writes or preallocates, in files it keeps or unlinks, never lands on the spool's volume, a
// converter that uses that space up is ended with the write bound's code, and nothing it left,
// however deep or closed, stays after its job. Each converter below holds what it took until it
// is ended, as one taken over would to fill the volume. The spool lies on a disk file system of the
// test's alone, so that what it holds changes with the worker alone, and the worker runs under an
// ordinary account, as a deployment runs it (root would read and remove a closed folder anyway).
TEST_F(OfficePreviewWorker, TheWriteBoundHoldsOnWhatTheConverterAllocatesAndNothingOfItsWorkFolderStays)
{
    // A disk file system as a deployment's (where a preallocation that keeps the size is beyond
    // the file-size limit), with room for what a converter could take were it not bounded: 4 GiB
    // at once and more.
    kivstest::LoopXfsVolume volume(dir.file(QStringLiteral("xfs")), false, qint64(6) << 30);
    if (!volume.unavailable().isEmpty())
        GTEST_SKIP() << volume.unavailable().toStdString();
    spool = volume.path() + QStringLiteral("/spool");
    ASSERT_TRUE(kivsspool::ensureStateDirs(spool));
    const qint64 bound = kivsconverter::Limits().workFolderBytes;
    // The job's own files (result, PDF, the folder its file system was mounted on) and the
    // volume's own bookkeeping.
    const qint64 slack = qint64(4) << 20;
    const QString writeLimit = QLatin1String(kivsspool::kConverterWriteLimit);
    const struct {
        const char *name;
        QByteArray input;
        QString code; // empty: succeeded
    } cases[] = {
        {"six files of 60 MiB written after unlinking them", "unlinked", writeLimit},
        {"1 GiB preallocated at once into a file it unlinked, then MiB by MiB", "fallocnew", writeLimit},
        {"4 GiB preallocated at once into its PDF, then MiB by MiB", "falloclisted", writeLimit},
        {"60 MiB at the bottom of 2,400 folders nested by renames", "deeptree", {}},
        {"60 MiB in a folder it closed with mode 000", "closed", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString job = stageJob(c.input);
        handOver(dir.path());
        const qint64 before = usedBytes(volume.path());
        ASSERT_GE(before, 0);
        qint64 most = before;
        QProcess worker;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("J5KIV_LOG_DIR"), dir.file(QStringLiteral("log")));
        worker.setProcessEnvironment(env);
        const auto [program, args] = workerCommand(
            {QStringLiteral("--office-preview-worker"), QStringLiteral("--office-preview-spool"), spool,
             QStringLiteral("--office-preview-executable"), converter, QStringLiteral("--office-preview-once")},
            true);
        worker.start(program, args);
        ASSERT_TRUE(worker.waitForStarted());
        // Until the job is done, or as soon as the volume holds more than a bounded converter could
        // have put there.
        const bool ended = kivstest::waitUntil(
            [&] {
                most = std::max(most, usedBytes(volume.path()));
                const bool finished = worker.state() == QProcess::NotRunning || worker.waitForFinished(0);
                return finished || most - before > bound + slack;
            },
            120000, 1);
        if (worker.state() != QProcess::NotRunning) {
            worker.kill();
            worker.waitForFinished();
        }
        EXPECT_TRUE(ended);
        EXPECT_LE(most - before, bound + slack) << "the volume grew by " << (most - before);
        const QString err = QString::fromLocal8Bit(worker.readAllStandardError());
        EXPECT_TRUE(converterStarted({worker.exitCode(), {}, err}, job)) << err.toStdString();
        const QJsonObject result = resultOf(job);
        if (c.code.isEmpty()) {
            EXPECT_EQ(result.value("status").toString(), QStringLiteral("succeeded")) << err.toStdString();
            EXPECT_TRUE(kivstest::readBytes(kivsspool::jobDir(spool, kivsspool::kDone, job) + QStringLiteral("/output.pdf"))
                            .startsWith("%PDF-"));
        } else {
            EXPECT_EQ(result.value("status").toString(), QStringLiteral("failed")) << err.toStdString();
            EXPECT_EQ(result.value("code").toString(), c.code) << err.toStdString();
        }
        EXPECT_FALSE(isSet(kivsspool::jobDir(spool, kivsspool::kDone, job) + QStringLiteral("/work")));
        EXPECT_FALSE(isSet(kivsspool::jobDir(spool, kivsspool::kRunning, job)));
        // What stays of the job is its input, manifest, result and PDF.
        EXPECT_LE(usedBytes(volume.path()) - before, slack);
    }
}

// The converter's processes are bounded inside its sandbox: one that forks without end gets no
// further than the bound (which counts bwrap's own process and the shell's as well). Root is
// exempt from that bound, so the worker runs under an ordinary account here.
TEST_F(OfficePreviewWorker, ConverterStartsNoMoreProcessesThanItsBound)
{
    const QString job = stageJob("forks");
    const ProgramRun r = runWorkerAsOrdinaryAccount();
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    ASSERT_EQ(resultOf(job).value("status").toString(), QStringLiteral("succeeded")) << r.err.toStdString();
    const QString pdf = QString::fromLatin1(
        kivstest::readBytes(kivsspool::jobDir(spool, kivsspool::kDone, job) + QStringLiteral("/output.pdf")));
    const int started = pdf.section(QStringLiteral("started="), 1).trimmed().toInt();
    EXPECT_GT(started, 0) << pdf.toStdString();
    EXPECT_LT(started, kivsconverter::Limits().processes) << pdf.toStdString();
}

TEST_F(OfficePreviewWorker, ConverterRunsIsolatedAndIsKilledWithItsGroupAtTheDeadline)
{
    const QString envJob = stageJob("env");
    ASSERT_EQ(runWorker().status, 0);
    const QString seen = QString::fromUtf8(
        kivstest::readBytes(kivsspool::jobDir(spool, kivsspool::kDone, envJob) + QStringLiteral("/output.pdf")));
    // The converter is told the job's places inside its sandbox, the same for every job, and
    // nothing of the job folder's path outside.
    const QString work = QStringLiteral("/job/work");
    for (const char *name : {"HOME", "TMPDIR", "TEMP", "TMP"})
        EXPECT_TRUE(seen.contains(QStringLiteral("\n%1=%2\n").arg(QLatin1String(name), work))) << name;
    EXPECT_TRUE(seen.contains(QStringLiteral("\nPWD=/job/work\n"))) << seen.toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("umask=0077")));
    const QString profileUrl = QStringLiteral("-env:UserInstallation=file://") + work + QStringLiteral("/profile");
    EXPECT_TRUE(seen.contains(QStringLiteral("args=--headless --nologo --nodefault --nolockcheck --nofirststartwizard ")
                              + profileUrl + QStringLiteral(" --convert-to pdf --outdir ") + work
                              + QStringLiteral("/out /job/report.docx")))
        << seen.toStdString();
    EXPECT_FALSE(seen.contains(dir.path())) << seen.toStdString();
    const QStringList allowed{"PATH", "LD_LIBRARY_PATH", "FONTCONFIG_FILE", "HOME", "TMPDIR", "TEMP", "TMP",
                              "PWD", "SHLVL", "_"}; // the last three the shell sets itself
    for (const QString &line : seen.split(QLatin1Char('\n'))) {
        const QString name = line.section(QLatin1Char('='), 0, 0);
        if (line.contains(QLatin1Char('=')) && !name.startsWith(QLatin1String("umask")) && name != QLatin1String("args")
            && !name.isEmpty() && name.at(0).isUpper()) {
            EXPECT_TRUE(allowed.contains(name)) << line.toStdString();
        }
    }
    const auto seenLine = [&seen](const char *key) {
        const QString prefix = QLatin1Char('\n') + QLatin1String(key) + QLatin1Char('=');
        const int at = seen.indexOf(prefix);
        return at < 0 ? QStringLiteral("(none)") : seen.mid(at + prefix.size()).section(QLatin1Char('\n'), 0, 0);
    };
    // Sandboxed: 2 GiB of address space (in KiB), a minute of CPU, files up to 64 MiB (in 512-byte
    // blocks), no core files, a bound on its processes; /dev/shm and /tmp of 64 MiB each, and its
    // job's folder read-only (only the work folder is its to write); no network interface but the
    // loopback one of its own namespace; no file of the worker's beside the spool; no home, server
    // or run folders in its view. Its work folder is a tmpfs of 192 MiB of its own.
    EXPECT_EQ(seenLine("limits"), QStringLiteral("2097152 60 131072 0"));
    EXPECT_EQ(seenLine("processes"), QString::number(kivsconverter::Limits().processes));
    EXPECT_EQ(seenLine("shm"), QStringLiteral("65536 tmp=65536"));
    EXPECT_EQ(seenLine("work"), QStringLiteral("%1 tmpfs").arg(kivsconverter::Limits().workFolderBytes / 1024));
    EXPECT_EQ(seenLine("job"), QStringLiteral("read-only"));
    EXPECT_EQ(seenLine("netdev"), QStringLiteral("lo "));
    EXPECT_EQ(seenLine("outside"), QString());
    const QStringList root = seenLine("root").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    EXPECT_TRUE(root.contains(QStringLiteral("usr"))) << seenLine("root").toStdString();
    for (const char *hidden : {"home", "root", "run", "srv", "opt", "work", "mnt", "boot"}) {
        EXPECT_FALSE(root.contains(QLatin1String(hidden))) << hidden;
    }

    // A converter that hangs is killed at the job's deadline together with what it started; with
    // less than the converter's own minute left that is the deadline's doing, not the document's.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString hang = stageJob("hang", QStringLiteral("report.docx"),
                                  [now](QJsonObject &m) { m.insert("deadlineAt", double(now + 2)); });
    const ProgramRun hung = runWorker();
    EXPECT_EQ(hung.status, 0);
    EXPECT_EQ(resultOf(hang).value("code").toString(), QStringLiteral("conversion_timeout"));
    EXPECT_TRUE(converterStarted(hung, hang));
    EXPECT_TRUE(kivstest::waitUntil([&] { return processesOfConversion(hang).isEmpty(); }, 5000));
}

// Where the kernel refuses the converter's namespaces (here: the worker runs in a user namespace
// that allows no further one, as a locked-down container does), the worker converts nothing: the
// job fails with the reason, the converter never starts, and the log names the namespace refused.
TEST_F(OfficePreviewWorker, RefusesConversionsWhereTheKernelRefusesTheSandbox)
{
    const QString bwrap = QStringLiteral("/usr/bin/bwrap");
    ASSERT_TRUE(QFileInfo(bwrap).isExecutable()) << "scripts/install-deps.sh installs bubblewrap";
    const QString job = stageJob("plain");
    QProcess worker;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("J5KIV_LOG_DIR"), dir.file(QStringLiteral("log")));
    worker.setProcessEnvironment(env);
    worker.start(bwrap, {QStringLiteral("--unshare-user"), QStringLiteral("--disable-userns"), QStringLiteral("--dev-bind"),
                         QStringLiteral("/"), QStringLiteral("/"), QStringLiteral("--"), kivstest::programPath(),
                         QStringLiteral("--office-preview-worker"), QStringLiteral("--office-preview-spool"), spool,
                         QStringLiteral("--office-preview-executable"), converter, QStringLiteral("--office-preview-once")});
    ASSERT_TRUE(worker.waitForFinished(60000));
    EXPECT_EQ(worker.exitCode(), 0);
    const QJsonObject result = resultOf(job);
    EXPECT_EQ(result.value("status").toString(), QStringLiteral("failed"));
    EXPECT_EQ(result.value("code").toString(), QStringLiteral("preview_worker_sandbox_unavailable:namespaces_refused"));
    const ProgramRun run{worker.exitCode(), {}, QString::fromLocal8Bit(worker.readAllStandardError())};
    EXPECT_FALSE(converterStarted(run, job));
    const QString log = run.err;
    EXPECT_TRUE(log.contains(QStringLiteral("job=") + job)) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("the converter's work folder: making its user and mount namespace failed")))
        << log.toStdString();
}

TEST_F(OfficePreviewWorker, RecoversInterruptedJobs)
{
    // Deadline ahead: back to pending and converted in the same run, reusing the leftover work.
    const QString ahead = stageJob("plain", QStringLiteral("report.docx"), {}, kivsspool::kRunning);
    QDir().mkpath(kivsspool::jobDir(spool, kivsspool::kRunning, ahead) + QStringLiteral("/work/out"));
    EXPECT_EQ(runWorker().status, 0);
    EXPECT_EQ(resultOf(ahead).value("status").toString(), QStringLiteral("succeeded"));

    // Deadline passed: finished as timed out without converting.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString late = stageJob("plain", QStringLiteral("report.docx"),
                                  [now](QJsonObject &m) { m.insert("deadlineAt", double(now - 5)); }, kivsspool::kRunning);
    const ProgramRun recovered = runWorker();
    EXPECT_EQ(recovered.status, 0);
    EXPECT_EQ(resultOf(late).value("code").toString(), QStringLiteral("conversion_timeout"));
    EXPECT_EQ(resultOf(late).value("inputSha256").toString(), kivstest::sha256Hex("plain"));
    EXPECT_FALSE(converterStarted(recovered, late));
}

void setAge(const QString &path, qint64 seconds)
{
    const qint64 when = QDateTime::currentSecsSinceEpoch() - seconds;
    struct timeval times[2] = {{time_t(when), 0}, {time_t(when), 0}};
    ::utimes(QFile::encodeName(path).constData(), times);
}

TEST_F(OfficePreviewWorker, ScansOnlyCanonicalJobsAndCleansUpOldOnes)
{
    const QString pending = kivsspool::stateDir(spool, kivsspool::kPending);
    const QStringList ignored{QStringLiteral("0123456789abcdef0123456789abcdef012"),      // 35 characters
                              QStringLiteral("{01234567-89ab-cdef-0123-456789abcdef}"),   // braces
                              QStringLiteral("g1234567-89ab-cdef-0123-456789abcdef")};    // beyond f
    for (const QString &name : ignored)
        stageJob("plain", QStringLiteral("report.docx"), {}, kivsspool::kPending, name);
    const QString target = stageJob("plain", QStringLiteral("report.docx"), {}, kivsspool::kDone);
    QFile::link(kivsspool::jobDir(spool, kivsspool::kDone, target), pending + QStringLiteral("/00000000000000000000000000000000"));
    EXPECT_EQ(runWorker().status, 75);

    const QString upper = stageJob("plain", QStringLiteral("report.docx"), {}, kivsspool::kPending,
                                   QStringLiteral("ABCDEF01-2345-6789-ABCD-EF0123456789"));
    const QString bare = stageJob("plain", QStringLiteral("report.docx"), {}, kivsspool::kPending,
                                  QStringLiteral("abcdef0123456789abcdef0123456789"));
    EXPECT_EQ(runWorker().status, 0);
    EXPECT_EQ(runWorker().status, 0);
    EXPECT_EQ(resultOf(upper).value("status").toString(), QStringLiteral("succeeded"));
    EXPECT_EQ(resultOf(bare).value("status").toString(), QStringLiteral("succeeded"));
    for (const QString &name : ignored)
        EXPECT_TRUE(isSet(pending + QLatin1Char('/') + name)) << name.toStdString();

    // Staging: younger than an hour stays even with its lock free; older and free goes; older
    // with a held producer lock stays.
    const QString young = stageJob("x", QStringLiteral("report.docx"), {}, kivsspool::kStaging);
    const QString old = stageJob("x", QStringLiteral("report.docx"), {}, kivsspool::kStaging);
    const QString locked = stageJob("x", QStringLiteral("report.docx"), {}, kivsspool::kStaging);
    QLockFile producerLock(kivsspool::jobDir(spool, kivsspool::kStaging, locked) + QStringLiteral("/.producer.lock"));
    ASSERT_TRUE(producerLock.tryLock(0));
    setAge(kivsspool::jobDir(spool, kivsspool::kStaging, young), 59 * 60);
    setAge(kivsspool::jobDir(spool, kivsspool::kStaging, old), 3601);
    setAge(kivsspool::jobDir(spool, kivsspool::kStaging, locked), 3602);

    // Done: 40 expired entries, 32 per pass.
    QStringList expired;
    for (int i = 0; i < 40; ++i) {
        expired << stageJob("x", QStringLiteral("report.docx"), {}, kivsspool::kDone);
        setAge(kivsspool::jobDir(spool, kivsspool::kDone, expired.last()), 86401 + i);
    }
    const auto left = [&] {
        int n = 0;
        for (const QString &id : expired)
            n += isSet(kivsspool::jobDir(spool, kivsspool::kDone, id)) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(runWorker().status, 75);
    EXPECT_EQ(left(), 8);
    EXPECT_TRUE(isSet(kivsspool::jobDir(spool, kivsspool::kStaging, young)));
    EXPECT_FALSE(isSet(kivsspool::jobDir(spool, kivsspool::kStaging, old)));
    EXPECT_TRUE(isSet(kivsspool::jobDir(spool, kivsspool::kStaging, locked)));
    EXPECT_TRUE(isSet(kivsspool::jobDir(spool, kivsspool::kDone, target))); // young
    EXPECT_EQ(runWorker().status, 75);
    EXPECT_EQ(left(), 0);
}

// Stages one job per input (file name, bytes) in a fresh `spool` and runs the worker over real
// LibreOffice until each has its result, under the ordinary account when asked; the job ids in
// input order, empty when the results did not all come.
QStringList convertWithLibreOffice(const kivstest::TempDir &dir, const QString &spool,
                                   const QList<QPair<QString, QByteArray>> &inputs, bool ordinary = false)
{
    EXPECT_TRUE(kivsspool::ensureStateDirs(spool));
    QStringList jobs;
    for (const auto &[name, input] : inputs) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString job = kivsspool::jobDir(spool, kivsspool::kPending, id);
        kivstest::writeBytes(QDir(job).filePath(name), input);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // LibreOffice's first start in a fresh profile is slow on a loaded machine: the worker's
        // own limit of one minute bounds the conversion, the generous deadline only keeps it from
        // being the tighter bound.
        const QJsonObject manifest{{"version", 1},         {"jobId", id},
                                   {"inputFile", name},    {"inputSize", double(input.size())},
                                   {"inputSha256", kivstest::sha256Hex(input)}, {"createdAt", double(now)},
                                   {"deadlineAt", double(now + 600)}};
        kivstest::writeBytes(QDir(job).filePath(QStringLiteral("manifest.json")),
                             QJsonDocument(manifest).toJson(QJsonDocument::Compact));
        jobs << id;
    }
    if (ordinary)
        handOver(dir.path());
    QProcess worker;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("J5KIV_LOG_DIR"), dir.file(QStringLiteral("log")));
    worker.setProcessEnvironment(env);
    const auto [program, args] =
        workerCommand({QStringLiteral("--office-preview-worker"), QStringLiteral("--office-preview-spool"), spool,
                       QStringLiteral("--office-preview-executable"), kLibreOffice},
                      ordinary);
    worker.start(program, args);
    EXPECT_TRUE(worker.waitForStarted());
    const auto allDone = [&] {
        for (const QString &id : jobs) {
            if (!QFileInfo::exists(kivsspool::jobDir(spool, kivsspool::kDone, id) + QStringLiteral("/result.json")))
                return false;
        }
        return true;
    };
    const bool finished = kivstest::waitUntil(allDone, 240000, 200);
    worker.kill();
    worker.waitForFinished();
    return finished ? jobs : QStringList();
}

// The places the sandbox shows a job's files at, from their paths outside: by whole names, whatever
// the names hold, and none for a path outside the job (which the sandbox never shows).
TEST(OfficeConverterSandbox, ShowsTheJobsFilesAtTheirPlacesInside)
{
    const QString job = QStringLiteral("/srv/run ;{}#'&\\\"/preview-spool/running/a1");
    const struct {
        const char *name;
        QString jobDir;
        QString path;
        QString inside;
    } cases[] = {
        {"the job itself", job, job, QStringLiteral("/job")},
        {"its work folder", job, job + QStringLiteral("/work"), QStringLiteral("/job/work")},
        {"a file of the work folder", job, job + QStringLiteral("/work/out"), QStringLiteral("/job/work/out")},
        {"an input whose name holds a backslash and a blank", job, job + QStringLiteral("/a\\ b.docx"),
         QStringLiteral("/job/a\\ b.docx")},
        {"the job named with a final slash", job + QLatin1Char('/'), job + QStringLiteral("//work"),
         QStringLiteral("/job/work")},
        {"a folder beside the job whose name begins like it", job, job + QStringLiteral("2/work"), QString()},
        {"the folder that holds the job", job, QStringLiteral("/srv/run ;{}#'&\\\"/preview-spool/running"), QString()},
        {"a path leaving the job", job, job + QStringLiteral("/../a2/work"), QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kivsconverter::insidePath(c.jobDir, c.path), c.inside);
    }
}

// Real LibreOffice: a Word, an Excel and a PowerPoint file, each through the worker mode once
// (under the ordinary account when asked), in a spool of that name.
void convertsWordExcelAndPowerPoint(bool ordinary, const QString &spoolName = QStringLiteral("spool"))
{
    kivstest::TempDir dir;
    const QString spool = dir.file(spoolName);
    QList<QPair<QString, QByteArray>> inputs;
    for (const char *name : {"sample.docx", "sample.xlsx", "sample.pptx"}) {
        const QByteArray input =
            kivstest::readBytes(kivstest::sourceDir() + QStringLiteral("/tests/preview/fixtures/") + QLatin1String(name));
        ASSERT_FALSE(input.isEmpty()) << name;
        inputs.append({QLatin1String(name), input});
    }
    const QStringList jobs = convertWithLibreOffice(dir, spool, inputs, ordinary);
    ASSERT_EQ(jobs.size(), inputs.size());
    for (const QString &id : jobs) {
        const QString done = kivsspool::jobDir(spool, kivsspool::kDone, id);
        const QJsonObject result = QJsonDocument::fromJson(kivstest::readBytes(done + QStringLiteral("/result.json"))).object();
        EXPECT_EQ(result.value("status").toString(), QStringLiteral("succeeded")) << result.value("code").toString().toStdString();
        const QByteArray pdf = kivstest::readBytes(done + QStringLiteral("/output.pdf"));
        EXPECT_TRUE(pdf.startsWith("%PDF-"));
        EXPECT_GT(pdf.size(), 500);
        EXPECT_EQ(result.value("outputSha256").toString(), kivstest::sha256Hex(pdf));
    }
}

TEST(OfficePreviewWorkerLibreOffice, ConvertsWordExcelAndPowerPointToPdf)
{
    if (!QFileInfo(kLibreOffice).isExecutable())
        GTEST_SKIP() << "LibreOffice is not installed";
    convertsWordExcelAndPowerPoint(false);
}

// The same under an ordinary account, where the kernel holds the converter to its bound on
// processes (root is exempt from it): LibreOffice's own processes and threads fit within it.
TEST(OfficePreviewWorkerLibreOffice, ConvertsWithinTheProcessBoundOfAnOrdinaryAccount)
{
    if (!QFileInfo(kLibreOffice).isExecutable())
        GTEST_SKIP() << "LibreOffice is not installed";
    if (!testsRunAsRoot())
        GTEST_SKIP() << "the tests run under an ordinary account, so ConvertsWordExcelAndPowerPointToPdf is this case";
    convertsWordExcelAndPowerPoint(true);
}

// The spool lies in the node's run directory, whose path may hold blanks and what LibreOffice reads
// as separators in its own paths: given a working directory or an output folder whose path holds
// ";", it converts nothing. The converter sees the job only at its fixed place in the sandbox.
TEST(OfficePreviewWorkerLibreOffice, ConvertsInASpoolWhosePathHoldsBlanksAndSeparators)
{
    if (!QFileInfo(kLibreOffice).isExecutable())
        GTEST_SKIP() << "LibreOffice is not installed";
    convertsWordExcelAndPowerPoint(false, QStringLiteral("spool ;{}#'&\\\""));
}

// A user's document that links an image makes LibreOffice fetch it while converting: from a
// loopback address the server's network reaches, or from a file the worker's account can read.
// Sandboxed, the converter reaches neither, and the PDF has no image; one packed inside the
// document is still shown (so the PDF check does see images).
TEST(OfficePreviewWorkerLibreOffice, LinkedImagesReachNeitherTheNetworkNorTheWorkersFiles)
{
    if (!QFileInfo(kLibreOffice).isExecutable())
        GTEST_SKIP() << "LibreOffice is not installed";
    kivstest::LoopbackImageServer listener;
    ASSERT_TRUE(listener.listening());
    kivstest::TempDir dir;
    const QString localImage = dir.file(QStringLiteral("x.png"));
    ASSERT_TRUE(kivstest::writeBytes(localImage, kivstest::onePixelPng()));
    const struct {
        const char *name;
        QByteArray document;
        bool image;
    } cases[] = {
        {"linked-http.odt", kivstest::odtDocument(kivstest::linkedImageParagraph(listener.url("/x.png"))), false},
        {"linked-file.odt",
         kivstest::odtDocument(kivstest::linkedImageParagraph(QUrl::fromLocalFile(localImage).toString())), false},
        {"packed.odt",
         kivstest::odtDocument(kivstest::linkedImageParagraph(QStringLiteral("Pictures/picture.png")),
                               kivstest::onePixelPng()),
         true},
    };
    QList<QPair<QString, QByteArray>> inputs;
    for (const auto &c : cases)
        inputs.append({QLatin1String(c.name), c.document});
    const QString spool = dir.file(QStringLiteral("spool"));
    const QStringList jobs = convertWithLibreOffice(dir, spool, inputs);
    ASSERT_EQ(jobs.size(), inputs.size());
    for (qsizetype i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QString done = kivsspool::jobDir(spool, kivsspool::kDone, jobs.at(i));
        const QJsonObject result = QJsonDocument::fromJson(kivstest::readBytes(done + QStringLiteral("/result.json"))).object();
        EXPECT_EQ(result.value("status").toString(), QStringLiteral("succeeded")) << result.value("code").toString().toStdString();
        const QByteArray pdf = kivstest::readBytes(done + QStringLiteral("/output.pdf"));
        EXPECT_TRUE(pdf.startsWith("%PDF-"));
        EXPECT_EQ(kivstest::pdfHasImage(pdf), cases[i].image);
    }
    EXPECT_EQ(listener.connections(), 0);
}

} // namespace
