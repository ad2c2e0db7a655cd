// Volume inspection, volume states, the storage control state file, the metadata gate and the
// needs of a plan per volume.
#include "storage/kivs_storage_volumes.h"

#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_storage_capacity_internal.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QSqlQuery>

#include <sys/statvfs.h>

#include <atomic>

using namespace kivs_storage;

namespace {

// First space-separated word of a native error code as a 32-bit number.
std::optional<int> nativeCodeNumber(const QSqlError &error)
{
    const QString native = error.nativeErrorCode().trimmed();
    const QString word = native.section(QLatin1Char(' '), 0, 0);
    bool ok = false;
    const int value = word.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}


constexpr qint64 kGiB = 1073741824LL;
constexpr qint64 kMiB = 1048576LL;
constexpr qint64 kWalBacklogBytes = 268435456LL;
constexpr qint64 kRecoveryDwellSeconds = 60;
// A validated chunk inspects its volume; one measurement serves every check within this window.
constexpr qint64 kInspectionReuseMs = 1000;

// Where both are held, gControlFileMutex is taken before gStateMutex, as persistControlState does.
// Code that holds gStateMutex must not read or write the control file, or two threads could block
// each other.
QMutex gControlFileMutex;
QMutex gStateMutex;
QHash<QString, RuntimeVolumeState> gRuntimeStates;
// Keyed by configuration alone, while gRuntimeStates is keyed by configuration and volume. One bad
// entry here therefore reaches every volume of that configuration at its next measurement.
QHash<QString, QString> gMetadataHealthErrors;

// Kept inspections. A leaf lock: never held while another storage lock is taken.
struct KeptInspection {
    KivsStorageVolumeSnapshot snapshot;
    qint64 takenAtMs = 0;
    // Value of gInspectionGeneration from before the measurement began. A kept inspection is
    // reused only while the two are still equal.
    quint64 generation = 0;
};
QMutex gInspectionMutex;
QHash<QString, KeptInspection> gInspections;
std::atomic<quint64> gInspectionGeneration{1};

qint64 monotonicMs()
{
    // A monotonic clock keeps the reuse window correct when the system time is set forward or
    // back. Only differences between two readings mean anything.
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

QString cleaned(const QString &path)
{
    return path.isEmpty() ? QString() : QDir::cleanPath(path);
}

QString volumeKeyOf(const QStorageInfo &info)
{
    // The mount root is part of the key because a device name need not be unique: two tmpfs mounts
    // give "tmpfs|/run" and "tmpfs|/tmp". measureVolume builds the same form by hand, and the two
    // must stay identical for its comparison of roles to work.
    return normalizedDeviceId(info) + QLatin1Char('|') + QDir::cleanPath(info.rootPath());
}

// Volume key of the file system holding `path` (via its existing ancestor); empty when nothing
// of the path exists.
QString volumeKeyOfPath(const QString &path, QString *ancestorOut = nullptr)
{
    const QString ancestor = existingAncestor(path);
    if (ancestorOut)
        *ancestorOut = ancestor;
    // Without this test QStorageInfo would be asked about an empty path, and a missing root could
    // pass for a volume.
    if (ancestor.isEmpty())
        return QString();
    return volumeKeyOf(QStorageInfo(ancestor));
}

bool isDataRole(const QString &role)
{
    return role == QLatin1String("data") || role == QLatin1String("archive");
}

struct ControlRead {
    bool exists = false;
    // The defaults describe a file that does not exist, which is the normal first start and not a
    // failure. Only a file that is present but cannot be opened or parsed sets valid to false, and
    // that latches the volume.
    bool valid = true;
    QJsonObject entry;
};

ControlRead readControlEntry(const QString &path, const QString &volumeKey)
{
    ControlRead out;
    QMutexLocker lock(&gControlFileMutex);
    QFile f(path);
    if (!f.exists())
        return out;
    out.exists = true;
    if (!f.open(QIODevice::ReadOnly)) {
        out.valid = false;
        return out;
    }
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject()) {
        out.valid = false;
        return out;
    }
    // A missing or wrongly typed step in this chain yields an empty object, so a volume without an
    // entry is treated like one seen for the first time.
    out.entry = doc.object().value(QStringLiteral("volumes")).toObject().value(volumeKey).toObject();
    return out;
}

// The state rules of one inspection; runs under gStateMutex.
void advanceState(RuntimeVolumeState &r, const ControlRead *control, const QString *health,
                  KivsStorageVolumeSnapshot &s, bool reservesRequired, qint64 now)
{
    // The stored state is applied once per volume and process. If another thread loaded it between
    // the file read and this call, the control data passed in is ignored and the newer runtime
    // state stands.
    if (!r.loaded && control) {
        r.loaded = true;
        r.controlStateValid = control->valid;
        // With an unreadable file the last state is unknown, so the volume starts latched.
        // controlStateValid stays false until persistControlState or reportIoFailure sets it, and
        // the latch cannot clear before that.
        if (control->exists && !control->valid) {
            r.recoveryLatched = true;
            r.recoveryPermitted = false;
            r.state = QStringLiteral("recovery_only");
            r.stateSince = now;
        } else if (!control->entry.isEmpty()) {
            const QJsonValue st = control->entry.value(QStringLiteral("state"));
            // An entry without a usable state text is restored as "unavailable", which is latched
            // just below, so a damaged entry never counts as normal.
            r.state = st.isString() ? st.toString() : QStringLiteral("unavailable");
            r.persistedState = r.state;
            r.stateSince = control->entry.value(QStringLiteral("stateSince")).toInteger(0);
            // Restoring this time lets the dwell go on across a restart: a volume above its line
            // since second 1000 needs no fresh minute if the process returns at second 1100,
            // provided the probe permits recovery and the other conditions still hold.
            r.aboveRecoverySince = control->entry.value(QStringLiteral("aboveRecoverySince")).toInteger(0);
            // A stored "write_blocked" or "unavailable" comes back as a latch, and the rules
            // further down then turn it into "recovery_only". It has to pass the probe and the
            // dwell before writes are normal again.
            r.recoveryLatched = r.state == QLatin1String("recovery_only") || r.state == QLatin1String("write_blocked")
                || r.state == QLatin1String("unavailable");
            r.recoveryPermitted = !r.recoveryLatched;
        }
    }
    if (r.stateSince <= 0)
        r.stateSince = now;

    auto enter = [&](const QString &target) {
        // stateSince moves only on a real change, so repeated inspections in one state keep the
        // time at which it began.
        if (r.state != target) {
            r.state = target;
            r.stateSince = now;
        }
    };

    // No entry means no probe has run for this configuration yet; permission then stays as it was.
    // An empty text grants permission but does not lift the latch, which is decided below.
    if (health) {
        const QString &e = *health;
        const bool blocking = isBlockingState(r.state);
        if (e.isEmpty()) {
            r.recoveryPermitted = true;
        } else if (r.recoveryLatched) {
            r.recoveryPermitted = false;
            enter(QStringLiteral("recovery_only"));
        } else if (blocking || e != QLatin1String("storage_metadata_checkpoint_busy")) {
            // A busy checkpoint alone is ordinary contention and is tolerated while the volume is
            // neither latched nor blocking. Any other error, or a busy one on a blocking volume,
            // latches it. The latch then outlives the error and ends only through the dwell below.
            r.recoveryPermitted = false;
            r.recoveryLatched = true;
            enter(QStringLiteral("recovery_only"));
        } else {
            r.recoveryPermitted = true;
        }
    }

    QString target;
    if (r.recoveryLatched) {
        target = QStringLiteral("recovery_only");
        // Space exactly on the recovery line is not enough. With reserves switched on, both kinds
        // must also be back at their targets, so the volume does not resume writes while its
        // emergency space is still missing.
        bool clear = s.bytesAvailable > s.recoveryLineBytes && r.controlStateValid;
        if (clear && reservesRequired)
            clear = s.reserveAllocatedBytes >= s.reserveTargetBytes && s.reserveAllocatedInodes >= s.reserveTargetInodes;
        if (!clear) {
            // One inspection below the conditions restarts the minute from zero; time above the
            // line does not add up across dips.
            r.aboveRecoverySince = 0;
        } else if (r.aboveRecoverySince <= 0) {
            r.aboveRecoverySince = now;
        }
        // With aboveRecoverySince at 1000, an inspection at 1059 keeps "recovery_only" and one at
        // 1060 releases it. Nothing fires when the minute is over, so the change waits for the
        // next measurement.
        if (clear && r.recoveryPermitted && r.aboveRecoverySince > 0 && now - r.aboveRecoverySince >= kRecoveryDwellSeconds) {
            r.recoveryLatched = false;
            r.aboveRecoverySince = 0;
            target = QStringLiteral("normal");
        }
    } else if (s.bytesAvailable <= s.stopLineBytes || (s.inodesAvailable >= 0 && s.inodesAvailable <= s.reserveTargetInodes)) {
        // This state is measured and not latched: with a stop line of 10 GiB and a recovery line
        // of 12 GiB, 10 GiB free blocks writes, 11 GiB gives "pressure" and 13 GiB "normal". A
        // negative inode count means unknown and never blocks.
        target = QStringLiteral("write_blocked");
    } else if (s.bytesAvailable > s.recoveryLineBytes) {
        target = QStringLiteral("normal");
    } else {
        target = QStringLiteral("pressure");
    }
    enter(target);

    s.state = r.state;
    s.stateSince = r.stateSince;
    s.aboveRecoverySince = r.aboveRecoverySince;
    // The error makes mergeNeeds and metadataWriteGate refuse the volume until the control file
    // has been written again.
    if (!r.controlStateValid)
        s.error = QStringLiteral("storage_metadata_unavailable");
}

} // namespace

