// The server's side of the office preview spool: a document staged, submitted, its result waited
// for and checked, and the PDF published into the preview cache. A small worker on a test thread
// answers each job the way a case needs, so every check of the result can be met; the real
// worker mode is covered by the worker's own tests.
#include "preview/kivs_preview_service.h"
#include "preview/kivs_fake_spool_worker.h"
#include "preview/kivs_preview_spool.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlDatabase>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using Source = KivsPreviewService::Source;
using kivstest::FakeSpoolWorker;
using kivstest::failWith;
using kivstest::succeedWith;

// Waits until the inotify descriptor `events` reports an event on a name that `match` accepts,
// and answers that name; empty after a minute.
QByteArray waitForEvent(int events, const std::function<bool(const struct inotify_event &)> &match)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    alignas(struct inotify_event) char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{events, POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0)
            continue;
        const ssize_t n = ::read(events, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            if (event->len > 0 && match(*event))
                return QByteArray(event->name);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    return {};
}

// Waits until the inotify descriptor `events` reports an opening of `name`; false after a minute.
bool waitForOpeningOf(int events, const QByteArray &name)
{
    return !waitForEvent(events, [&name](const struct inotify_event &e) { return name == e.name; }).isEmpty();
}

// Moves the job to "done" and, as soon as the server has opened its output, renames a link to
// `target` over it: the worker's account can do that at any moment.
FakeSpoolWorker::Deliver swapOutputForLinkOnceOpened(const QString &target)
{
    return [target](const QString &running, const QString &done) {
        const int events = ::inotify_init1(IN_CLOEXEC);
        // The watch is on the job directory itself and stays with it across the rename.
        ASSERT_GE(::inotify_add_watch(events, QFile::encodeName(running).constData(), IN_OPEN), 0);
        ASSERT_TRUE(QFile::link(target, running + "/swap.link"));
        kivsspool::renameNoReplace(running, done);
        EXPECT_TRUE(waitForOpeningOf(events, "output.pdf"));
        ::rename(QFile::encodeName(done + "/swap.link").constData(), QFile::encodeName(done + "/output.pdf").constData());
        ::close(events);
    };
}

class OfficeConversion : public ::testing::Test {
protected:
    void SetUp() override
    {
        config = kivstest::configIn(dir);
        spool = dir.file(QStringLiteral("spool"));
        qputenv("J5KIV_OFFICE_PREVIEW_SPOOL_ROOT", spool.toUtf8());
        document = dir.file(QStringLiteral("report.docx"));
        kivstest::writeBytes(document, "word document bytes");
    }
    void TearDown() override { qunsetenv("J5KIV_OFFICE_PREVIEW_SPOOL_ROOT"); }

    // A fresh source each time: its own job key, so cache files of earlier cases do not answer.
    Source source(const QString &name = QStringLiteral("report.docx"))
    {
        Source s;
        s.sourceType = QStringLiteral("task");
        s.fileName = name;
        s.filePath = document;
        s.previewJobKey = kivstest::sha256Hex(QByteArray::number(++m_keys));
        s.previewType = QStringLiteral("office");
        return s;
    }

