// Fixtures shared by the test programs.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <mutex>
#include <ostream>

#include <sys/stat.h>
#include <sys/types.h>

// Failed expectations print a QString as quoted text.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace kivstest {

// The source tree (for sql/j5kivs.sql, deploy/ and the like) and the built server program.
QString sourceDir();
QString programPath();
// The TLS control stand-in program (identity controller and trust apply step of the tests).
QString tlsControlStandin();

// A fresh temporary directory that is removed with the object.
class TempDir {
public:
    TempDir();
    QString path() const { return m_dir.path(); }
    QString file(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

// A default configuration whose data root, database and storage control state live in `dir`.
KivsConfig configIn(const TempDir &dir);

// The one wait of the tests: asks `condition` every `pollMs` until it holds or `deadlineMs` have
// passed, and once more at the deadline; whether it held. Tests wait for the state they need
// (a row, a log line, a port), never for a fixed time.
bool waitUntil(const std::function<bool()> &condition, int deadlineMs, int pollMs = 20);
// Whether another thread could take `mutex` before `done` turned true (within `deadlineMs`): a
// worker that backs off must let others have the mutex meanwhile.
bool mutexFreeBefore(std::mutex &mutex, const std::atomic<bool> &done, int deadlineMs);

// The JSON object of a text; an empty object for anything else.
QJsonObject obj(const char *json);
// A file's text (UTF-8); empty when it cannot be read.
QString readText(const QString &path);
// A file's bytes; empty when it cannot be read.
QByteArray readBytes(const QString &path);
// Writes `bytes` to `path`, creating its folders; a failure is a test failure (and false).
bool writeBytes(const QString &path, const QByteArray &bytes);
// The SHA-256 of `bytes` in lower-case hex.
QString sha256Hex(const QByteArray &bytes);
// The "fileList" member of a send of one file `name` holding `content`.
QJsonObject oneFileList(const QString &name, const QByteArray &content);
// `size` bytes of a pattern that differs from kibibyte to kibibyte; another `seed` gives other bytes.
QByteArray patternedBytes(qint64 size, int seed = 0);
// The process umask for the life of the object.
class Umask {
public:
    explicit Umask(mode_t mask) : m_previous(::umask(mask)) {}
    ~Umask() { ::umask(m_previous); }
    Umask(const Umask &) = delete;
    Umask &operator=(const Umask &) = delete;

private:
    mode_t m_previous;
};
// The regular files below `root` (hidden ones too, in every subfolder), relative to it and sorted.
QStringList filesBelow(const QString &root);
// The files below `root` that `before` (an earlier filesBelow of it) did not hold: what a step
// added, whatever a background pass removed meanwhile. Sorted.
QStringList filesAddedBelow(const QString &root, const QStringList &before);
// The permission bits of `path` itself (a link is not followed); 07777 when it cannot be read.
mode_t modeOf(const QString &path);

// An administrator of a tenant (role "admin", actor type "tenant").
AuthUser tenantAdmin(qint64 userId = 1, qint64 tenantId = 1, const char *corpId = "corp-a",
                     const char *username = "boss");

} // namespace kivstest