namespace kivs_storage {

QMutex &controlFileMutex() { return gControlFileMutex; }
QMutex &stateMutex() { return gStateMutex; }
// Hands out the hash itself, without locking. Callers hold stateMutex() for as long as they use it
// or an iterator into it.
QHash<QString, RuntimeVolumeState> &runtimeStates() { return gRuntimeStates; }
QHash<QString, QString> &metadataHealthErrors() { return gMetadataHealthErrors; }

void invalidateInspections()
{
    // Only raises a counter, so it may be called with or without other storage locks held. Kept
    // inspections remain in the hash but no longer match, and a measurement already under way is
    // stored with the old number.
    gInspectionGeneration.fetch_add(1);
}

QString existingAncestor(const QString &path)
{
    if (path.isEmpty())
        return QString();
    QString current = QFileInfo(path).absoluteFilePath();
    QFileInfo fi(current);
    // A file is replaced by its folder, so the result is always a directory when the path names a
    // regular file.
    if (fi.exists() && fi.isFile())
        current = fi.absolutePath();
    // If only /srv exists, /srv/a/b climbs to /srv. A folder that has not been created yet is thus
    // measured on the volume that would receive it. The root directory is its own parent, which
    // ends the loop when nothing exists.
    while (!QFileInfo::exists(current)) {
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current)
            return QString();
        current = parent;
    }
    return QFileInfo(current).absoluteFilePath();
}

