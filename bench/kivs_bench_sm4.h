// The limits the crypto-bound benchmarks are held to, measured in the same run over the very bytes
// of the benchmark's file: one core doing SM4-CBC alone (OpenSSL's EVP, no MAC, no framing, no I/O
// in the timed part), and one core doing the framed format's cipher work (SM4-CBC and HMAC-SM3 per
// frame, still no I/O). Also the line format of a figure beside its limit and goal.
//
//     const double sm4 = kivsbench::sm4CbcOneCoreSeconds(path, /*decrypt=*/false);
//     kivsbench::printVersus("encryption, 4 threads", seconds, "one-core SM4-CBC", sm4, megabytes,
//                            kivsbench::Held::BySpeed, 3.0);
//     const double frames = kivsbench::sm4HmacSm3OneCoreSeconds(path, /*decrypt=*/false);
//     kivsbench::printVersus("encryption, 4 threads", seconds, "SM4+HMAC-SM3 one core / 4", frames / 4,
//                            megabytes, kivsbench::Held::BySpeed, 0.8);
#pragma once
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <thread>
#include <vector>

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

// Seconds one core spends on the cipher work of the framed format alone, over the file's bytes in
// frames of `frameSize`: encryption, for each frame SM4-CBC/PKCS#7 under its own IV and then
// HMAC-SM3 over the cipher text; decryption, the MAC of each cipher frame and then its SM4-CBC
// decryption. No reading, writing, whole-file digest or hand-over between threads is timed: with
// frames spread perfectly, n threads do this work n times as fast, the most a frame pipeline on n
// threads can reach. OpenSSL EVP as the server's "openssl" provider; -1 when the file cannot be
// read or OpenSSL lacks SM4 or SM3.
// With `parts` > 1 only the 1 MiB blocks whose number modulo `parts` is `part` are worked on.
inline double sm4HmacSm3OneCoreSeconds(const QString &path, bool decrypt, int frameSize = 4096, int part = 0,
                                       int parts = 1)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return -1;
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
    EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *dec = EVP_CIPHER_CTX_new();
    EVP_MAC_CTX *mac = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char macKey[32] = {7};
    unsigned char iv[16] = {0};
    char digest[] = "SM3";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    bool ok = cipher && enc && dec && mac && EVP_CipherInit_ex2(enc, cipher, key, nullptr, 1, nullptr) == 1
        && EVP_CipherInit_ex2(dec, cipher, key, nullptr, 0, nullptr) == 1
        && EVP_MAC_init(mac, macKey, sizeof macKey, params) == 1;
    const qsizetype blockBytes = qsizetype(1 << 20) / frameSize * frameSize;
    QByteArray block(blockBytes, Qt::Uninitialized);
    const qsizetype frames = blockBytes / frameSize;
    const qsizetype cipherFrame = (frameSize / 16 + 1) * 16;
    QByteArray sealed(frames * cipherFrame, Qt::Uninitialized);
    QByteArray opened(frames * cipherFrame, Qt::Uninitialized);
    std::vector<int> sealedLength(size_t(frames), 0);
    unsigned char tag[32];
    const auto sealedAt = [&](qsizetype i) { return reinterpret_cast<unsigned char *>(sealed.data()) + i * cipherFrame; };
    // One frame's cipher text: SM4-CBC/PKCS#7 of `n` bytes under the frame's IV into `out`.
    const auto seal = [&](const char *plain, int n, unsigned char *out, int *length) {
        int n1 = 0;
        int n2 = 0;
        ok = ok && EVP_CipherInit_ex2(enc, nullptr, nullptr, iv, 1, nullptr) == 1
            && EVP_CipherUpdate(enc, out, &n1, reinterpret_cast<const unsigned char *>(plain), n) == 1
            && EVP_CipherFinal_ex(enc, out + n1, &n2) == 1;
        *length = n1 + n2;
    };
    const auto macOf = [&](const unsigned char *data, int n) {
        size_t len = 0;
        ok = ok && EVP_MAC_init(mac, nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac, data, size_t(n)) == 1
            && EVP_MAC_final(mac, tag, &len, sizeof tag) == 1;
    };
    qint64 nanos = 0;
    for (qint64 got, number = 0; ok && (got = in.read(block.data(), block.size())) > 0; ++number) {
        if (number % parts != part)
            continue;
        const qsizetype count = (got + frameSize - 1) / frameSize;
        const auto lengthOf = [&](qsizetype i) { return int(qMin<qint64>(frameSize, got - i * frameSize)); };
        if (decrypt) // the cipher frames to open, made outside the timed part
            for (qsizetype i = 0; i < count; ++i)
                seal(block.constData() + i * frameSize, lengthOf(i), sealedAt(i), &sealedLength[size_t(i)]);
        QElapsedTimer t;
        t.start();
        for (qsizetype i = 0; i < count; ++i) {
            int length = 0;
            if (!decrypt) {
                seal(block.constData() + i * frameSize, lengthOf(i), sealedAt(i), &length);
                macOf(sealedAt(i), length);
                continue;
            }
            macOf(sealedAt(i), sealedLength[size_t(i)]);
            auto *out = reinterpret_cast<unsigned char *>(opened.data()) + i * cipherFrame;
            int n1 = 0;
            int n2 = 0;
            ok = ok && EVP_CipherInit_ex2(dec, nullptr, nullptr, iv, 0, nullptr) == 1
                && EVP_CipherUpdate(dec, out, &n1, sealedAt(i), sealedLength[size_t(i)]) == 1
                && EVP_CipherFinal_ex(dec, out + n1, &n2) == 1;
        }
        nanos += t.nsecsElapsed();
    }
    EVP_MAC_CTX_free(mac);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_CTX_free(enc);
    EVP_MAC_free(hmac);
    EVP_CIPHER_free(cipher);
    return ok ? double(nanos) / 1e9 : -1;
}

// The same frame work shared by `threads` threads at once, each over every threads-th block: the
// seconds of the slowest. What the machine grants n threads in this moment, beside the ideal of one
// core's seconds divided by n (a busy machine grants fewer cores than threads).
inline double sm4HmacSm3OnThreadsSeconds(const QString &path, bool decrypt, int threads, int frameSize = 4096)
{
    std::vector<double> seconds(size_t(threads), -1);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] { seconds[size_t(t)] = sm4HmacSm3OneCoreSeconds(path, decrypt, frameSize, t, threads); });
    for (std::thread &t : running)
        t.join();
    double slowest = 0;
    for (const double s : seconds) {
        if (s < 0)
            return -1;
        slowest = std::max(slowest, s);
    }
    return slowest;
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
