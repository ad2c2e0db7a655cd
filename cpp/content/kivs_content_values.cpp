/*
 * Maps each ledger enum to its stored text and back through one constant table per enum, so both
 * directions read the same rows and cannot drift apart. The kivsContentText overloads search a
 * table by value and the FromText functions search it by text; only artifact types, artifact
 * states and manifest states are parsed back here. The two predicates at the end group states by
 * what they promise about the bytes and the manifest. Nothing here keeps mutable state.
 */
#include "content/kivs_content_values.h"

#include <array>
#include <utility>

namespace {

// Linear search by value; the first matching row wins. A value with no row, such as a new
// enumerator not yet added to its table, gives a null QString rather than an error.
template <typename E, std::size_t N>
QString textOf(const std::array<std::pair<E, const char *>, N> &table, E v)
{
    for (const auto &[value, text] : table) {
        if (value == v)
            return QLatin1String(text);
    }
    return QString();
}

// The reverse search. The comparison is exact and case-sensitive, so "Durable" does not match
// "durable" and gives nullopt.
template <typename E, std::size_t N>
std::optional<E> valueOf(const std::array<std::pair<E, const char *>, N> &table, const QString &text)
{
    for (const auto &[value, t] : table) {
        if (text == QLatin1String(t))
            return value;
    }
    return std::nullopt;
}

// The row count is part of the type. A new enumerator needs a row and a higher count: too low a
// count does not compile, while too high a one compiles and leaves a zeroed row with a null text.
constexpr std::array<std::pair<KivsArtifactType, const char *>, 9> kArtifactTypes{{
    {KivsArtifactType::Chunk, "chunk"},
    {KivsArtifactType::Final, "final"},
    {KivsArtifactType::Cipher, "cipher"},
    {KivsArtifactType::Prepared, "prepared"},
    {KivsArtifactType::Plain, "plain"},
    {KivsArtifactType::Preview, "preview"},
    {KivsArtifactType::Capture, "capture"},
    {KivsArtifactType::Archive, "archive"},
    {KivsArtifactType::ApprovalAttachment, "approval_attachment"},
}};

// "unknown" is a stored value of its own and parses to Unknown; a text missing from the table
// parses to nullopt. Callers can therefore tell the two cases apart.
constexpr std::array<std::pair<KivsArtifactState, const char *>, 8> kArtifactStates{{
    {KivsArtifactState::Staging, "staging"},
    {KivsArtifactState::Durable, "durable"},
    {KivsArtifactState::Verified, "verified"},
    {KivsArtifactState::Reclaimable, "reclaimable"},
    {KivsArtifactState::Deleting, "deleting"},
    {KivsArtifactState::Deleted, "deleted"},
    {KivsArtifactState::Failed, "failed"},
    {KivsArtifactState::Unknown, "unknown"},
}};

constexpr std::array<std::pair<KivsManifestState, const char *>, 5> kManifestStates{{
    {KivsManifestState::Building, "building"},
    {KivsManifestState::Committed, "committed"},
    {KivsManifestState::Verified, "verified"},
    {KivsManifestState::Abandoned, "abandoned"},
    {KivsManifestState::Unknown, "unknown"},
}};

constexpr std::array<std::pair<KivsVolumeRole, const char *>, 3> kVolumeRoles{{
    {KivsVolumeRole::Data, "data"},
    {KivsVolumeRole::Archive, "archive"},
    {KivsVolumeRole::Database, "database"},
}};

constexpr std::array<std::pair<KivsReferenceType, const char *>, 7> kReferenceTypes{{
    {KivsReferenceType::Sender, "sender"},
    {KivsReferenceType::Receiver, "receiver"},
    {KivsReferenceType::Archive, "archive"},
    {KivsReferenceType::Library, "library"},
    {KivsReferenceType::Share, "share"},
    {KivsReferenceType::Group, "group"},
    {KivsReferenceType::Approval, "approval"},
}};

constexpr std::array<std::pair<KivsLeaseType, const char *>, 5> kLeaseTypes{{
    {KivsLeaseType::Download, "download"},
    {KivsLeaseType::Preview, "preview"},
    {KivsLeaseType::Decrypt, "decrypt"},
    {KivsLeaseType::Finalize, "finalize"},
    {KivsLeaseType::Archive, "archive"},
}};

constexpr std::array<std::pair<KivsReclaimAction, const char *>, 5> kReclaimActions{{
    {KivsReclaimAction::Unset, ""},
    {KivsReclaimAction::None, "none"},
    {KivsReclaimAction::DeletePath, "delete_path"},
    {KivsReclaimAction::DeleteTree, "delete_tree"},
    {KivsReclaimAction::ClearSqlite, "clear_sqlite"},
}};

} // namespace

// The enum type of the argument picks the table, which matters because texts repeat between sets:
// "archive" stands for an artifact type, a volume role, a reference type and a lease type.
QString kivsContentText(KivsArtifactType v) { return textOf(kArtifactTypes, v); }
QString kivsContentText(KivsArtifactState v) { return textOf(kArtifactStates, v); }
QString kivsContentText(KivsManifestState v) { return textOf(kManifestStates, v); }
QString kivsContentText(KivsVolumeRole v) { return textOf(kVolumeRoles, v); }
QString kivsContentText(KivsReferenceType v) { return textOf(kReferenceTypes, v); }
QString kivsContentText(KivsLeaseType v) { return textOf(kLeaseTypes, v); }
QString kivsContentText(KivsReclaimAction v) { return textOf(kReclaimActions, v); }

std::optional<KivsArtifactType> kivsArtifactTypeFromText(const QString &text) { return valueOf(kArtifactTypes, text); }
std::optional<KivsArtifactState> kivsArtifactStateFromText(const QString &text) { return valueOf(kArtifactStates, text); }
std::optional<KivsManifestState> kivsManifestStateFromText(const QString &text) { return valueOf(kManifestStates, text); }

bool kivsArtifactStateHoldsBytes(KivsArtifactState state)
{
    // Reclaimable counts because release has not begun. Deleting and Failed do not: a release has
    // started, so the bytes may be partly gone.
    return state == KivsArtifactState::Durable || state == KivsArtifactState::Verified
        || state == KivsArtifactState::Reclaimable;
}

bool kivsManifestCommitted(KivsManifestState state)
{
    // Verified is a later stage of a committed manifest, so testing for Committed alone would turn
    // away verified ones.
    return state == KivsManifestState::Committed || state == KivsManifestState::Verified;
}
