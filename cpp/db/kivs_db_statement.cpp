#include "db/kivs_db_statement.h"

#include "db/kivs_db_sqlite.h"

#include <QByteArray>
#include <QHash>
#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

namespace {

// The driver object of a connection carries the address of its cache as a dynamic property.
constexpr const char *kCacheProperty = "kivsStatementCache";

} // namespace

struct KivsStatementCache::Entry {
    std::unique_ptr<QSqlQuery> query;
    bool prepared = false;
    bool inUse = false;
    quint64 lastUse = 0;
};

struct KivsStatementCache::Impl {
    QHash<QByteArray, Entry *> bySql;
    QHash<QByteArray, RawEntry *> rawBySql;
    quint64 clock = 0;

    static void disposeRaw(RawEntry *e)
    {
        sqlite3_finalize(e->stmt);
        delete e;
    }
    ~Impl()
    {
        qDeleteAll(bySql);
        for (RawEntry *e : std::as_const(rawBySql))
            disposeRaw(e);
    }

    // The kept statement of this text, marked as just used; null when none is kept.
    template<class E>
    E *touch(const QHash<QByteArray, E *> &kept, const char *sql)
    {
        const auto it = kept.constFind(QByteArray::fromRawData(sql, qstrlen(sql)));
        if (it == kept.constEnd())
            return nullptr;
        (*it)->lastUse = ++clock;
        return *it;
    }

    // Lets go of the statement used least recently that nobody uses now; false when all are in use.
    template<class E, class Dispose>
    static bool evictOne(QHash<QByteArray, E *> &kept, Dispose dispose)
    {
        auto oldest = kept.end();
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (!(*it)->inUse && (oldest == kept.end() || (*it)->lastUse < (*oldest)->lastUse))
                oldest = it;
        }
        if (oldest == kept.end())
            return false;
        dispose(*oldest);
        kept.erase(oldest);
        return true;
    }
};

KivsStatementCache::KivsStatementCache(QSqlDatabase db)
    : m_db(db)
    , m_handle(kivsSqliteHandle(db))
    , d(std::make_unique<Impl>())
{
    if (QSqlDriver *driver = m_db.driver())
        driver->setProperty(kCacheProperty, QVariant::fromValue(quintptr(this)));
}

KivsStatementCache::~KivsStatementCache()
{
    if (QSqlDriver *driver = m_db.driver())
        driver->setProperty(kCacheProperty, QVariant());
    // The statements are finalised here, while the connection is still open.
    d.reset();
}

KivsStatementCache *KivsStatementCache::of(QSqlDatabase db)
{
    QSqlDriver *driver = db.driver();
    if (!driver)
        return nullptr;
    const QVariant v = driver->property(kCacheProperty);
    return v.isValid() ? reinterpret_cast<KivsStatementCache *>(v.value<quintptr>()) : nullptr;
}

int KivsStatementCache::size() const
{
    return int(d->bySql.size());
}

KivsStatementCache::Entry *KivsStatementCache::find(const char *sql)
{
    if (Entry *kept = d->touch(d->bySql, sql))
        return kept;
    if (d->bySql.size() >= kMaxStatements && !Impl::evictOne(d->bySql, [](Entry *e) { delete e; }))
        return nullptr;
    auto entry = std::make_unique<Entry>();
    entry->query = std::make_unique<QSqlQuery>(m_db);
    entry->query->setForwardOnly(true);
    entry->prepared = entry->query->prepare(QString::fromUtf8(sql));
    // A text that does not compile now (a table missing from this database) is not kept: it is
    // compiled afresh, and fails afresh, each time.
    if (!entry->prepared)
        return nullptr;
    entry->lastUse = ++d->clock;
    Entry *raw = entry.release();
    d->bySql.insert(QByteArray(sql), raw);
    return raw;
}

KivsStatementCache::RawEntry *KivsStatementCache::findRaw(const char *sql, QString *err)
{
    if (RawEntry *kept = d->touch(d->rawBySql, sql))
        return kept;
    if (!m_handle || (d->rawBySql.size() >= kMaxRawStatements && !Impl::evictOne(d->rawBySql, Impl::disposeRaw)))
        return nullptr;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(m_handle, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        if (err)
            *err = QString::fromUtf8(sqlite3_errmsg(m_handle));
        sqlite3_finalize(stmt);
        return nullptr;
    }
    auto *entry = new RawEntry{stmt, false, ++d->clock};
    d->rawBySql.insert(QByteArray(sql), entry);
    return entry;
}

KivsStatement::KivsStatement(QSqlDatabase db, const char *sql)
{
    if (KivsStatementCache *cache = KivsStatementCache::of(db)) {
        KivsStatementCache::Entry *entry = cache->find(sql);
        if (entry && !entry->inUse) {
            entry->inUse = true;
            m_inUse = &entry->inUse;
            m_query = entry->query.get();
            m_prepared = true;
            return;
        }
    }
    m_own = std::make_unique<QSqlQuery>(db);
    m_own->setForwardOnly(true);
    m_prepared = m_own->prepare(QString::fromUtf8(sql));
    m_query = m_own.get();
}

KivsStatement::~KivsStatement()
{
    if (m_inUse) {
        m_query->finish();
        *m_inUse = false;
    }
}
