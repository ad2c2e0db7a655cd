// One walk of the data and archive volumes shared by the inventory reconciliations of every tenant
// in a maintenance pass. Not for callers outside the content folder, which only hold it.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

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
    // The entries of a root ("data" or "archive") whose locator holds the tenant's segment as one
    // of its components, in walk order; null when the root was not walked (not configured or not
    // a directory).
    const QList<KivsInventoryWalkEntry> *entries(const QString &role, qint64 tenantId) const;

    struct Root {
        bool walked = false;
        QHash<qint64, QList<KivsInventoryWalkEntry>> byTenant;
    };
    Root data;
    Root archive;
};