QString normalizedDeviceId(const QStorageInfo &info)
{
    const QString device = QString::fromUtf8(info.device()).trimmed();
    const QString canonical = device.isEmpty() ? QString() : QFileInfo(device).canonicalFilePath();
    if (!canonical.isEmpty()) {
        // The entries here are links to block devices, which Qt lists only with QDir::System.
        // Matching their targets gives an id that survives a change of device name between boots.
        // Without a match the resolved device path is used, then the raw device text, then the
        // mount root.
        QDirIterator it(QStringLiteral("/dev/disk/by-uuid"), QDir::Files | QDir::System | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            it.next();
            if (it.fileInfo().canonicalFilePath() == canonical)
                return QStringLiteral("uuid:") + it.fileName();
        }
        return canonical;
    }
    if (!device.isEmpty())
        return device;
    return QDir::cleanPath(info.rootPath());
}

QString volumeRuntimeKey(const QString &configKey, const QString &volumeKey)
{
    return configKey + QLatin1Char('|') + volumeKey;
}

QString reserveDirectory(const KivsStorageVolumeSnapshot &snapshot)
{
    // The control root is the same for every role on a volume, because measureVolume picks it per
    // volume. Using the root of each role instead would give one volume several reserves.
    const QString root = snapshot.controlRootPath.isEmpty() ? snapshot.rootPath : snapshot.controlRootPath;
    return QDir(root).filePath(QStringLiteral(".kiv-control"));
}

QString reserveFilePath(const KivsStorageVolumeSnapshot &snapshot)
{
    return QDir(reserveDirectory(snapshot)).filePath(QStringLiteral("recovery-reserve.bin"));
}

QString inodeReserveDirectory(const KivsStorageVolumeSnapshot &snapshot)
{
    return QDir(reserveDirectory(snapshot)).filePath(QStringLiteral("inode-reserve"));
}

