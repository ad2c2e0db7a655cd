// The README's example calls, run as written against a started server.
#pragma once
#include <QByteArray>
#include <QPair>
#include <QList>
#include <QString>

#include <functional>

namespace kivstest {

// Runs the README's shell example between "<!-- NAME:begin -->" and "<!-- NAME:end -->" as
// written (its four-space indentation removed, its port 18080 made `port`) with $TOKEN set to
// `token` and the further variables of `env`, in a fresh temporary directory (`workDir`, when
// given, receives its files before it goes); its standard output, one line per answer. False
// with the reason in `err`.
bool runReadmeExample(const QString &name, quint16 port, const QString &token, QList<QByteArray> *lines,
                      QString *err, const QList<QPair<QString, QString>> &env = {},
                      const std::function<void(const QString &workDir)> &workDir = {});

} // namespace kivstest
