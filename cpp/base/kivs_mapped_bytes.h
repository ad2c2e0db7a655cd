// KivsMappedBytes: a byte buffer in an anonymous memory mapping of its own, for the large buffers
// of one request or one file (crypto batches, copy and hash blocks, stream blocks). The server
// keeps freed heap blocks of up to 16 MiB in glibc's arenas for reuse (server start-up), and each
// thread that allocates is given an arena of its own, up to eight per core: megabyte buffers
// allocated on the many worker and crypto threads then stay resident in those arenas long after
// their request, up to each arena's trim threshold. A mapping goes back to the system as soon as
// its buffer goes. Not thread-safe; one owner at a time.
#pragma once
#include <QByteArrayView>
#include <QtGlobal>

class KivsMappedBytes {
public:
    KivsMappedBytes() = default;
    // `size` bytes, not initialised (fresh mappings read as zero).
    explicit KivsMappedBytes(qsizetype size);
    ~KivsMappedBytes();
    KivsMappedBytes(KivsMappedBytes &&other) noexcept;
    KivsMappedBytes &operator=(KivsMappedBytes &&other) noexcept;
    KivsMappedBytes(const KivsMappedBytes &) = delete;
    KivsMappedBytes &operator=(const KivsMappedBytes &) = delete;

    char *data() { return m_data; }
    const char *data() const { return m_data; }
    const char *constData() const { return m_data; }
    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    qsizetype capacity() const { return m_capacity; }
    QByteArrayView view() const { return QByteArrayView(m_data, m_size); }

    // The first `size` bytes keep their contents; bytes beyond the old size are not initialised.
    // The mapping grows when needed (whole pages) and never shrinks while the buffer lives.
    void resize(qsizetype size);
    void reserve(qsizetype capacity);
    void clear() { m_size = 0; }
    void append(const char *bytes, qsizetype n);

private:
    char *m_data = nullptr;
    qsizetype m_size = 0;
    qsizetype m_capacity = 0;
};
