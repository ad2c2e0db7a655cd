// Helpers the group service's source files share; nothing outside workspace/ includes this.
#pragma once
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsStorageCapacity;
class KivsWorkspaceService;
struct AuthUser;

namespace kivsworkspace {

// The group id of a request: "groupId" when it is a string (trimmed) or a number, else "id" read
// the same way; a blank "groupId" string gives an empty id.
QString groupIdFromReq(const QJsonObject &body);
// The common start of an operation on one group: corp and tenant, the group id (400
// "missing_workspace_id" when absent), then the caller's right to read or to manage that group.
enum class GroupAccess { Read, Manage };
bool groupStart(const KivsWorkspaceService &service, const AuthUser &user, const QJsonObject &body,
                GroupAccess access, QString *corpId, qint64 *tenantId, QString *groupId, QString *err, int *status);
// "pageIdx" (default 0, "bad_page_idx" when negative) and "pageRow" (default 25, 1..500, else
// "bad_page_row"), each a whole JSON number or a string holding a decimal integer. The index is
// read first, then the size, so that the size's error wins; either refuses with 400.
bool readGroupPage(const QJsonObject &body, int *pageIdx, int *pageRow, QString *err, int *status);
// The display text of a person: the display-text rule of approvals, empty for no id and no names.
QString displayText(qint64 userId, const QString &username, const QString &name);
// Copies one member of a client's "payload" into an approval payload unless its key (lower-cased,
// "_" removed) names a field the server owns.
void copyGroupApprovalPayloadField(QJsonObject *payload, const QString &key, const QJsonValue &value);

// Releases a storage reservation on every path that does not reach consume().
class WorkspaceReservationGuard {
public:
    WorkspaceReservationGuard(KivsStorageCapacity *capacity, QString reservationId)
        : m_capacity(capacity), m_reservationId(std::move(reservationId))
    {
    }
    ~WorkspaceReservationGuard();
    WorkspaceReservationGuard(const WorkspaceReservationGuard &) = delete;
    WorkspaceReservationGuard &operator=(const WorkspaceReservationGuard &) = delete;
    void consume() { m_consumed = true; }

private:
    KivsStorageCapacity *m_capacity;
    QString m_reservationId;
    bool m_consumed = false;
};

} // namespace kivsworkspace
