// KivsLeasedFileStream: the body of a download that leaves the server from a stored file (a
// library file under a share link or a group resource, a task file under a public extract link,
// an archived copy). It holds a processing lease on the file's content object (or the archive
// artifact) from before its first byte until it ends, renewing it while the transfer runs, so
// the clean-up and the archive's permanent deletion leave the bytes alone meanwhile; a library
// download is also registered in the download-access registry, so a revocation of the file, the
// share link or the group resource cuts its connection at once, and every read checks the
// generations again, so it stops at the next block in any case.
//
// Writes processing_lease: the lease's acquisition on the request's connection; its renewal and
// release in the background (the host's worker threads, else the stream upkeep thread, each on its
// side connection), since the host reads the stream on an I/O thread that must not wait for the
// database. A failed renewal ends the stream at its next read. The server's download runner
// (server/kivs_drogon_service_dispatch) opens it, counts the download and registers it.
#pragma once
#include "base/kivs_config.h"
#include "base/kivs_response_stream.h"

#include <QSqlDatabase>
#include <QString>

#include <atomic>
#include <memory>

enum class KivsLeasedStreamKind { Library, Archive };

// What a leased download streams and what may revoke it.
struct KivsLeasedDownload {
    KivsLeasedStreamKind kind = KivsLeasedStreamKind::Library;
    QString path;           // absolute path of the plain bytes
    qint64 offset = 0;      // first byte sent
    qint64 length = -1;     // bytes sent; -1: to the end of the file
    QString ownerId;        // the library file id or the archive id (the lease owner key starts with it)
    QString corpId;
    qint64 tenantId = 0;
    qint64 contentObjectId = 0;
    qint64 artifactId = 0;  // 0: the lease pins the whole object
    // Revocation (library downloads): the file's download access when `fileKey` is not empty, the
    // share or group entry when `entryKey` is not empty, each against the generation read when the
    // download was decided.
    QString fileKey;
    quint64 accessGeneration = 0;
    QString entryKey;
    quint64 entryGeneration = 0;
};

class KivsLeasedFileStream final : public KivsResponseStream {
public:
    static constexpr qint64 kLeaseSeconds = 300;
    static constexpr qint64 kRenewAfterSeconds = 60;

    // Checks that the bytes exist ("file_content_unavailable") and that no generation has moved
    // ("file_not_found"), takes the lease on `db` (the ledger's error when it cannot) and checks
    // the generations again, releasing the lease with "library_access_revoked" when one moved
    // meanwhile. Null with `err` on any refusal. The stream is not registered yet: the caller
    // may still refuse it (close) before its first byte.
    static std::shared_ptr<KivsLeasedFileStream> open(const KivsConfig &config, QSqlDatabase db,
                                                      const KivsLeasedDownload &download, QString *err);
    // Registers the stream under its file and entry keys, so that a revocation cuts its
    // connection (never touching the stream itself).
    void registerForRevocation();

    ~KivsLeasedFileStream() override;

    qint64 read(char *buffer, qint64 capacity) override;
    void stop() override;
    // Ends the stream once: the file closes, the registry forgets it and the lease is released
    // with `reason`. Later calls change nothing.
    void close(const QString &reason);
    // Ends a stream its download's count step refused before the first byte: the lease goes with
    // "download_count_refused" (an archived copy's: "archive_no_longer_downloadable").
    void closeRefused();

    // The status of a refused open: 404 for a revoked library download ("file_not_found"), else
    // 500, and 503 for any refusal of an archived copy's lease.
    static int openRefusalStatus(KivsLeasedStreamKind kind, const QString &err);
    // The refusal of a download whose file cannot be opened unleased (a HEAD): "file_content_unavailable"
    // (an archived copy's: "archive_file_missing"), 404.
    static QString missingFileError(KivsLeasedStreamKind kind);

    const QString &leaseId() const { return m_leaseId; }

    // The process's one configuration, which outlives every connection and so every stream.
    KivsLeasedFileStream(const KivsConfig &config, const KivsLeasedDownload &download, const QString &leaseId);

private:
    enum class End { Complete, Stopped, Revoked, OpenFailed, RenewFailed, ReadFailed, Destroyed, Refused };
    QString reason(End end) const;
    bool revoked() const;
    // Starts a renewal when the last one is kLeaseSeconds old; false once a renewal has failed.
    bool keepLease();

    // What a renewal in the background reports back; it outlives the stream when it must.
    struct Renewal {
        std::atomic<qint64> lastAt{0};
        std::atomic<bool> running{false};
        std::atomic<bool> failed{false};
    };

    const KivsConfig &m_config;
    const KivsLeasedDownload m_download;
    const QString m_leaseId;
    const QString m_streamId;
    KivsFileRange m_file;
    const std::shared_ptr<Renewal> m_renewal = std::make_shared<Renewal>();
    bool m_registered = false;
    std::atomic<bool> m_closed{false};
};
