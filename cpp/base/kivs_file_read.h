// Reading a whole file the server is pointed at by path (its configuration): only a regular file,
// and only up to a bound, so that a name leading to a device, a FIFO or a folder, or a file far
// larger than it may be, is refused at once instead of being read until memory runs out or waited
// on for ever.
#pragma once
#include <QByteArray>
#include <QString>

// Reads the file at `path` into `out`. A link is followed, as for any path, and what was opened is
// judged on the open descriptor, so a name changed between a check and the open cannot slip
// another kind of file in. The open never waits (a FIFO without a writer opens at once, and is then
// refused). Empty on success; else "cannot_open:<errno text>" (missing, not permitted, ...),
// "not_a_regular_file", "too_large" (more than `maxBytes`, also when the file grows while it is
// read) or "unreadable:<errno text>" (opened, but the read failed).
QString kivsReadRegularFile(const QString &path, qint64 maxBytes, QByteArray *out);
