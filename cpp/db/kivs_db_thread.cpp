#include "db/kivs_db_thread.h"

#include "db/kivs_db_sqlite.h"

#include <QDebug>
#include <QFile>
#include <QSqlQuery>
#include <QThreadStorage>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// One file's identity, so a database removed or replaced under an open connection is noticed.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool exists = false;
    bool operator==(const FileId &o) const { return exists == o.exists && dev == o.dev && ino == o.ino; }
};

FileId fileId(const QString &path)
{
    struct stat st;
    FileId id;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.exists = true;
    }
    return id;
}

struct ThreadConnection {
    QString key;
    FileId file;
    std::unique_ptr<KivsDb> db;
};

// A thread that works on several databases (tests, tools) keeps the most recently used few.
constexpr std::size_t kMaxConnectionsPerThread = 8;

using ConnectionList = std::vector<ThreadConnection>; // most recently used first

// Qt's per-thread storage, not a C++ thread_local: Qt frees a thread's list while the thread is
// finishing, before QThread::wait() returns (and the main thread's when the application object
// goes). A C++ thread_local would be freed only after that, when the process may already be
// exiting and tearing down the SQL driver under the closing connection.
QThreadStorage<ConnectionList> s_connections;

ConnectionList &threadConnections()
{
    return s_connections.localData();
}

QString keyOf(const KivsConfig &config)
{
    return config.configPath + QLatin1Char('\n') + config.dbPath;
}

// The entry of `key`, moved to the front; null when this thread has none.
ThreadConnection *findEntry(const QString &key)
{
    auto &list = threadConnections();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].key != key)
            continue;
        if (i != 0)
            std::rotate(list.begin(), list.begin() + std::ptrdiff_t(i), list.begin() + std::ptrdiff_t(i) + 1);
        return &list.front();
    }
    return nullptr;
}

void rollBackLeftOpen(const KivsConfig &config, const char *when)
{
    ThreadConnection *entry = findEntry(keyOf(config));
    if (!entry || !entry->db->db().isOpen())
        return;
    QSqlDatabase handle = entry->db->db();
    if (!kivsSqliteInTransaction(handle))
        return;
    qWarning("thread connection: rolling back a transaction left open %s db=%s", when, qUtf8Printable(config.dbPath));
    QSqlQuery(handle).exec(QStringLiteral("ROLLBACK"));
}

} // namespace

KivsDb *kivsThreadDb(const KivsConfig &config, QString *err)
{
    const QString key = keyOf(config);
    if (ThreadConnection *entry = findEntry(key)) {
        if (entry->db->db().isOpen())
            return entry->db.get();
        threadConnections().erase(threadConnections().begin());
    }
    auto db = std::make_unique<KivsDb>(config);
    if (!db->open(err))
        return nullptr;
    ConnectionList &list = threadConnections();
    list.insert(list.begin(), ThreadConnection{key, fileId(config.dbPath), std::move(db)});
    return list.front().db.get();
}

namespace {

thread_local quint64 t_unitCounter = 0;
thread_local int t_unitDepth = 0;

} // namespace

quint64 kivsThreadDbUnitEpoch()
{
    return t_unitDepth > 0 ? t_unitCounter : 0;
}

KivsThreadDbUnit::KivsThreadDbUnit(const KivsConfig &config)
    : m_config(config)
{
    ++t_unitDepth;
    ++t_unitCounter;
    auto &list = threadConnections();
    if (ThreadConnection *entry = findEntry(keyOf(config))) {
        if (!entry->db->db().isOpen() || !(entry->file == fileId(config.dbPath)))
            list.erase(list.begin());
    }
    // Only at a unit's start may other connections be closed: no caller holds them then.
    while (list.size() > kMaxConnectionsPerThread)
        list.pop_back();
    rollBackLeftOpen(config, "before a unit");
}

KivsThreadDbUnit::~KivsThreadDbUnit()
{
    rollBackLeftOpen(m_config, "by a unit");
    --t_unitDepth;
    ++t_unitCounter;
}

KivsDb *KivsThreadDbUnit::db(QString *err)
{
    return kivsThreadDb(m_config, err);
}

KivsDb *kivsThreadSideDb(const KivsConfig &config, QString *err)
{
    const QString key = keyOf(config) + QStringLiteral("\nside");
    if (ThreadConnection *entry = findEntry(key)) {
        // Used rarely and never inside a unit's own work, so its file is checked on every use.
        if (!entry->db->db().isOpen() || !(entry->file == fileId(config.dbPath))) {
            threadConnections().erase(threadConnections().begin());
        } else {
            QSqlDatabase handle = entry->db->db();
            if (kivsSqliteInTransaction(handle))
                QSqlQuery(handle).exec(QStringLiteral("ROLLBACK"));
            return entry->db.get();
        }
    }
    auto db = std::make_unique<KivsDb>(config);
    if (!db->open(err))
        return nullptr;
    ConnectionList &list = threadConnections();
    list.insert(list.begin(), ThreadConnection{key, fileId(config.dbPath), std::move(db)});
    return list.front().db.get();
}

void kivsThreadDbCloseAll()
{
    threadConnections().clear();
}
