// One walk of the data and archive volumes shared by the inventory reconciliations of every tenant
// in a maintenance pass. Not for callers outside the content folder, which only hold it.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <functional>

// A file or symbolic link met below a managed root, with the locator the reconciliation records.
struct KivsInventoryWalkEntry {
    QString key;     // absolute path as the walk reached it
    QString locator; // managed relative path under the root
    bool link = false;
    qint64 size = 0;
    qint64 mtime = 0;
};

class KivsInventoryWalk {
public:
    struct Root {
        bool walked = false;
        QHash<qint64, QList<KivsInventoryWalkEntry>> byTenant;
    };
    // Fills both roots; run the first time entries are asked for, so a pass in which no tenant
    // reconciles its inventory (its plan is still being built or executed) walks nothing.
    using Take = std::function<void(Root *data, Root *archive)>;

    explicit KivsInventoryWalk(Take take)
        : m_take(std::move(take))
    {
    }

    // The entries of a root ("data" or "archive") whose locator holds the tenant's segment as one
    // of its components, in walk order; null when the root was not walked (not configured or not
    // a directory).
    const QList<KivsInventoryWalkEntry> *entries(const QString &role, qint64 tenantId) const;

private:
    Take m_take;
    mutable bool m_taken = false;
    mutable Root m_data;
    mutable Root m_archive;
};
