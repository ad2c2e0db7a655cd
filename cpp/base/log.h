// The process's message sink: every Qt message of every thread becomes one line in a rotating
// log file and, unless switched off, one coloured line on standard error.
#pragma once
#include <QFileInfo>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

namespace j5log {

// Installs the message handler. `name` names the log file ("<name>.log"); `maxSize` is the
// rotation size in bytes (0 or less: no rotation). Opens no file; the first message does, and the
// first after each rotation. The live file is written only as a regular file of this account's own
// with one link: anything else at its name (a link, a named pipe, a folder, another account's
// file, a file with a second name) is moved aside to "<name>.log.moved-<time>-<n>", never written
// through, and a new owner-only log made, whose first line (also on standard error) says so.
// The application object must exist (the default log directory is beside the executable).
void init(const QString &name, qint64 maxSize);

void msgHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg);

// Renames the live file to a new rotated name; called with the output mutex held.
bool rotateCurrentLog();

// Keeps the newest eight rotated files beside `liveFile`; called with the output mutex held.
void pruneRotatedLogs(const QFileInfo &liveFile);

bool chkEscapeSeq();

// `text` with every control character (C0, DEL, C1) written as an escape: "\n", "\r", "\t", or
// "\x" and two hexadecimal digits. Each message is written through it, so a message is one line.
QString escapeControlCharacters(const QString &text);

} // namespace j5log

// Reads a JSON file into `obj` and adds the member "jsonDir" (the file's absolute directory).
// Returns 0 on success, 1 on failure (logged at critical level without the file's content). The
// file is read through kivsReadRegularFile with the bound `maxBytes`; when that read refuses it,
// its reason ("cannot_open:...", "not_a_regular_file", "too_large", "unreadable:...") goes to
// `refusal`; a file that cannot be opened is logged as "fail open <path>".
int jsonFileLoad(const QString &path, QJsonObject &obj, qint64 maxBytes, QString *refusal = nullptr);
