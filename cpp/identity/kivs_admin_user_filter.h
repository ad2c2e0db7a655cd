// KivsAdminUserFilter: the administrators' user-list filter, shared by the user search
// (KivsAdminUserService) and the bulk IP whitelist edit (KivsPermissionService), so the users an
// administrator sees in the list are exactly the users an edit applies to. It lives in identity,
// the lower of the two service folders, so that both can use it.
#pragma once
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

struct KivsAdminUserFilter {
    QString keyword;
    QString statusFilter = QStringLiteral("normal");
    QString scope = QStringLiteral("global");
    QString departmentId;
    // The trimmed department code the department id was derived from, while that id is only the
    // code's mapping: kivsAdminUserFilterResolveDepartment replaces it by the id stored for the
    // code. Empty when the request named the id itself, or no department.
    QString departmentCode;

    // {"keyword", "statusFilter", "scope", "departmentId"}, all texts.
    QJsonObject snapshot() const;
};

// Reads the filter members of `request`. On refusal the filter is untouched and `err` holds
// "bad_user_filter_field:<member>", "bad_user_status_filter", "bad_user_filter_scope" or
// "missing_user_filter_department".
bool kivsAdminUserFilterFromRequest(const QJsonObject &request, KivsAdminUserFilter *filter, QString *err);

// Once the tenant is known: the department id of a filter read from a code becomes the id the
// tenant's department of that code carries (departments created before the mapping of non-ASCII
// codes changed keep their old ids), the mapping when there is no such department. False with
// "user_filter_department_lookup_failed:<db>" when the lookup failed.
bool kivsAdminUserFilterResolveDepartment(QSqlDatabase db, qint64 tenantId, KivsAdminUserFilter *filter,
                                          QString *err);

// The SQL condition over the aliases u (app_user), p (user_org_profile) and d (org_department),
// with its bind values in placeholder order.
void kivsAdminUserFilterWhere(qint64 tenantId, const KivsAdminUserFilter &filter, QString *where,
                              QVariantList *binds);
