// KivsRemoteDraftService: saved send forms ("outbound drafts"). A draft keeps the form's values,
// the metadata of the chosen files (never their bytes: the user chooses them again) and the draft
// of the outbound file policy. Drafts are private to one user on one node and grouped by a free
// scope ("sendAdd" by default); their identity is (tenant, node, user, scope, draft key).
//
// Table: outbound_draft. Routes: "/api/v2/transfers/outbound-drafts/list|read|save|delete".
// Built per request from the configuration and the request's connection.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsRemoteDraftService {
public:
    KivsRemoteDraftService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsRemoteDraftService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Upserts the draft ("draftId", else "id"; a new UUID when empty) of "scope"; "values",
    // "files" (metadata only, each marked for re-selection) and "policyDraft" (else "policy").
    // "missing_draft_content" (400) when nothing in it is filled in. Answers the stored draft.
    QJsonObject saveDraft(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // The draft "draftId"/"id"/"key" of "scope": "missing_draft_id" (400), "draft_not_found" (404).
    QJsonObject readDraft(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // The caller's drafts of "scope", newest first: {"rows", "total", "pageIdx", "pageRow"}.
    QJsonObject listDrafts(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // {"draftId", "deleted"}; deleting a draft that is not there is no error.
    QJsonObject deleteDraft(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // The JSON form of one row by its row key ("draft_row_failed:<db>" 500, "draft_not_found" 404).
    QJsonObject draftRow(qint64 rowId, QString *err, int *status) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
