#include "base/kivs_mapped_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace {

qsizetype pageRounded(qsizetype bytes)
{
    static const qsizetype page = qsizetype(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

} // namespace

KivsMappedBytes::KivsMappedBytes(qsizetype size)
{
    resize(size);
}

KivsMappedBytes::~KivsMappedBytes()
{
    if (m_data)
        ::munmap(m_data, size_t(m_capacity));
}

KivsMappedBytes::KivsMappedBytes(KivsMappedBytes &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0))
{
}

KivsMappedBytes &KivsMappedBytes::operator=(KivsMappedBytes &&other) noexcept
{
    if (this != &other) {
        if (m_data)
            ::munmap(m_data, size_t(m_capacity));
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

void KivsMappedBytes::reserve(qsizetype capacity)
{
    if (capacity <= m_capacity)
        return;
    const qsizetype rounded = pageRounded(capacity);
    void *p = m_data ? ::mremap(m_data, size_t(m_capacity), size_t(rounded), MREMAP_MAYMOVE)
                     : ::mmap(nullptr, size_t(rounded), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // As an allocation that fails: the process is out of memory.
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    m_data = static_cast<char *>(p);
    m_capacity = rounded;
}

void KivsMappedBytes::resize(qsizetype size)
{
    if (size < 0)
        size = 0;
    if (size > m_capacity) {
        // Grown by at least half again, so that a buffer appended to bit by bit is remapped seldom.
        reserve(std::max(size, m_capacity + m_capacity / 2));
    }
    m_size = size;
}

void KivsMappedBytes::append(const char *bytes, qsizetype n)
{
    if (n <= 0)
        return;
    const qsizetype at = m_size;
    resize(at + n);
    std::memcpy(m_data + at, bytes, size_t(n));
}