    // Entries of the job's id in any state directory, the spool's leftovers after a call.
    int spoolJobDirs() const
    {
        int n = 0;
        for (const char *state : {kivsspool::kStaging, kivsspool::kPending, kivsspool::kRunning, kivsspool::kDone})
            n += QDir(kivsspool::stateDir(spool, state)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
        return n;
    }

    kivstest::TempDir dir;
    KivsConfig config;
    QString spool;
    QString document;
    int m_keys = 0;
};

TEST_F(OfficeConversion, PublishesTheWorkersPdfIntoTheCache)
{
    const KivsPreviewService svc(config, QSqlDatabase());
    const QByteArray pdf = "%PDF-1.4 converted";
    FakeSpoolWorker worker(spool, succeedWith(pdf));
    Source s = source();
    QString err;
    ASSERT_TRUE(svc.convertOfficePreview(&s, &err)) << err.toStdString();
    EXPECT_EQ(s.filePath, svc.previewCachePath(s));
    EXPECT_EQ(kivstest::readBytes(s.filePath), pdf);
    EXPECT_TRUE(s.ready);
    EXPECT_FALSE(s.processing);
    EXPECT_EQ(s.previewType, QStringLiteral("pdf"));
    EXPECT_EQ(s.mimeType, QStringLiteral("application/pdf"));
    EXPECT_FALSE(QFileInfo::exists(s.filePath + ".tmp"));
    EXPECT_EQ(spoolJobDirs(), 0);
    // The cache under the data root is the server's alone, whatever the worker's output allowed.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(s.filePath).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(s.filePath).absolutePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const QJsonObject manifest = worker.lastManifest();
    EXPECT_EQ(manifest.value("inputFile").toString(), QStringLiteral("report.docx"));
    EXPECT_EQ(manifest.value("inputSha256").toString(), kivstest::sha256Hex("word document bytes"));
    EXPECT_EQ(manifest.value("deadlineAt").toInteger() - manifest.value("createdAt").toInteger(), 70);
}

TEST_F(OfficeConversion, ChecksTheWorkersAnswer)
{
    const KivsPreviewService svc(config, QSqlDatabase());
    const QByteArray pdf = "%PDF-1.4 converted";
    const auto set = [](const char *key, QJsonValue v) { return [key, v](QJsonObject &r) { r.insert(key, v); }; };
    struct Case {
        const char *name;
        FakeSpoolWorker::Answer answer;
        QString code; // empty: converted
    };
    const std::vector<Case> cases = {
        {"upper-case output hash",
         succeedWith(pdf, [&](QJsonObject &r) { r.insert("outputSha256", kivstest::sha256Hex(pdf).toUpper()); }), {}},
        {"upper-case input hash",
         succeedWith(pdf, [](QJsonObject &r) { r.insert("inputSha256", r.value("inputSha256").toString().toUpper()); }),
         {}},
        {"worker could not start the converter", failWith("conversion_start_failed"), "conversion_start_failed"},
        {"failure without a code", failWith(QString()), "conversion_failed"},
        {"no output size", succeedWith(pdf, [](QJsonObject &r) { r.remove("outputSize"); }), "conversion_output_invalid"},
        {"other output size", succeedWith(pdf, set("outputSize", 3.0)), "conversion_output_invalid"},
        {"version 2", succeedWith(pdf, set("version", 2)), "preview_worker_result_invalid"},
        {"other job", succeedWith(pdf, set("jobId", "x")), "preview_worker_result_invalid"},
        {"other input", succeedWith(pdf, set("inputSha256", QString(64, QLatin1Char('0')))),
         "preview_worker_result_invalid"},
        {"other output file", succeedWith(pdf, set("outputFile", "a.pdf")), "preview_worker_result_invalid"},
        {"output hash differs", succeedWith(pdf, set("outputSha256", QString(64, QLatin1Char('0')))),
         "preview_worker_output_hash_mismatch"},
        {"output is no PDF", succeedWith("plain text bytes"), "conversion_output_invalid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSpoolWorker worker(spool, c.answer);
        Source s = source();
        const Source before = s;
        QString err;
        const bool ok = svc.convertOfficePreview(&s, &err);
        if (c.code.isEmpty()) {
            EXPECT_TRUE(ok) << err.toStdString();
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, c.code);
            EXPECT_EQ(s.filePath, before.filePath);
            EXPECT_FALSE(s.ready);
            EXPECT_FALSE(QFileInfo::exists(svc.previewCachePath(s)));
        }
        EXPECT_EQ(spoolJobDirs(), 0);
    }
}

TEST_F(OfficeConversion, StagesUnderASafeLocalName)
{
    const KivsPreviewService svc(config, QSqlDatabase());
    FakeSpoolWorker worker(spool, succeedWith("%PDF-1 x"));
    for (const auto &[name, staged] : std::vector<std::pair<QString, QString>>{
             {"..", "preview-source"}, {"", "preview-source"}, {"a/b/q3.report.xlsx", "q3.report.xlsx"},
             {"a\\b.docx", "a\\b.docx"}}) {
        Source s = source(name);
        QString err;
        EXPECT_TRUE(svc.convertOfficePreview(&s, &err)) << err.toStdString();
        EXPECT_EQ(worker.lastManifest().value("inputFile").toString(), staged) << name.toStdString();
    }
}

// A document above the worker's input limit would only be refused after it was copied and hashed
// into the spool; it is refused with the worker's own code without touching the spool. A sparse
// file keeps the case cheap.
TEST_F(OfficeConversion, AnInputAboveTheWorkersLimitIsRefusedBeforeItIsCopied)
{
    const KivsPreviewService svc(config, QSqlDatabase());
    QFile big(document);
    ASSERT_TRUE(big.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_TRUE(big.resize(kivsspool::kMaxInputBytes + 1));
    big.close();
    Source s = source();
    QString err;
    EXPECT_FALSE(svc.convertOfficePreview(&s, &err));
    EXPECT_EQ(err, QStringLiteral("preview_worker_manifest_invalid"));
    EXPECT_EQ(s.filePath, document);
    EXPECT_EQ(spoolJobDirs(), 0);
}

TEST_F(OfficeConversion, CacheIsConsultedBeforeTheSpool)
{
    const KivsPreviewService svc(config, QSqlDatabase());
    QString err;

    // No spool configured, or a relative one: unavailable, and nothing is created.
    for (const char *root : {"", "relative/spool"}) {
        qputenv("J5KIV_OFFICE_PREVIEW_SPOOL_ROOT", root);
        Source s = source();
        EXPECT_FALSE(svc.convertOfficePreview(&s, &err));
        EXPECT_EQ(err, QStringLiteral("preview_worker_unavailable"));
    }
    EXPECT_FALSE(QFileInfo::exists(spool));
    EXPECT_FALSE(QFileInfo::exists(dir.file("relative")));

    // ... but a valid cached PDF is answered all the same.
    Source cached = source();
    kivstest::writeBytes(svc.previewCachePath(cached), "%PDF-1.7 cached");
    ASSERT_TRUE(svc.convertOfficePreview(&cached, &err)) << err.toStdString();
    EXPECT_EQ(kivstest::readBytes(cached.filePath), QByteArray("%PDF-1.7 cached"));

    // A cached PDF above 50 MiB is too large and stays.
    Source large = source();
    const QString largePath = svc.previewCachePath(large);
    kivstest::writeBytes(largePath, "%PDF-");
    QFile(largePath).resize(52428801);
    EXPECT_FALSE(svc.convertOfficePreview(&large, &err));
    EXPECT_EQ(err, QStringLiteral("preview_too_large"));
    EXPECT_TRUE(QFileInfo::exists(largePath));

    // A cache file that is no PDF is deleted and the document converted again.
    qputenv("J5KIV_OFFICE_PREVIEW_SPOOL_ROOT", spool.toUtf8());
    FakeSpoolWorker worker(spool, succeedWith("%PDF-1.4 fresh"));
    Source broken = source();
    kivstest::writeBytes(svc.previewCachePath(broken), "<html>");
    ASSERT_TRUE(svc.convertOfficePreview(&broken, &err)) << err.toStdString();
    EXPECT_EQ(kivstest::readBytes(broken.filePath), QByteArray("%PDF-1.4 fresh"));
}

// The worker's account can put a link or a pipe at any name in its job, and swap a name for a link
// at any moment. The server reads each of the worker's files through one descriptor opened without
// following a link: no file of the server's own reaches the cache, and a pipe fails the job instead
// of holding the preview thread for good.
TEST_F(OfficeConversion, ReadsTheWorkersFilesOnceAndNeverThroughALinkOrAPipe)
{
    const KivsPreviewService svc(config, QSqlDatabase());
    // A file of the server's own. It begins like a PDF, so no check after the swap could refuse it.
    const QString secret = dir.file(QStringLiteral("master.key"));
    const QByteArray secretBytes = "%PDF-server master key bytes";
    kivstest::writeBytes(secret, secretBytes);
    // Large enough that reading it lasts well beyond the swap.
    const QByteArray pdf = QByteArray("%PDF-1.4 ") + QByteArray(8 << 20, 'x');

    const auto replace = [](const char *name, const std::function<void(const QString &)> &make) {
        return [name, make](const QString &running, const QString &done) {
            const QString path = running + QLatin1Char('/') + QLatin1String(name);
            QFile::remove(path);
            make(path);
            kivsspool::renameNoReplace(running, done);
        };
    };
    const auto linkToSecret = [&secret](const QString &path) { ASSERT_TRUE(QFile::link(secret, path)); };
    const auto pipe = [](const QString &path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); };
    struct Case {
        const char *name;
        FakeSpoolWorker::Answer answer;
        FakeSpoolWorker::Deliver deliver;
        QString code;      // empty: converted
        QByteArray cached; // what the cache holds afterwards
    };
    const std::vector<Case> cases = {
        // Announced with the secret's own size and hash: only the link can refuse it.
        {"output is a link", succeedWith(secretBytes), replace("output.pdf", linkToSecret), "conversion_output_invalid", {}},
        {"output swapped for a link once opened", succeedWith(pdf), swapOutputForLinkOnceOpened(secret), {}, pdf},
        {"output is a pipe", succeedWith(pdf), replace("output.pdf", pipe), "conversion_output_invalid", {}},
        // No readable result, as if none had come.
        {"result is a pipe", succeedWith(pdf), replace("result.json", pipe), "conversion_timeout", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSpoolWorker worker(spool, c.answer, c.deliver);
        Source s = source();
        QString err;
        EXPECT_EQ(svc.convertOfficePreview(&s, &err), c.code.isEmpty());
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(kivstest::readBytes(svc.previewCachePath(s)), c.cached);
        EXPECT_EQ(spoolJobDirs(), 0);
    }
}

// The worker's account can replace anything below the state directories with a link, also while
// the server removes a job. The server's removal never follows one: a folder outside the spool that
// a link leads to keeps its contents.
TEST_F(OfficeConversion, RemovingAJobNeverFollowsALink)
{
    const KivsPreviewService svc(config, QSqlDatabase());
    const QString doneDir = kivsspool::stateDir(spool, kivsspool::kDone);
    // Each case leaves `sentinel`/<job id>/keep outside the spool and a link in the job's way to it.
    using Plant = std::function<void(const QString &running, const QString &done, const QString &sentinel)>;
    const auto moveIntoSentinel = [](const QString &running, const QString &sentinel) {
        const QString moved = sentinel + QLatin1Char('/') + QFileInfo(running).fileName();
        ASSERT_TRUE(QDir().mkpath(sentinel));
        ASSERT_TRUE(QDir().rename(running, moved));
        kivstest::writeBytes(moved + "/keep", "kept");
    };
    const std::vector<std::pair<const char *, Plant>> cases = {
        {"the done directory",
         [&](const QString &running, const QString &, const QString &sentinel) {
             moveIntoSentinel(running, sentinel);
             ASSERT_TRUE(QDir().rename(doneDir, doneDir + ".real"));
             ASSERT_TRUE(QFile::link(sentinel, doneDir));
         }},
        {"the job directory",
         [&](const QString &running, const QString &done, const QString &sentinel) {
             moveIntoSentinel(running, sentinel);
             ASSERT_TRUE(QFile::link(sentinel + QLatin1Char('/') + QFileInfo(running).fileName(), done));
         }},
        {"a folder in the job",
         [&](const QString &running, const QString &done, const QString &sentinel) {
             const QString target = sentinel + QLatin1Char('/') + QFileInfo(running).fileName();
             kivstest::writeBytes(target + "/keep", "kept");
             ASSERT_TRUE(QFile::link(target, running + "/work"));
             kivsspool::renameNoReplace(running, done);
         }},
    };
    int n = 0;
    for (const auto &[where, plant] : cases) {
        SCOPED_TRACE(where);
        const QString sentinel = dir.file(QStringLiteral("sentinel-%1").arg(++n));
        QString jobId;
        {
            FakeSpoolWorker worker(spool, failWith(QStringLiteral("conversion_failed")),
                                   [&](const QString &running, const QString &done) {
                                       jobId = QFileInfo(running).fileName();
                                       plant(running, done, sentinel);
                                   });
            Source s = source();
            QString err;
            EXPECT_FALSE(svc.convertOfficePreview(&s, &err));
            EXPECT_EQ(err, QStringLiteral("conversion_failed"));
        }
        EXPECT_EQ(kivstest::readBytes(sentinel + QLatin1Char('/') + jobId + "/keep"), QByteArray("kept"));
        if (QFileInfo(doneDir).isSymLink()) {
            QFile::remove(doneDir);
            QDir().rename(doneDir + ".real", doneDir);
        }
    }
}

// The spool's group can write "staging", so a job directory open to others while the server fills
// it would let any account put an entry of its own in the job (the input's name, a folder at the
// manifest's, a "work" folder whose PDF it swaps later). Whatever the umask, the directory is
// closed to others from the moment it appears.
TEST_F(OfficeConversion, TheJobDirectoryIsClosedToOthersFromItsCreation)
{
    const kivstest::Umask umask(0);
    const KivsPreviewService svc(config, QSqlDatabase());
    // Large enough that copying it lasts well beyond the look at the directory's mode.
    ASSERT_TRUE(kivstest::writeBytes(document, QByteArray(64 << 20, 'd')));
    ASSERT_TRUE(kivsspool::ensureStateDirs(spool));
    const QString staging = kivsspool::stateDir(spool, kivsspool::kStaging);
    const int events = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(events, QFile::encodeName(staging).constData(), IN_CREATE), 0);
    mode_t created = 07777;
    std::thread watcher([&] {
        const QByteArray id =
            waitForEvent(events, [](const struct inotify_event &e) { return (e.mask & IN_ISDIR) != 0; });
        if (!id.isEmpty())
            created = kivstest::modeOf(staging + QLatin1Char('/') + QString::fromUtf8(id));
    });
    FakeSpoolWorker worker(spool, succeedWith("%PDF-1.4 converted"));
    Source s = source();
    QString err;
    EXPECT_TRUE(svc.convertOfficePreview(&s, &err)) << err.toStdString();
    watcher.join();
    ::close(events);
    EXPECT_NE(created, mode_t(07777)) << "the job directory was gone before its look";
    EXPECT_EQ(created & 0007, 0u) << std::oct << created;
}

// The worker's account can write "staging" (its clean-up removes abandoned jobs there), so while
// the server assembles a job it can rename the job directory away and put a link to a folder of
// the server's own in its place. The server writes the job only through the directory it made:
// the folder the link leads to gets no file and keeps its mode.
TEST_F(OfficeConversion, AssemblesTheJobOnlyInTheDirectoryItMade)
{
    const KivsPreviewService svc(config, QSqlDatabase());
    // Large enough that copying and hashing it lasts well beyond the swap.
    const QByteArray bytes(64 << 20, 'd');
    ASSERT_TRUE(kivstest::writeBytes(document, bytes));
    ASSERT_TRUE(kivsspool::ensureStateDirs(spool));
    const QString staging = kivsspool::stateDir(spool, kivsspool::kStaging);
    struct Case {
        const char *name;
        QByteArray swapOnOpening; // empty: as soon as the job directory is made
    };
    const std::vector<Case> cases = {
        {"as soon as the job directory is made", {}},
        {"while the document is copied in", "report.docx"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString sentinel = dir.file(QStringLiteral("sentinel-%1").arg(++n));
        const QString moved = dir.file(QStringLiteral("moved-%1").arg(n));
        ASSERT_TRUE(QDir().mkpath(sentinel));
        ASSERT_TRUE(QFile::setPermissions(sentinel, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        const int events = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(::inotify_add_watch(events, QFile::encodeName(staging).constData(), IN_CREATE), 0);
        std::atomic<bool> stop{false};
        // The worker's account: swaps the job for a link, then answers the job the server submits
        // (the link) as failed, so the call ends at once.
        std::thread worker([&] {
            const QString id = QString::fromUtf8(
                waitForEvent(events, [](const struct inotify_event &e) { return (e.mask & IN_ISDIR) != 0; }));
            if (id.isEmpty())
                return;
            const QString job = staging + QLatin1Char('/') + id;
            if (!c.swapOnOpening.isEmpty()) {
                ::inotify_add_watch(events, QFile::encodeName(job).constData(), IN_OPEN);
                if (!kivsspool::entryExists(job + QLatin1Char('/') + QString::fromUtf8(c.swapOnOpening)))
                    waitForOpeningOf(events, c.swapOnOpening);
            }
            EXPECT_TRUE(QDir().rename(job, moved));
            EXPECT_TRUE(QFile::link(sentinel, job));
            const QString pending = kivsspool::jobDir(spool, kivsspool::kPending, id);
            while (!stop && !kivsspool::entryExists(pending))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (stop)
                return;
            const QString done = kivsspool::jobDir(spool, kivsspool::kDone, id);
            QDir().mkpath(done);
            kivsspool::writeJsonFile(done + "/result.json",
                                     QJsonObject{{"version", 1},
                                                 {"jobId", id},
                                                 {"status", "failed"},
                                                 {"code", "conversion_failed"},
                                                 {"inputSha256", kivstest::sha256Hex(bytes)},
                                                 {"completedAt", 1}},
                                     true);
        });
        Source s = source();
        QString err;
        EXPECT_FALSE(svc.convertOfficePreview(&s, &err));
        stop = true;
        worker.join();
        ::close(events);
        EXPECT_EQ(QDir(sentinel).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  QStringList());
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(sentinel).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // Swapped once the job was under way, the job is assembled whole where the server made it.
        if (!c.swapOnOpening.isEmpty()) {
            EXPECT_EQ(err, QStringLiteral("conversion_failed"));
            EXPECT_TRUE(kivsspool::isRegularFileWithoutLink(moved + "/manifest.json"));
            EXPECT_EQ(kivstest::readBytes(moved + "/report.docx"), bytes);
        }
    }
}

} // namespace