int countInodeReserveFiles(const QString &dir)
{
    int n = 0;
    QDirIterator it(dir, {QStringLiteral("inode-*")}, QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

} // namespace kivs_storage

QJsonObject KivsStorageVolumeSnapshot::toJson() const
{
    QJsonObject o;
    // persistControlState stores this same object, and advanceState reads "state", "stateSince"
    // and "aboveRecoverySince" back from it. Renaming one of these keys would lose the stored
    // value after a restart.
    o.insert(QStringLiteral("volumeKey"), volumeKey);
    o.insert(QStringLiteral("volumeRole"), volumeRole);
    o.insert(QStringLiteral("volumeRoles"), QJsonArray::fromStringList(volumeRoles));
    o.insert(QStringLiteral("rootPath"), rootPath);
    o.insert(QStringLiteral("rootPaths"), QJsonArray::fromStringList(rootPaths));
    o.insert(QStringLiteral("controlRootPath"), controlRootPath);
    o.insert(QStringLiteral("deviceId"), deviceId);
    o.insert(QStringLiteral("fileSystemType"), fileSystemType);
    o.insert(QStringLiteral("state"), state);
    o.insert(QStringLiteral("bytesTotal"), double(bytesTotal));
    o.insert(QStringLiteral("bytesAvailable"), double(bytesAvailable));
    // Space above the stop line: 12 GiB free with a 10 GiB stop line reports 2 GiB, and anything
    // at or below the line reports 0.
    const qint64 effective = bytesAvailable - stopLineBytes;
    o.insert(QStringLiteral("effectiveAvailableBytes"), double(effective > 0 ? effective : 0));
    o.insert(QStringLiteral("stopLineBytes"), double(stopLineBytes));
    o.insert(QStringLiteral("recoveryLineBytes"), double(recoveryLineBytes));
    o.insert(QStringLiteral("reserveTargetBytes"), double(reserveTargetBytes));
    o.insert(QStringLiteral("reserveAllocatedBytes"), double(reserveAllocatedBytes));
    o.insert(QStringLiteral("reserveTargetInodes"), reserveTargetInodes);
    o.insert(QStringLiteral("reserveAllocatedInodes"), reserveAllocatedInodes);
    o.insert(QStringLiteral("stateSince"), double(stateSince));
    // An unknown inode count is left out, so a reader does not take -1 for a measurement. A
    // missing "aboveRecoverySince" likewise reads back as 0, meaning that no dwell is running.
    if (inodesAvailable >= 0)
        o.insert(QStringLiteral("inodesAvailable"), double(inodesAvailable));
    if (aboveRecoverySince > 0)
        o.insert(QStringLiteral("aboveRecoverySince"), double(aboveRecoverySince));
    if (!error.isEmpty())
        o.insert(QStringLiteral("error"), error);
    return o;
}

KivsStorageVolumes::KivsStorageVolumes(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

QString KivsStorageVolumes::configKey() const
{
    // Runtime states are kept per configuration file; the loader stores its absolute path.
    if (m_config.configPath.isEmpty())
        return QString();
    // The absolute form keeps one key for one file however its path was written, so services on
    // the same configuration file share their runtime states.
    return QFileInfo(m_config.configPath).absoluteFilePath();
}

QString KivsStorageVolumes::classifyIoError(int errnoValue, bool inodesExhausted)
{
    // Exhausted inodes win over the errno, which cannot tell them apart from missing bytes. An
    // empty result means the failure is not about storage space.
    if (inodesExhausted)
        return QStringLiteral("storage_inode_space_insufficient");
    if (errnoValue == 28 || errnoValue == 122)
        return QStringLiteral("source_storage_space_insufficient");
    return QString();
}

bool KivsStorageVolumes::isStorageSqlError(const QSqlError &error)
{
    if (!error.isValid())
        return false;
    if (const auto code = nativeCodeNumber(error)) {
        // SQLite keeps the primary code in the low byte of an extended one: 778 masks to 10 and
        // matches. A code outside the four still goes through the text search below.
        const int primary = *code & 0xff;
        if (primary == 8 || primary == 10 || primary == 13 || primary == 14)
            return true;
    }
    // The joined text is lowered once, so each needle must be written in lower case or it can
    // never match.
    const QString text = QStringLiteral("%1 %2 %3").arg(error.text(), error.driverText(), error.databaseText()).toLower();
    static const char *const needles[] = {
        "database or disk is full", "disk i/o error", "attempt to write a readonly database",
        "readonly database", "unable to open database file", "no space left on device", "disk quota exceeded",
    };
    for (const char *needle : needles) {
        if (text.contains(QLatin1String(needle)))
            return true;
    }
    return false;
}


void KivsStorageVolumes::forgetInspections()
{
    // The counter is raised as well as the hash cleared, because a measurement that is still
    // running may insert its result after the clear. It then carries the old generation and is not
    // reused.
    invalidateInspections();
    QMutexLocker lock(&gInspectionMutex);
    gInspections.clear();
}

QString KivsStorageVolumes::rootForRole(const QString &role) const
{
    // An archive without a folder of its own falls through to the data root, as does a role name
    // not handled here. Both are then measured on the data volume.
    if (role == QLatin1String("archive") && !m_config.archive.rootDir.trimmed().isEmpty())
        return cleaned(m_config.archive.rootDir.trimmed());
    if (role == QLatin1String("database"))
        return cleaned(QFileInfo(m_config.dbPath).absolutePath());
    if (role == QLatin1String("system")) {
        // Without a configured system root, the folder of the configuration file stands for the
        // system volume.
        if (!m_config.storage.systemRootPath.trimmed().isEmpty())
            return cleaned(m_config.storage.systemRootPath.trimmed());
        return cleaned(QFileInfo(configKey()).absolutePath());
    }
    return cleaned(m_config.dataRoot);
}

QString KivsStorageVolumes::controlStatePath() const
{
    const QString configured = m_config.storage.controlStatePath.trimmed();
    if (!configured.isEmpty())
        return cleaned(configured);
    return QDir(QFileInfo(configKey()).absolutePath()).filePath(QStringLiteral("storage-control-state.json"));
}

KivsStorageVolumeSnapshot KivsStorageVolumes::inspectVolume(const QString &role, bool reuseKept) const
{
    const StorageConfig &sc = m_config.storage;
    // Everything the measurement depends on goes into the key, so two services on different
    // settings never share a kept inspection.
    const QString key = QStringLiteral("%1\n%2\n%3\n%4\n%5\n%6\n%7\n%8\n%9")
                            .arg(configKey(), role, m_config.dataRoot, m_config.dbPath, m_config.archive.rootDir,
                                 sc.systemRootPath, sc.systemControlRootPath, sc.expectedDataVolumeId, sc.controlStatePath)
        + QStringLiteral("\n%1/%2/%3/%4/%5/%6/%7")
              .arg(sc.dataStopLineBytes)
              .arg(sc.systemStopLineBytes)
              .arg(sc.recoveryHysteresisBytes)
              .arg(sc.recoveryReserveBytes)
              .arg(sc.inodeReserveCount)
              .arg(int(sc.recoveryReserveEnabled))
              .arg(int(sc.requireDedicatedDataVolume));
    // Generation and time are both read before measuring. An invalidation during the measurement
    // then makes the result stale at once, and the time spent measuring counts towards its age.
    const quint64 generation = gInspectionGeneration.load();
    const qint64 nowMs = monotonicMs();
    if (reuseKept) {
        QMutexLocker lock(&gInspectionMutex);
        const auto it = gInspections.constFind(key);
        // An inspection taken at 5000 ms is still served at 5999 ms and measured again at 6000 ms.
        // A served copy does not run advanceState, so the state and the dwell move only with real
        // measurements.
        if (it != gInspections.constEnd() && it->generation == generation && nowMs - it->takenAtMs < kInspectionReuseMs)
            return it->snapshot;
    }
    KivsStorageVolumeSnapshot s = measureVolume(role);
    {
        QMutexLocker lock(&gInspectionMutex);
        // The result is kept even when the caller asked for a fresh one, so later callers that
        // accept a kept inspection benefit from it.
        gInspections.insert(key, KeptInspection{s, nowMs, generation});
    }
    return s;
}

KivsStorageVolumeSnapshot KivsStorageVolumes::measureVolume(const QString &role) const
{
    const StorageConfig &sc = m_config.storage;
    const qint64 now = kivsNowSecs();
    KivsStorageVolumeSnapshot s;
    s.volumeRole = role;
    s.rootPath = cleaned(rootForRole(role));
    s.volumeRoles = QStringList{role};
    s.rootPaths = QStringList{s.rootPath};
    s.controlRootPath = s.rootPath;

    const QString existing = existingAncestor(s.rootPath);
    // The volume key stays empty on this path, and callers test for that to recognise a root that
    // cannot be placed on any volume. No runtime state is created or changed.
    if (existing.isEmpty()) {
        s.stateSince = now;
        s.error = QStringLiteral("storage_root_missing");
        return s;
    }

    const QStorageInfo info(existing);
    s.deviceId = normalizedDeviceId(info);
    s.fileSystemType = QString::fromUtf8(info.fileSystemType());
    s.volumeKey = s.deviceId + QLatin1Char('|') + QDir::cleanPath(info.rootPath());
    s.bytesTotal = std::max<qint64>(0, info.bytesTotal());
    s.bytesAvailable = std::max<qint64>(0, info.bytesAvailable());

    const QString controlRootSetting = cleaned(sc.systemControlRootPath.trimmed());
    if (!controlRootSetting.isEmpty()) {
        const QString sysAnc = existingAncestor(rootForRole(QStringLiteral("system")));
        const QString ctlAnc = existingAncestor(controlRootSetting);
        // A separate control root is accepted only on the same volume as the system root. Reserve
        // files on another volume would hold back space where it does not help, so a mismatch ends
        // the inspection with an error.
        bool ok = !sysAnc.isEmpty() && !ctlAnc.isEmpty();
        if (ok) {
            const QStorageInfo a(sysAnc), b(ctlAnc);
            ok = a.isValid() && a.isReady() && b.isValid() && b.isReady() && volumeKeyOf(a) == volumeKeyOf(b);
        }
        if (!ok) {
            s.controlRootPath = controlRootSetting;
            s.stateSince = now;
            s.error = QStringLiteral("storage_metadata_unavailable");
            return s;
        }
    }

    s.volumeRoles.clear();
    s.rootPaths.clear();
    QString controlRoot;
    // Finds all roles that live on this volume, whichever role was asked for. Limits and control
    // root are then worked out for the volume as a whole, so asking for "data" or "archive" on a
    // shared disk leads to the same reserve files.
    for (const QString &r : {QStringLiteral("data"), QStringLiteral("database"), QStringLiteral("archive"), QStringLiteral("system")}) {
        const QString root = cleaned(rootForRole(r));
        const QString key = volumeKeyOfPath(root);
        if (key.isEmpty() || key != s.volumeKey)
            continue;
        s.volumeRoles.append(r);
        if (!s.rootPaths.contains(root))
            s.rootPaths.append(root);
        // The system role comes last in the list, so a configured control root replaces one chosen
        // earlier. Otherwise the first matching role decides: with data and system on one disk,
        // the files lie under the data root.
        if (r == QLatin1String("system") && !controlRootSetting.isEmpty())
            controlRoot = controlRootSetting;
        else if (controlRoot.isEmpty())
            controlRoot = root;
    }
    if (s.volumeRoles.isEmpty())
        s.volumeRoles = QStringList{role};
    if (s.rootPaths.isEmpty())
        s.rootPaths = QStringList{s.rootPath};
    s.controlRootPath = controlRoot.isEmpty() ? s.rootPath : controlRoot;

    struct statvfs vfs;
    // If the call fails, inodesAvailable keeps its initial value; the state rules skip the inode
    // check when it is negative.
    if (::statvfs(QFile::encodeName(existing).constData(), &vfs) == 0)
        s.inodesAvailable = static_cast<qint64>(vfs.f_favail);

    // This return, like the identity checks below, comes before advanceState. The snapshot carries
    // an error and the volume key, while the runtime state of the volume stays untouched.
    if (!info.isValid() || !info.isReady() || info.isReadOnly()) {
        s.stateSince = now;
        s.error = info.isReadOnly() ? QStringLiteral("storage_volume_read_only") : QStringLiteral("storage_volume_not_ready");
        return s;
    }

    if (role == QLatin1String("data")) {
        const QString expected = sc.expectedDataVolumeId.trimmed();
        // The setting may name the device id alone or the full key with the mount root. The check
        // matters because a data disk that is not mounted leaves its mount folder behind, and
        // existingAncestor would then quietly measure the disk underneath.
        if (!expected.isEmpty() && expected.compare(s.deviceId, Qt::CaseInsensitive) != 0
            && expected.compare(s.volumeKey, Qt::CaseInsensitive) != 0) {
            s.stateSince = now;
            s.error = QStringLiteral("storage_volume_identity_mismatch");
            return s;
        }
        if (sc.requireDedicatedDataVolume) {
            const QString configAnc = existingAncestor(QFileInfo(configKey()).absolutePath());
            // Compares device ids and not volume keys, so two mounts of one device do not count as
            // separate disks.
            if (!configAnc.isEmpty() && normalizedDeviceId(QStorageInfo(configAnc)) == s.deviceId) {
                s.stateSince = now;
                s.error = QStringLiteral("storage_data_volume_not_dedicated");
                return s;
            }
        }
    }

    const qint64 total = s.bytesTotal;
    for (const QString &r : std::as_const(s.volumeRoles)) {
        qint64 stop = 0;
        qint64 reserve = 0;
        if (isDataRole(r)) {
            // A configured value above zero replaces the calculated one completely, even when it
            // is lower than the 10 GiB floor.
            stop = sc.dataStopLineBytes > 0 ? sc.dataStopLineBytes : std::max(10 * kGiB, percentCeil(total, 5, 100));
            // Without a setting the share of the disk is held between 1 GiB and 8 GiB: a share of
            // 0.5 GiB becomes 1 GiB and one of 20 GiB becomes 8 GiB.
            reserve = sc.recoveryReserveBytes > 0 ? sc.recoveryReserveBytes
                                                  : std::clamp(percentCeil(total, 1, 100), kGiB, 8 * kGiB);
        } else {
            stop = sc.systemStopLineBytes > 0 ? sc.systemStopLineBytes : std::max(5 * kGiB, percentCeil(total, 5, 100));
            reserve = sc.recoveryReserveBytes > 0 ? sc.recoveryReserveBytes
                                                  : std::clamp(percentCeil(total, 5, 1000), 512 * kMiB, 2 * kGiB);
        }
        const qint64 hysteresis = sc.recoveryHysteresisBytes > 0 ? sc.recoveryHysteresisBytes
                                                                 : std::max(2 * kGiB, percentCeil(total, 1, 100));
        s.stopLineBytes = std::max(s.stopLineBytes, stop);
        // A 20 GiB stop line with 3 GiB of hysteresis puts the recovery line at 23 GiB. That gap
        // stops a volume from flipping between states around one value. Each limit takes the
        // highest demand of the roles on the volume, and they are not added up.
        s.recoveryLineBytes = std::max(s.recoveryLineBytes, satAdd(stop, hysteresis));
        s.reserveTargetBytes = std::max(s.reserveTargetBytes, reserve);
    }
    s.reserveTargetInodes = sc.inodeReserveCount;

    // A missing reserve file has size 0. The size stands for blocks really held because
    // resizeRecoveryReserve allocates them before it sets the length.
    s.reserveAllocatedBytes = std::max<qint64>(0, QFileInfo(reserveFilePath(s)).size());
    s.reserveAllocatedInodes = countInodeReserveFiles(inodeReserveDirectory(s));

    // The control state file only matters at a volume's first consultation.
    const QString runtimeKey = volumeRuntimeKey(configKey(), s.volumeKey);
    bool loaded = false;
    {
        QMutexLocker lock(&gStateMutex);
        // The state lock is released before the control file is read, which keeps the order of the
        // two mutexes. The gap this leaves is covered by advanceState, which looks at r.loaded
        // again under the lock.
        const auto it = gRuntimeStates.constFind(runtimeKey);
        loaded = it != gRuntimeStates.constEnd() && it->loaded;
    }
    std::optional<ControlRead> control;
    if (!loaded)
        control = readControlEntry(controlStatePath(), s.volumeKey);

    QMutexLocker lock(&gStateMutex);
    // The reference stays usable only while the lock is held, since an insertion by another thread
    // may move the entries of the hash.
    RuntimeVolumeState &r = gRuntimeStates[runtimeKey];
    const auto health = gMetadataHealthErrors.constFind(configKey());
    const QString *healthText = health == gMetadataHealthErrors.constEnd() ? nullptr : &health.value();
    ControlRead fallback; // a concurrent write loaded the state meanwhile; nothing to read
    advanceState(r, control ? &*control : (r.loaded ? nullptr : &fallback), healthText, s, sc.recoveryReserveEnabled, now);
    return s;
}

void KivsStorageVolumes::reportIoFailure(const QString &role, const QString &code)
{
    static const QStringList accepted = {
        QStringLiteral("source_storage_space_insufficient"),     QStringLiteral("target_storage_space_insufficient"),
        QStringLiteral("archive_storage_space_insufficient"),    QStringLiteral("download_preparation_storage_insufficient"),
        QStringLiteral("storage_inode_space_insufficient"),      QStringLiteral("storage_volume_unavailable"),
        QStringLiteral("storage_metadata_unavailable"),
    };
    // The code only decides whether the report counts; the accepted codes all have the same
    // effect. Reservation and quota refusals are left out because they say nothing about the
    // condition of a volume.
    if (!accepted.contains(code))
        return;
    // Measured directly and not taken from a kept inspection, as the key is needed for the volume
    // as it is mounted now.
    const KivsStorageVolumeSnapshot first = measureVolume(role);
    if (first.volumeKey.isEmpty())
        return;
    {
        QMutexLocker lock(&gStateMutex);
        // This entry belongs to the whole configuration, so its other volumes are latched too at
        // their next measurement. It stays until maintainRecoveryReserves stores a new probe
        // result.
        gMetadataHealthErrors.insert(configKey(), QStringLiteral("storage_metadata_unavailable"));
        RuntimeVolumeState &r = gRuntimeStates[volumeRuntimeKey(configKey(), first.volumeKey)];
        // Marking the state as loaded stops the next measurement from reading the older, possibly
        // normal, state back from the file over this latch.
        r.loaded = true;
        r.controlStateValid = true;
        r.recoveryLatched = true;
        r.recoveryPermitted = false;
        r.state = QStringLiteral("recovery_only");
        r.stateSince = kivsNowSecs();
        // A repeated failure discards the time already spent above the recovery line, so the full
        // minute starts again.
        r.aboveRecoverySince = 0;
    }
    // A failed write takes effect at once, whatever inspections are being kept.
    forgetInspections();
    // The second measurement carries the latched state into the file, so the latch survives a
    // restart. If the write fails, the latch in memory still holds.
    persistControlState(measureVolume(role));
}

bool KivsStorageVolumes::persistControlState(const KivsStorageVolumeSnapshot &snapshot) const
{
    const QString path = controlStatePath();
    const QFileInfo fi(path);
    if (!kivsMakeFolders(fi.absolutePath(), KivsFileAccess::OwnerOnly))
        return false;

    // Held from reading to commit, because the file contains every volume and is rewritten whole.
    // Without it, two threads storing different volumes could each drop the other's entry.
    QMutexLocker fileLock(&gControlFileMutex);
    QJsonObject root;
    {
        QFile in(path);
        if (in.open(QIODevice::ReadOnly)) {
            QJsonParseError perr;
            const QJsonDocument doc = QJsonDocument::fromJson(in.readAll(), &perr);
            // A file that cannot be read or parsed counts as empty and is replaced. This is how a
            // damaged control file becomes valid again.
            if (perr.error == QJsonParseError::NoError && doc.isObject())
                root = doc.object();
        }
    }
    QJsonObject volumes = root.value(QStringLiteral("volumes")).toObject();
    volumes.insert(snapshot.volumeKey, snapshot.toJson());
    root.insert(QStringLiteral("volumes"), volumes);
    root.insert(QStringLiteral("updatedAt"), double(kivsNowSecs()));

    KivsAtomicFileWriter out(path, KivsFileAccess::OwnerOnly);
    if (!out.open())
        return false;
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Compact);
    // A short write returns before commit, and the runtime state below is then left as it was.
    if (out.write(bytes.constData(), bytes.size()) != bytes.size())
        return false;
    if (!out.commit(false))
        return false;

    bool changed = false;
    {
        QMutexLocker stateLock(&gStateMutex);
        RuntimeVolumeState &r = gRuntimeStates[volumeRuntimeKey(configKey(), snapshot.volumeKey)];
        changed = !r.loaded || !r.controlStateValid;
        r.loaded = true;
        r.controlStateValid = true;
        // Set only after the commit succeeded, so persistedStateDiffers compares with what the
        // file really contains.
        r.persistedState = snapshot.state;
    }
    // Every grant persists its volumes; only a change of what an inspection reports may cost
    // the kept inspections that the validations of written chunks live on.
    if (changed)
        invalidateInspections();
    return true;
}

bool KivsStorageVolumes::upsertVolumeState(const KivsStorageVolumeSnapshot &s, QString *err) const
{
    // The file is written before the table because it must record the state even when the database
    // is the part that failed. For the same reason a closed database still counts as success.
    if (!persistControlState(s)) {
        kivsSetErr(err, QStringLiteral("storage_control_state_write_failed"));
        return false;
    }
    if (!m_db.isValid() || !m_db.isOpen())
        return true;
    QSqlQuery q(m_db);
    // Binding is by position: the 19 values below follow the column list exactly, so a new column
    // needs its value at the same place. Roles that share a volume share one row, which the
    // conflict clause updates.
    q.prepare(QStringLiteral(
        "INSERT INTO storage_volume_state(volume_key, volume_role, root_path, device_id, file_system_type, state, "
        "bytes_total, bytes_available, inodes_available, stop_line_bytes, recovery_line_bytes, reserve_target_bytes, "
        "reserve_allocated_bytes, reserve_target_inodes, reserve_allocated_inodes, state_since, above_recovery_since, "
        "last_error, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
        "ON CONFLICT(volume_key) DO UPDATE SET volume_role=excluded.volume_role, root_path=excluded.root_path, "
        "device_id=excluded.device_id, file_system_type=excluded.file_system_type, state=excluded.state, "
        "bytes_total=excluded.bytes_total, bytes_available=excluded.bytes_available, "
        "inodes_available=excluded.inodes_available, stop_line_bytes=excluded.stop_line_bytes, "
        "recovery_line_bytes=excluded.recovery_line_bytes, reserve_target_bytes=excluded.reserve_target_bytes, "
        "reserve_allocated_bytes=excluded.reserve_allocated_bytes, reserve_target_inodes=excluded.reserve_target_inodes, "
        "reserve_allocated_inodes=excluded.reserve_allocated_inodes, state_since=excluded.state_since, "
        "above_recovery_since=excluded.above_recovery_since, last_error=excluded.last_error, "
        "updated_at=excluded.updated_at"));
    q.addBindValue(s.volumeKey);
    q.addBindValue(s.volumeRole);
    q.addBindValue(s.rootPath);
    q.addBindValue(s.deviceId);
    q.addBindValue(s.fileSystemType);
    q.addBindValue(s.state);
    q.addBindValue(s.bytesTotal);
    q.addBindValue(s.bytesAvailable);
    // Unknown inodes, a dwell that is not running and an empty error are stored as NULL, to keep
    // them apart from real values.
    q.addBindValue(s.inodesAvailable < 0 ? QVariant(QMetaType::fromType<qint64>()) : QVariant(s.inodesAvailable));
    q.addBindValue(s.stopLineBytes);
    q.addBindValue(s.recoveryLineBytes);
    q.addBindValue(s.reserveTargetBytes);
    q.addBindValue(s.reserveAllocatedBytes);
    q.addBindValue(s.reserveTargetInodes);
    q.addBindValue(s.reserveAllocatedInodes);
    q.addBindValue(s.stateSince);
    q.addBindValue(s.aboveRecoverySince <= 0 ? QVariant(QMetaType::fromType<qint64>()) : QVariant(s.aboveRecoverySince));
    q.addBindValue(s.error.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(s.error));
    q.addBindValue(kivsNowSecs());
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("storage_volume_state_update_failed:%1").arg(q.lastError().text()));
        return false;
    }
    return true;
}

