// KivsFileChannelAuth: the file channel's decisions. The front proxy writes uploaded chunks to the
// data root and serves task files and peer chunk pulls from it itself; before each it asks, and
// this class decides on the request the proxy stands for (its original URI as classified once in
// base/kivs_request_kind.h): which checks run in which order, which refusal each carries, and
// which internal headers an allowed request gets back (the relative path under the data root, the
// streaming rate, the download lease and file name). It also ends the download leases it hands
// out, when the proxy reports a download finished.
//
// Built per request from the configuration and the request's connection, and dropped after.
// Writes, all through the services that own them: processing_lease (a download's lease, through
// the content ledger), storage_reservation (a refreshed upload reservation, through storage
// admission) and rate_limit_bucket (byte limits, through the rate limiter); an ended download may
// let the content ledger reclaim a prepared copy.
#pragma once
#include "base/kivs_auth_original_request.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QByteArray>
#include <QMap>
#include <QSqlDatabase>
#include <QString>

struct KivsHttpRequest;
struct KivsStorageError;
struct KivsTaskFileLocation;

// The answer to one front-proxy authorisation sub-request.
struct AuthRequestDecision {
    int status = 204;
    QString error;  // empty when allowed
    QMap<QByteArray, QByteArray> headers;
};

// A storage refusal as a decision: 507, the error's code and the "X-Kiv-Storage-*" headers.
// Nothing when `decision` is null.
void setStorageDecision(AuthRequestDecision *decision, const KivsStorageError &error);
// A file name as an RFC 5987 value without charset: UTF-8 bytes, attr-chars kept, others "%XX".
QByteArray kivsDownloadFilenameEncoded(const QString &name);
// The bytes a GET with this "Range" delivers from a file of `size` bytes (the whole file for a
// range it does not read as one satisfiable "bytes=" range).
qint64 kivsDownloadChargedBytes(qint64 size, const QString &range);
// How long a download lease lives: 300 s for HEAD, size/64 KiB + 900 s within [1 h, 24 h] for GET.
qint64 kivsDownloadLeaseSeconds(const QString &method, qint64 size);
// Whether a response's "Content-Range" ("bytes 0-99/100") covers a whole file: from its first
// byte to its last. An empty or unreadable value covers nothing.
bool kivsContentRangeCoversWholeFile(const QString &contentRange);

// What a download decision may spend.
enum class KivsDownloadUse {
    Served,  // the proxy serves the bytes: the file policy's grant and count are spent, bytes metered
    Probe,   // the proxy's probe ("X-Kiv-Download-Probe: 1"): checked without spending, bytes metered
    Check,   // an API check ahead of a download: checked without spending, nothing metered
};

