// The one reading pass over a file's final during finalisation, which may also build the final.
// The whole-file SHA-256 (and the chunk digests of a Merkle upload) is taken from the bytes as the
// assembly writes them, or else as the pass reads the final, and the frame encryptor works from
// that same read. clamd's INSTREAM runs on the calling thread (it renews its lease on the caller's
// connection) and reads the final through a descriptor of its own, trailing the assembly as the
// final grows: the scan starts with the first chunk copied, and neither the scan nor the
// encryption waits for the other. An encryption of a final the pass builds trails the assembly
// the same way, on a thread of its own, so that the two files' writes and the frame work overlap. Nothing is committed here: the cipher file waits under its
// temporary name for the caller, who keeps it only after the digest and the verdict. A scanner
// that stops before the end (an answer, a refusal, an outage) stops the encryption, which would be
// thrown away, but the digest is still taken to the end; an encryption that fails does not stop
// the digest or the scan either.
#pragma once
#include "task/kivs_task_finalize.h"
#include "upload/kivs_upload_manifest.h"

#include <QString>

#include <functional>

class KivsFinalEncryption;
class KivsTaskFileStreamScan;

struct KivsFinalStreamJobs {
    KivsFinalHashLayout layout;
    QString finalPath;
    // Set: the pass first builds the final on its reading thread, with the follower attached;
    // false with the assembly's error.
    std::function<bool(const KivsAssemblyFollower &follower, QString *err)> assemble;
    // Null: nothing to encrypt during the pass.
    KivsFinalEncryption *encryption = nullptr;
    // Null, or not scanning (a verdict that needs no bytes): nothing goes to clamd.
    KivsTaskFileStreamScan *scan = nullptr;
};

struct KivsFinalStreamOutcome {
    // The assembly failed with this error: no final, and nothing else was done.
    QString assemblyErr;
    QString sha256;
    QString merkleRoot;
    // The final could not be read through or does not match its layout ("final_size_mismatch",
    // "hash_read_failed", "hash_open_failed", "merkle_root_mismatch"): no digest.
    QString hashErr;
    // The encryption failed with this error; nothing of it is left.
    QString cryptoErr;
    // A cipher file waits for its commit.
    bool encrypted = false;
};

// Builds the final when asked to, reads it once and does the jobs (see above). The scan's result
// stays with `jobs.scan`.
KivsFinalStreamOutcome runFinalStream(const KivsFinalStreamJobs &jobs);
