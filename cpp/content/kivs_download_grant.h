// KivsDownloadGrant: a service's decision on one download that leaves the server through a
// download row (routes/kivs_route_row.h, kivsBindDownload). The service decides who may have
// which bytes and what they spend; the server's one download runner
// (server/kivs_drogon_service_dispatch) does the rest the same way for every row: it takes the
// lease, runs the count step, registers the stream for revocation, serves HEAD and Range, writes
// the headers and streams the bytes. A service never builds an HTTP answer of its own.
//
// Three sources: a stored file under a download lease (share links, group resources, public task
// extracts, archived copies), a plain file the host streams whole (a verified export) and bytes in
// memory (a preview). Only a leased file is counted, served in ranges or cut by a revocation.
#pragma once
#include "content/kivs_leased_file_stream.h"

#include <QByteArray>
#include <QString>

#include <functional>

enum class KivsDownloadSource { LeasedFile, File, Memory };

// The HTML page a refusal shows on a row that answers refusals with a page: the download page, or
// the share link's own page for a visitor's preview.
enum class KivsDownloadPage { Download, SharePreview };

struct KivsDownloadGrant {
    bool granted = false;
    // A refusal: its code (an empty one shows as "forbidden") and status.
    QString error;
    int status = 0;
    KivsDownloadPage page = KivsDownloadPage::Download;

    KivsDownloadSource source = KivsDownloadSource::LeasedFile;
    // LeasedFile: the file (`lease.path`), what its lease pins and what revokes its stream. The
    // runner fills the offset and length of a range.
    KivsLeasedDownload lease;
    QString path;      // File: the plain file
    QByteArray body;   // Memory: the bytes themselves
    QString fileName;
    // As stored or served; sent only when it reads as a type (kivsDownloadContentType), else as
    // "application/octet-stream".
    QString contentType;
    bool inlineDisposition = false; // shown in place (a preview) rather than saved
    bool sandboxed = false;         // a type that can carry script: shown in a sandbox, no script, no origin
    bool ranges = false;            // one byte range is served ("Range": 206, or 416)
    // The count step, run for every request but a HEAD just before the bytes go: for a leased file
    // once the lease is held and no revocation came meanwhile. It spends what the download counts
    // (a share link's rate budget, grant use or per-file count, all in one transaction, so a
    // refusal spends nothing), or checks once more what only the held lease keeps true (an archive
    // record). A refusal lets the lease go again and is answered instead of the bytes. Null:
    // nothing to spend.
    std::function<bool(QString *err, int *status)> count;

    // A stored file under a download lease: the lease of `ownerId` pins the tenant's content object
    // and streams `path`, saved as `fileName`. The caller adds what revokes it, ranges and its count.
    static KivsDownloadGrant leasedFile(KivsLeasedStreamKind kind, const QString &path, const QString &ownerId,
                                        const QString &corpId, qint64 tenantId, qint64 contentObjectId,
                                        const QString &fileName, const QString &contentType)
    {
        KivsDownloadGrant g;
        g.granted = true;
        g.source = KivsDownloadSource::LeasedFile;
        g.lease.kind = kind;
        g.lease.path = path;
        g.lease.ownerId = ownerId;
        g.lease.corpId = corpId;
        g.lease.tenantId = tenantId;
        g.lease.contentObjectId = contentObjectId;
        g.fileName = fileName;
        g.contentType = contentType;
        return g;
    }
    static KivsDownloadGrant refused(const QString &error, int status)
    {
        KivsDownloadGrant g;
        g.error = error;
        g.status = status;
        return g;
    }
};