class KivsFileChannelAuth {
public:
    KivsFileChannelAuth(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsFileChannelAuth(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // The decision on one sub-request of the front proxy's file channel (parsed from its
    // "X-Original-*" headers by parseAuthOriginalRequest): the upload half for a task-upload
    // target, else the download half under `downloadUse`, which refuses anything but a task
    // download with 403 "forbidden".
    AuthRequestDecision authorize(const AuthUser &user, const AuthOriginalRequest &request,
                                  KivsDownloadUse downloadUse) const;

    // A chunk PUT of a task upload by its creator (or a tenant "admin") while the file takes
    // chunks (waiting or ready, and not claimed by the finalize worker): the announced length must
    // be the chunk's, storage admission must hold (a lapsed reservation is refreshed), the chunk
    // must not be verified yet and the upload byte limit must allow it. Allowed: 204 with
    // "X-Kiv-Upload-Rel" (and "X-Kiv-Storage-Reservation-Id" after a refresh). Refusals carry
    // their status and code; storage refusals 507 with the "X-Kiv-Storage-*" headers, byte limits
    // 429 with "Retry-After".
    AuthRequestDecision authorizeUpload(const AuthUser &user, const AuthOriginalRequest &request) const;
    // A GET or HEAD of a finished, approved, clean task file by a reader of the task, under its
    // file policy, served from the final file or the ready prepared copy. Allowed: 204 with
    // "X-Kiv-Rate-Limit-Bytes-Per-Second", "X-Kiv-Src-Node", "X-Kiv-Filename",
    // "X-Kiv-Download-Rel" and "X-Kiv-Download-Lease" (the session's "nginx_download" lease on
    // the file for the method: one download of one file by one session, however many Range
    // requests and reconnections it takes, holds one lease and spends the policy once). Refusals
    // carry their status and code (409 "decrypt_pending" while a prepared copy is made, 410
    // "download_cache_expired", 429 for byte limits).
    AuthRequestDecision authorizeDownload(const AuthUser &user, const AuthOriginalRequest &request,
                                          KivsDownloadUse use) const;
    // A peer's chunk pull (GET or HEAD of a node-transfer chunk) for the peer node that node
    // authentication named. Allowed: 204 with "X-Kiv-Xfer-Rel", the chunk file under the data
    // root. Refusals: 409 "peer_storage_admission_unsupported" (no "X-Kiv-Storage-Admission: v1"),
    // 403 "forbidden" for every identity and state refusal, 404 "not_found" (no such task file or
    // chunk file), 409 "state_conflict" (database), the clean gate's refusal, 429
    // "policy_rate_limited:<ms>". Writes only the peer's rate-limit buckets.
    AuthRequestDecision authorizeNodePull(const QString &peerNodeId, const KivsHttpRequest &request) const;

    // The end of one response the proxy served under `leaseId`. Only a response that delivered
    // the whole file completely (`wholeFile`) ends the download: its "nginx_download" lease is
    // released ("download_complete") with the ready pins of the prepared copy it read, and the
    // content ledger may reclaim that copy. After any other response (a Range, a HEAD, a cut
    // connection) the download goes on: the lease stays until it expires, so the session's next
    // ranges and its resumption continue it without spending the file policy again. An unknown
    // lease changes nothing. Errors: "download_lease_lookup_failed:<db>",
    // "prepared_ready_release_failed:<db>" and the ledger's.
    bool endDownload(const QString &leaseId, bool wholeFile, QString *err = nullptr) const;

private:
    struct TaskFileRow;
    AuthRequestDecision loadTaskFile(const AuthUser &user, const AuthOriginalRequest &request, TaskFileRow *row) const;
    AuthRequestDecision admitUploadStorage(const AuthUser &user, const AuthOriginalRequest &request,
                                           const TaskFileRow &row, qint64 expected) const;
    AuthRequestDecision refuseVerifiedChunk(const TaskFileRow &row, const AuthOriginalRequest &request) const;
    AuthRequestDecision checkDownloadable(const AuthUser &user, const TaskFileRow &row) const;
    AuthRequestDecision checkDownloadPolicy(const AuthUser &user, const AuthOriginalRequest &request, bool spends,
                                            bool continues) const;
    bool continuesDownload(const AuthUser &user, const AuthOriginalRequest &request, const TaskFileRow &row) const;
    AuthRequestDecision leaseDownload(const AuthUser &user, const AuthOriginalRequest &request, const TaskFileRow &row,
                                      qint64 artifactId, bool spends, QString *leaseId) const;
    AuthRequestDecision locateDownloadBytes(const AuthUser &user, const AuthOriginalRequest &request,
                                            const TaskFileRow &row, KivsTaskFileLocation *located) const;
    AuthRequestDecision checkPeerPullTarget(const QString &peerNodeId, qint64 tenantId, const KivsRequestTarget &target,
                                            qint64 *filePk, qint64 *chunkSize) const;
    AuthRequestDecision meterDownload(const AuthUser &user, const AuthOriginalRequest &request, KivsDownloadUse use,
                                      qint64 servedSize, qint64 *rate) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
