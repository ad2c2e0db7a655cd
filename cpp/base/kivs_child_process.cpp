#include "base/kivs_child_process.h"

#include <QProcess>

#include <fcntl.h>
#include <unistd.h>

void kivsCloseInheritedDescriptorsOnExec()
{
#ifdef CLOSE_RANGE_CLOEXEC
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (openMax > 0 ? openMax : 1024); ++fd) {
        const int flags = ::fcntl(int(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

void kivsStartWithoutInheritedDescriptors(QProcess &process)
{
    // Close-on-exec rather than closed: QProcess reports a failed exec through a descriptor of
    // its own that must stay open until the exec.
    process.setChildProcessModifier([] { kivsCloseInheritedDescriptorsOnExec(); });
}
