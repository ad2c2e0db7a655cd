// Expansion permits: how many background steps may grow data on one volume at the same time.
#include "base/kivs_error.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_storage_capacity_internal.h"

#include <QMutex>

using namespace kivs_storage;

namespace {

// Guards the counts below. A key is present only while at least one permit holds it, so an absent
// key means zero holders.
QMutex gExpansionMutex;
QHash<QString, int> gExpansionCounts;

} // namespace

KivsStorageExpansionPermit::~KivsStorageExpansionPermit()
{
    release();
}

KivsStorageExpansionPermit::KivsStorageExpansionPermit(KivsStorageExpansionPermit &&other) noexcept
    : m_runtimeKeys(std::move(other.m_runtimeKeys))
    , m_held(other.m_held)
{
    // The source must stop being held, otherwise both destructors would give back the same slot.
    other.m_runtimeKeys.clear();
    other.m_held = false;
}

KivsStorageExpansionPermit &KivsStorageExpansionPermit::operator=(KivsStorageExpansionPermit &&other) noexcept
{
    if (this == &other)
        return *this;
    // The slots this permit already holds are given back before its keys are overwritten; without
    // that their counts would never drop.
    release();
    m_runtimeKeys = std::move(other.m_runtimeKeys);
    m_held = other.m_held;
    other.m_runtimeKeys.clear();
    other.m_held = false;
    return *this;
}

void KivsStorageExpansionPermit::release()
{
    // This check makes release repeatable: an explicit call followed by the destructor lowers each
    // count once.
    if (!m_held)
        return;
    QMutexLocker lock(&gExpansionMutex);
    for (const QString &key : std::as_const(m_runtimeKeys)) {
        const auto it = gExpansionCounts.find(key);
        if (it == gExpansionCounts.end())
            continue;
        if (it.value() < 2)
            gExpansionCounts.erase(it);
        else
            --it.value();
    }
    m_runtimeKeys.clear();
    m_held = false;
}

bool KivsStorageCapacity::tryAcquireExpansionPermit(const QStringList &roles, KivsStorageExpansionPermit *permit,
                                                    QString *err) const
{
    if (!permit || roles.isEmpty()) {
        kivsSetErr(err, QStringLiteral("storage_expansion_bad_request"));
        return false;
    }
    // The old hold goes first, so it cannot count against the new request. A refusal below
    // therefore leaves the permit empty, not with its earlier hold.
    permit->release();

    QStringList keys;
    QList<int> limits;
    for (const QString &role : roles) {
        if (role.isEmpty())
            continue;
        // Volumes are inspected before the expansion mutex is taken, so the lock covers only the
        // counting.
        const KivsStorageVolumeSnapshot s = m_volumes.inspectVolume(role);
        int limit = 0;
        QString refusal;
        if (s.volumeKey.isEmpty() || s.state == QLatin1String("unavailable"))
            refusal = QStringLiteral("storage_volume_unavailable");
        else if (s.state == QLatin1String("normal"))
            limit = 2;
        else if (s.state == QLatin1String("pressure"))
            limit = 1;
        else if (s.state == QLatin1String("write_blocked"))
            refusal = QStringLiteral("source_storage_space_insufficient");
        else if (s.state == QLatin1String("recovery_only"))
            refusal = QStringLiteral("storage_metadata_unavailable");
        else
            refusal = QStringLiteral("storage_volume_unavailable");
        if (!refusal.isEmpty()) {
            kivsSetErr(err, refusal);
            return false;
        }
        const QString key = volumeRuntimeKey(m_volumes.configKey(), s.volumeKey);
        // Roles that live on the same volume take one slot together, under the strictest limit
        // seen. With data and archive on one volume, a single permit raises its count by 1, not 2.
        const int at = keys.indexOf(key);
        if (at < 0) {
            keys.append(key);
            limits.append(limit);
        } else {
            limits[at] = std::min(limits[at], limit);
        }
    }
    if (keys.isEmpty()) {
        kivsSetErr(err, QStringLiteral("storage_expansion_bad_request"));
        return false;
    }

    // All keys are checked before any is raised, under one lock, so a refusal leaves no partial
    // hold and two threads cannot both take the last slot. On a normal volume counts 0 and 1 pass
    // and a third holder gets the busy error; under pressure the second one does.
    QMutexLocker lock(&gExpansionMutex);
    for (int i = 0; i < keys.size(); ++i) {
        if (gExpansionCounts.value(keys.at(i), 0) >= limits.at(i)) {
            kivsSetErr(err, QStringLiteral("storage_expansion_busy"));
            return false;
        }
    }
    for (const QString &key : std::as_const(keys))
        gExpansionCounts[key] += 1;
    permit->m_runtimeKeys = keys;
    permit->m_held = true;
    return true;
}