bool KivsStorageVolumes::allowsRoutineMaintenanceWrites() const
{
    QStringList seen;
    for (const QString &role : {QStringLiteral("data"), QStringLiteral("database"), QStringLiteral("archive"), QStringLiteral("system")}) {
        const KivsStorageVolumeSnapshot s = inspectVolume(role);
        // A root without a volume key cannot be matched with another role, so it is judged on its
        // own state each time.
        if (!s.volumeKey.isEmpty()) {
            if (seen.contains(s.volumeKey))
                continue;
            seen.append(s.volumeKey);
        }
        if (isBlockingState(s.state) || s.state == QLatin1String("unavailable"))
            return false;
    }
    return true;
}

bool KivsStorageVolumes::metadataWriteGate(const KivsStoragePeakPlan &plan, QString *reason) const
{
    if (!m_db.isValid() || !m_db.isOpen() || m_config.dbPath.isEmpty()) {
        kivsSetErr(reason, QStringLiteral("storage_metadata_unavailable"));
        return false;
    }
    QStringList planRoles = plan.bytesByRole.keys();
    for (auto it = plan.inodesByRole.constBegin(); it != plan.inodesByRole.constEnd(); ++it) {
        if (!planRoles.contains(it.key()))
            planRoles.append(it.key());
    }
    QStringList examined;
    for (const QString &role : std::as_const(planRoles)) {
        // Volumes touched by the plan are marked as examined without being judged here; mergeNeeds
        // checks those volumes for the same plan. The loop below covers only database and system
        // volumes that the plan does not mention.
        const QString key = inspectVolume(role).volumeKey;
        if (!key.isEmpty() && !examined.contains(key))
            examined.append(key);
    }
    for (const QString &role : {QStringLiteral("database"), QStringLiteral("system")}) {
        const KivsStorageVolumeSnapshot s = inspectVolume(role);
        if (s.volumeKey.isEmpty()) {
            kivsSetErr(reason, QStringLiteral("storage_volume_unavailable"));
            return false;
        }
        if (examined.contains(s.volumeKey))
            continue;
        examined.append(s.volumeKey);
        // These errors concern the volume itself and are reported as unavailable. Any other error,
        // such as a damaged control file, is reported as a metadata problem.
        if (s.error == QLatin1String("storage_volume_read_only") || s.error == QLatin1String("storage_volume_not_ready")
            || s.error == QLatin1String("storage_root_missing") || s.error == QLatin1String("storage_volume_identity_mismatch")) {
            kivsSetErr(reason, QStringLiteral("storage_volume_unavailable"));
            return false;
        }
        if (!s.error.isEmpty()) {
            kivsSetErr(reason, QStringLiteral("storage_metadata_unavailable"));
            return false;
        }
        if (s.state == QLatin1String("unavailable")) {
            kivsSetErr(reason, QStringLiteral("storage_volume_unavailable"));
            return false;
        }
        if (isBlockingState(s.state)) {
            kivsSetErr(reason, QStringLiteral("storage_metadata_unavailable"));
            return false;
        }
    }
    const QFileInfo wal(m_config.dbPath + QStringLiteral("-wal"));
    // Above 256 MiB the log may be hindering the database, but size alone does not prove it:
    // SQLite normally keeps the file at its length after a passive checkpoint and reuses it. The
    // frame counts below decide.
    if (wal.exists() && wal.size() > kWalBacklogBytes) {
        QSqlQuery q(m_db);
        if (!q.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")) || !q.next()) {
            // next() can return false without a valid error, and the reason is then given without
            // a colon and text.
            const QSqlError e = q.lastError();
            kivsSetErr(reason, e.isValid() ? QStringLiteral("storage_metadata_checkpoint_failed:%1").arg(e.text())
                                       : QStringLiteral("storage_metadata_checkpoint_failed"));
            return false;
        }
        const int busy = q.value(0).toInt();
        const qint64 logFrames = q.value(1).toLongLong();
        const qint64 checkpointed = q.value(2).toLongLong();
        // Some frames could not be copied back, for example because a reader still needs them.
        // Refusing the write here keeps a log that is already large from growing further.
        if (busy != 0 || checkpointed < logFrames) {
            kivsSetErr(reason, QStringLiteral("storage_metadata_wal_backlog"));
            return false;
        }
    }
    return true;
}

