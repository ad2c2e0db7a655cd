#include "db/kivs_db_statement.h"

#include <QByteArray>
#include <QHash>
#include <QSqlDriver>
#include <QVariant>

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
    quint64 clock = 0;
    ~Impl() { qDeleteAll(bySql); }

    // Lets go of the statement used least recently that nobody uses now; false when all are in use.
    bool evictOne()
    {
        auto oldest = bySql.end();
        for (auto it = bySql.begin(); it != bySql.end(); ++it) {
            if (!(*it)->inUse && (oldest == bySql.end() || (*it)->lastUse < (*oldest)->lastUse))
                oldest = it;
        }
        if (oldest == bySql.end())
            return false;
        delete *oldest;
        bySql.erase(oldest);
        return true;
    }
};

KivsStatementCache::KivsStatementCache(QSqlDatabase db)
    : m_db(db)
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
    const QByteArray key = QByteArray::fromRawData(sql, qstrlen(sql));
    const auto it = d->bySql.constFind(key);
    if (it != d->bySql.constEnd()) {
        (*it)->lastUse = ++d->clock;
        return *it;
    }
    if (d->bySql.size() >= kMaxStatements && !d->evictOne())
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
