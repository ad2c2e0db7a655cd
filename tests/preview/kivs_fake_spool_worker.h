// A stand-in for the isolated office preview worker on a test thread: it claims every job that
// reaches "pending" and answers it as a test needs, so the server's side of the spool can be
// driven through every shape of result without LibreOffice.
#pragma once
#include "preview/kivs_preview_spool.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace kivstest {

// Answers every job that reaches "pending": `answer` gets the job directory and its manifest,
// writes what it likes and returns the result object; the job then moves to "done", or `deliver`
// moves it there (from `running` to `done`) in whatever shape a case needs.
class FakeSpoolWorker {
public:
    using Answer = std::function<QJsonObject(const QString &jobDir, const QJsonObject &manifest)>;
    using Deliver = std::function<void(const QString &running, const QString &done)>;
    FakeSpoolWorker(const QString &root, Answer answer, Deliver deliver = {})
        : m_root(root), m_answer(std::move(answer)), m_deliver(std::move(deliver))
    {
        m_thread = std::thread([this] { loop(); });
    }
    ~FakeSpoolWorker()
    {
        m_stop = true;
        m_thread.join();
    }
    QJsonObject lastManifest() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastManifest;
    }

private:
    void loop()
    {
        while (!m_stop) {
            const QStringList pending =
                QDir(kivsspool::stateDir(m_root, kivsspool::kPending)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            for (const QString &id : pending) {
                const QString running = kivsspool::jobDir(m_root, kivsspool::kRunning, id);
                if (!kivsspool::renameNoReplace(kivsspool::jobDir(m_root, kivsspool::kPending, id), running))
                    continue;
                bool opened = false;
                bool isObject = false;
                const QJsonObject manifest = kivsspool::readJsonObject(running + "/manifest.json", &opened, &isObject);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_lastManifest = manifest;
                }
                kivsspool::writeJsonFile(running + "/result.json", m_answer(running, manifest), true);
                const QString done = kivsspool::jobDir(m_root, kivsspool::kDone, id);
                if (m_deliver)
                    m_deliver(running, done);
                else
                    kivsspool::renameNoReplace(running, done);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    QString m_root;
    Answer m_answer;
    Deliver m_deliver;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    QJsonObject m_lastManifest;
    std::thread m_thread;
};

// A success result for `pdf` written as output.pdf; `edit` may spoil it.
inline FakeSpoolWorker::Answer succeedWith(const QByteArray &pdf, const std::function<void(QJsonObject &)> &edit = {})
{
    return [pdf, edit](const QString &jobDir, const QJsonObject &manifest) {
        kivstest::writeBytes(jobDir + "/output.pdf", pdf);
        // The real worker leaves its output group-readable for the server's account.
        QFile::setPermissions(jobDir + "/output.pdf", QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                          | QFileDevice::ReadGroup);
        QJsonObject r{{"version", 1},
                      {"jobId", manifest.value("jobId")},
                      {"status", "succeeded"},
                      {"inputSha256", manifest.value("inputSha256")},
                      {"outputFile", "output.pdf"},
                      {"outputSize", double(pdf.size())},
                      {"outputSha256", kivstest::sha256Hex(pdf)},
                      {"completedAt", 1}};
        if (edit)
            edit(r);
        return r;
    };
}

inline FakeSpoolWorker::Answer failWith(const QString &code)
{
    return [code](const QString &, const QJsonObject &manifest) {
        return QJsonObject{{"version", 1},          {"jobId", manifest.value("jobId")}, {"status", "failed"},
                           {"code", code},          {"inputSha256", manifest.value("inputSha256")},
                           {"completedAt", 1}};
    };
}

} // namespace kivstest
