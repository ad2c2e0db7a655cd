// A stand-in for clamd that speaks just enough of its protocol to show what the client sends and
// how it takes answers clamd never gives: it reads one INSTREAM (command, length-prefixed chunks,
// terminator) or one VERSION command per connection, records it, and then answers as told, stays
// silent until released, or closes without a word (also in the middle of a stream).
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kivsavtest {

class FakeClamd {
public:
    enum class Behaviour { Answer, Silent, Close, CloseMidStream };

    // Listens on a local socket at `socketPath`, or on 127.0.0.1 and a free port when it is empty.
    explicit FakeClamd(const QString &socketPath);
    ~FakeClamd();
    FakeClamd(const FakeClamd &) = delete;
    FakeClamd &operator=(const FakeClamd &) = delete;

    bool listening() const { return m_listenFd >= 0; }
    quint16 port() const { return m_port; }

    // How the next connections are answered: the reply in pieces, each sent after `pauseMs`.
    void answer(const QList<QByteArray> &pieces, int pauseMs = 0);
    void answer(const QByteArray &reply) { answer(QList<QByteArray>{reply}); }
    void staySilent();
    void closeWithoutAnswer();
    // Closes an INSTREAM connection once it has taken `bytes` of content, first sending `last` as
    // clamd does when it gives a stream up (a VERSION is answered).
    void closeMidStream(qint64 bytes, const QByteArray &last = QByteArray());
    // Ends a silent wait.
    void release();

    // What the latest connection sent, all bytes as received, and its INSTREAM chunk lengths.
    QByteArray received() const;
    QList<int> chunkLengths() const;
    int connections() const { return m_connections.load(); }
    // Waits until `n` connections have been handled completely (answered or closed).
    bool waitHandled(int n, int timeoutMs = 10000);

private:
    void run();
    void serve(int fd);

    int m_listenFd = -1;
    quint16 m_port = 0;
    QString m_path;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Behaviour m_behaviour = Behaviour::Answer;
    QList<QByteArray> m_pieces{QByteArray("stream: OK\0", 11)};
    int m_pauseMs = 0;
    qint64 m_closeAfter = 0;
    QByteArray m_lastWords;
    bool m_released = false;
    int m_handled = 0;
    QByteArray m_received;
    QList<int> m_chunks;
};

} // namespace kivsavtest
