// The one reading of an assembled final during finalisation. Every block read goes, from the same
// buffer, to the whole-file SHA-256 (and the chunk digests of a Merkle upload), to clamd's
// INSTREAM and to the frame encryptor; the scan runs on the calling thread (it renews its lease
// on the caller's connection) while another thread reads, hashes and encrypts. Nothing is
// committed here: the cipher file waits under its temporary name for the caller, who keeps it
// only after the digest and the verdict. A scanner that stops taking bytes (an answer before the
// end, a refusal, an outage) stops the encryption, which would be thrown away, but the digest is
// still taken to the end; an encryption that fails does not stop the digest or the scan either.
#pragma once
#include "upload/kivs_upload_manifest.h"

#include <QString>

class KivsFinalEncryption;
class KivsTaskFileStreamScan;

struct KivsFinalStreamJobs {
    KivsFinalHashLayout layout;
    QString finalPath;
    // Null: nothing to encrypt during the pass.
    KivsFinalEncryption *encryption = nullptr;
    // Null, or not scanning (a verdict that needs no bytes): nothing goes to clamd.
    KivsTaskFileStreamScan *scan = nullptr;
};

struct KivsFinalStreamOutcome {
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

// Reads the final once and does the jobs (see above). The scan's result stays with `jobs.scan`.
KivsFinalStreamOutcome runFinalStream(const KivsFinalStreamJobs &jobs);
