// Test key material: PEM private keys and self-signed certificates made with OpenSSL.
#pragma once
#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kivstest {

// Returns the private key as PEM text. With no cipher and no passphrase given, the key is written
// unencrypted, so it loads without a prompt.
inline QByteArray pemKey(EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The copy has to be made before BIO_free(), because data points into memory that the BIO
    // owns.
    QByteArray out(data, int(n));
    BIO_free(bio);
    return out;
}

inline QByteArray pemCert(EVP_PKEY *key, const char *cn)
{
    X509 *x = X509_new();
    // Version numbers in the encoding start at zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from now for 3600 seconds, one hour.
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    // Using the subject as issuer and signing with the same key makes it self-signed; both names
    // must be set before X509_sign(), which covers them.
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray out(data, int(n));
    BIO_free(bio);
    X509_free(x);
    return out;
}

} // namespace kivstest
