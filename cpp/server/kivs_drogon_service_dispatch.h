// The request sequence of a JSON route: request gate, the request's own database connection,
// JSON body, the owning service built for this request, the operation, the user-operation audit
// record and the JSON envelope.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "db/kivs_db.h"
#include "server/kivs_drogon_server_app.h"

#include <QJsonObject>
#include <QString>

#include <utility>

// Runs the request gate and, when it admits the request, opens `db`. On refusal `err` holds the
// gate's text ("unauthorized" when it gave none) and `status` its status; when opening the
// database fails, the database's text and 500.
bool kivsDrogonAuthorizeAndOpenDb(const KivsConfig &config, const KivsDrogonRequest &request,
                                  AuthUser *user, KivsDb &db, QString *err, int *status);

// The calling thread's open connection to the configured database, opened on first use and kept
// for the thread's life, so a request does not pay for opening one. It is never handed to another
// thread. A transaction left open by an earlier unit of work is rolled back first. Null, with
// `err`, when the database cannot be opened.
KivsDb *kivsDrogonThreadDb(const KivsConfig &config, QString *err);

// As kivsDrogonAuthorizeAndOpenDb, with the calling thread's connection.
KivsDb *kivsDrogonAuthorizeAndThreadDb(const KivsConfig &config, const KivsDrogonRequest &request,
                                       AuthUser *user, QString *err, int *status);

// Writes the user-operation audit record of an admitted request (only routes whose declaration
// carries an action key get one). A failure is logged and does not change the answer.
void kivsDrogonWriteUserOperation(const KivsConfig &config, KivsDb &db, const AuthUser &user,
                                  const KivsDrogonRequest &request, const QJsonObject &body,
                                  const QJsonObject &result, int status, const QString &err);

namespace kivs_dispatch_detail {

template <class Service, class Call>
void callService(const KivsConfig &config, const KivsDrogonRequestPtr &request,
                 KivsDrogonCallback &&callback, Call &&call, bool bodyRequired)
{
    QString err;
    int status = 200;
    AuthUser user;
    KivsDb *db = kivsDrogonAuthorizeAndThreadDb(config, *request, &user, &err, &status);
    if (!db) {
        callback(kivsDrogonJsonErr(err, status));
        return;
    }
    QString bodyErr;
    const QJsonObject body = bodyRequired ? kivsDrogonParseJsonBody(*request, &bodyErr)
                                          : kivsDrogonParseJsonBodyOrEmpty(*request, &bodyErr);
    if (!bodyErr.isEmpty()) {
        callback(kivsDrogonJsonErr(QStringLiteral("bad_json"), 400));
        return;
    }
    Service service(config, db->db());
    const QJsonObject result = std::forward<Call>(call)(service, user, body, &err, &status);
    // The record notes an error as a failure even when the operation left the status at 200.
    const int auditStatus = (!err.isEmpty() && status < 400) ? 400 : status;
    kivsDrogonWriteUserOperation(config, *db, user, *request, body, result, auditStatus, err);
    callback(err.isEmpty() ? kivsDrogonJsonData(result, status) : kivsDrogonJsonErr(err, status));
}

} // namespace kivs_dispatch_detail

// `call` is (Service &, const AuthUser &, const QJsonObject &body, QString *err, int *status)
// -> QJsonObject. The body is optional: an empty body is an empty object and query parameters
// fill members the body lacks.
template <class Service, class Call>
void kivsDrogonCallBodyService(const KivsConfig &config, const KivsDrogonRequestPtr &request,
                               KivsDrogonCallback &&callback, Call &&call)
{
    kivs_dispatch_detail::callService<Service>(config, request, std::move(callback),
                                               std::forward<Call>(call), false);
}

// The same with a required body: it must be a JSON object.
template <class Service, class Call>
void kivsDrogonCallRequiredBodyService(const KivsConfig &config, const KivsDrogonRequestPtr &request,
                                       KivsDrogonCallback &&callback, Call &&call)
{
    kivs_dispatch_detail::callService<Service>(config, request, std::move(callback),
                                               std::forward<Call>(call), true);
}
