// An open file descriptor owned by one holder, closed when the holder goes however its scope ends.
#pragma once
#include <unistd.h>

class KivsFd {
public:
    explicit KivsFd(int fd = -1) : m_fd(fd) {}
    ~KivsFd() { reset(); }
    KivsFd(const KivsFd &) = delete;
    KivsFd &operator=(const KivsFd &) = delete;
    KivsFd(KivsFd &&o) noexcept : m_fd(o.release()) {}
    KivsFd &operator=(KivsFd &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    // Closes what it held and holds `fd` instead.
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};