QHash<QString, KivsStorageVolumes::VolumeNeed> KivsStorageVolumes::mergeNeeds(const KivsStoragePeakPlan &plan,
                                                                              KivsStorageError *error,
                                                                              bool reuseKept) const
{
    QSet<QString> roles;
    for (auto it = plan.bytesByRole.constBegin(); it != plan.bytesByRole.constEnd(); ++it)
        roles.insert(it.key());
    for (auto it = plan.inodesByRole.constBegin(); it != plan.inodesByRole.constEnd(); ++it)
        roles.insert(it.key());

    QHash<QString, VolumeNeed> needs;
    for (const QString &role : std::as_const(roles)) {
        const KivsStorageVolumeSnapshot s = inspectVolume(role, reuseKept);
        QString code;
        // The missing key is tested first because it also comes with an error text. Among the
        // errors only the metadata one keeps its own code; the others become the general volume
        // code.
        if (s.volumeKey.isEmpty())
            code = QStringLiteral("storage_volume_unavailable");
        else if (!s.error.isEmpty())
            code = s.error == QLatin1String("storage_metadata_unavailable") ? s.error
                                                                             : QStringLiteral("storage_volume_unavailable");
        else if (s.state == QLatin1String("unavailable"))
            code = QStringLiteral("storage_volume_unavailable");
        if (!code.isEmpty()) {
            if (error)
                *error = makeError(code, role, plan.bytesByRole.value(role, 0), 0, true, 0);
            // One unusable role rejects the whole plan. A plan without roles also returns an empty
            // hash, so the caller has to look at error to tell the two apart.
            return {};
        }
        auto it = needs.find(s.volumeKey);
        if (it == needs.end()) {
            it = needs.insert(s.volumeKey, VolumeNeed{});
            it->snapshot = s;
        } else {
            it->snapshot.stopLineBytes = std::max(it->snapshot.stopLineBytes, s.stopLineBytes);
            it->snapshot.recoveryLineBytes = std::max(it->snapshot.recoveryLineBytes, s.recoveryLineBytes);
            // A normal reading does not cover up a worse one: if any role saw the volume in
            // another state, the merged need keeps it.
            if (s.state != QLatin1String("normal"))
                it->snapshot.state = s.state;
        }
        it->roles.append(role);
        const qint64 bytes = plan.bytesByRole.value(role, 0);
        const qint64 inodes = plan.inodesByRole.value(role, 0);
        // Needs on one volume add up: 3 GiB for data and 2 GiB for archive on the same disk become
        // one need of 5 GiB, checked against the same free space. Negative amounts are ignored and
        // cannot reduce the sum.
        if (bytes > 0)
            it->bytes = satAdd(it->bytes, bytes);
        if (inodes > 0)
            it->inodes = satAdd(it->inodes, inodes);
    }
    return needs;
}
