#include "crypto/kivs_crypto_types.h"

#include <openssl/crypto.h>

#include <utility>

SecureBytes::SecureBytes(QByteArray &&bytes)
{
    m_bytes.swap(bytes);
}

SecureBytes::~SecureBytes()
{
    clear();
}

SecureBytes::SecureBytes(SecureBytes &&other) noexcept
{
    m_bytes.swap(other.m_bytes);
}

SecureBytes &SecureBytes::operator=(SecureBytes &&other) noexcept
{
    if (this != &other) {
        clear();
        m_bytes.swap(other.m_bytes);
    }
    return *this;
}

void SecureBytes::clear()
{
    if (m_bytes.isEmpty()) {
        m_bytes.clear();
        return;
    }
    // data() detaches first: an array that shares this storage keeps its bytes, and only the
    // private copy is overwritten.
    char *p = m_bytes.data();
    OPENSSL_cleanse(p, static_cast<size_t>(m_bytes.size()));
    m_bytes.clear();
}
