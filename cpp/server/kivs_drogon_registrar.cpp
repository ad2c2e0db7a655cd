/*
 * Guards the framework's route registration: a path is looked up in the declaration table, its
 * owner is recorded in a process-wide map, and only then is the handler passed to the app. The
 * owner lookup reads the same map under the same mutex.
 */
#include "server/kivs_drogon_registrar.h"

#include "base/kivs_drogon_api_declarations.h"

#include <QDebug>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex kivsDrogonDeclaredRouteRegistrationMutex;

QHash<QString, QString> &kivsDrogonRegisteredDeclaredRouteOwners()
{
    // Built on first use. The returned reference may be used only while the mutex is held, as both
    // callers do.
    static QHash<QString, QString> owners;
    return owners;
}

} // namespace

void kivsDrogonRegisterDeclaredHandler(const QString &path, KivsDrogonHandler handler, unsigned methods)
{
    const KivsDrogonApiDeclaration *row = kivsDrogonApiDeclarationForPath(path);
    if (!row)
        qFatal("undeclared drogon API route path=%s", qUtf8Printable(path));
    const QString owner = QString::fromUtf8(row->owner);
    {
        QMutexLocker lock(&kivsDrogonDeclaredRouteRegistrationMutex);
        auto &owners = kivsDrogonRegisteredDeclaredRouteOwners();
        const auto it = owners.constFind(path);
        if (it != owners.constEnd()) {
            if (*it != owner) {
                qFatal("drogon route registration conflict path=%s existing_owner=%s owner=%s",
                       qUtf8Printable(path), qUtf8Printable(*it), qUtf8Printable(owner));
            }
            // The first handler stays; this call's handler and methods are dropped even if they
            // differ.
            return;
        }
        // Recorded before the handler is registered, so a concurrent second call for this path
        // returns early.
        owners.insert(path, owner);
    }
    KivsDrogonApp::instance().registerHandler(path, std::move(handler), methods);
}

QString kivsDrogonRegisteredRouteOwner(const QString &path)
{
    QMutexLocker lock(&kivsDrogonDeclaredRouteRegistrationMutex);
    // An unknown path yields an empty string and adds no entry.
    return kivsDrogonRegisteredDeclaredRouteOwners().value(path);
}
