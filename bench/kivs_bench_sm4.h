// The limit the crypto-bound benchmarks are held to: one core doing SM4-CBC alone (OpenSSL's EVP,
// no MAC, no framing, no I/O in the timed part) over the very bytes of the benchmark's file, in
// the same run. Also the line format of a figure beside its limit and goal.
//
//     const double sm4 = kivsbench::sm4CbcOneCoreSeconds(path, /*decrypt=*/false);
//     kivsbench::printVersus("encryption, 4 threads", seconds, "one-core SM4-CBC", sm4, megabytes,
//                            kivsbench::Held::BySpeed, 3.0);
#pragma once
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <openssl/evp.h>

#include <cstdio>

namespace kivsbench {

// Seconds one core spends encrypting (or decrypting) the file's bytes with SM4-CBC, read in 1 MiB
// blocks outside the timed part; -1 when the file cannot be read or OpenSSL lacks SM4.
inline double sm4CbcOneCoreSeconds(const QString &path, bool decrypt)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return -1;
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char iv[16] = {0};
    if (!cipher || !ctx || EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, decrypt ? 0 : 1) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
        return -1;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    QByteArray block(1 << 20, Qt::Uninitialized);
    QByteArray out(block.size() + 32, Qt::Uninitialized);
    qint64 nanos = 0;
    for (qint64 n; (n = in.read(block.data(), block.size())) > 0;) {
        const int whole = int(n - n % 16);
        int produced = 0;
        QElapsedTimer t;
        t.start();
        EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &produced,
                         reinterpret_cast<const unsigned char *>(block.constData()), whole);
        nanos += t.nsecsElapsed();
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return double(nanos) / 1e9;
}

// How a figure is held to its limit: by speed (limit seconds / figure seconds, the goal a least
// value) or by time (figure seconds / limit seconds, the goal a greatest value).
enum class Held { BySpeed, ByTime };
// A figure printed beside a limit for information only.
constexpr double kNoGoal = -1;

// One line: the figure, its limit measured in the same run on the same bytes (MB = 10^6 bytes of
// `megabytes`), the ratio, the goal and whether it was met. True when met.
inline bool printVersus(const char *what, double seconds, const char *limit, double limitSeconds, double megabytes,
                        Held held, double goal)
{
    const bool measured = seconds > 0 && limitSeconds > 0;
    const double ratio = !measured ? 0 : held == Held::BySpeed ? limitSeconds / seconds : seconds / limitSeconds;
    const bool met = measured && (held == Held::BySpeed ? ratio >= goal : ratio <= goal);
    std::printf("%-30s %8.3f s %8.1f MB/s | %-26s %8.3f s %8.1f MB/s | %s %.2f", what, seconds,
                seconds > 0 ? megabytes / seconds : 0, limit, limitSeconds,
                limitSeconds > 0 ? megabytes / limitSeconds : 0,
                held == Held::BySpeed ? "speed ratio" : "time ratio", ratio);
    if (goal == kNoGoal)
        std::printf(" | no goal\n");
    else
        std::printf(" | goal %s %.2f: %s\n", held == Held::BySpeed ? ">=" : "<=", goal, met ? "met" : "NOT met");
    std::fflush(stdout);
    return met;
}

} // namespace kivsbench
