// Collects what the process logs (qDebug ... qCritical) while it lives, for tests that check the
// server's own log lines.
#pragma once
#include "support/kivs_test_support.h"

#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace kivstest {

class MessageCapture {
public:
    MessageCapture() { s_self = this; m_previous = qInstallMessageHandler(&MessageCapture::handler); }
    ~MessageCapture() { qInstallMessageHandler(m_previous); s_self = nullptr; }

    QStringList messages() const
    {
        QMutexLocker lock(&m_mutex);
        QStringList out;
        for (const auto &m : m_messages)
            out << m.second;
        return out;
    }
    // The messages holding every one of `needles`, of one level when `type` is given.
    QStringList matching(const QStringList &needles, std::optional<QtMsgType> type = std::nullopt) const
    {
        QMutexLocker lock(&m_mutex);
        QStringList out;
        for (const auto &m : m_messages) {
            if (type && m.first != *type)
                continue;
            bool all = true;
            for (const QString &n : needles)
                all = all && m.second.contains(n);
            if (all)
                out << m.second;
        }
        return out;
    }
    int count(const QString &needle) const { return int(matching({needle}).size()); }
    // Waits until a message containing `needle` was logged (or the time is up).
    bool waitFor(const QString &needle, int timeoutMs) const
    {
        return kivstest::waitUntil([&] { return count(needle) > 0; }, timeoutMs, 10);
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &msg)
    {
        if (!s_self)
            return;
        QMutexLocker lock(&s_self->m_mutex);
        s_self->m_messages.append({type, msg});
    }

    static inline MessageCapture *s_self = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QList<QPair<QtMsgType, QString>> m_messages;
};

} // namespace kivstest
