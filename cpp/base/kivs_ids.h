// Identifiers of the task model: task ids, display numbers, file ids, chunk names, the tenant
// storage segment, the safe-identifier and file-name tests and the destination-address parser;
// and the boot identity of this process.
#pragma once
#include <QString>

// Non-empty and made only of ASCII letters, ASCII digits, "-" and "_".
bool isSafeId(const QString &text);

// The longest corp id sign-in looks up.
inline constexpr int kKivsMaxCorpIdLength = 128;
// A corp id a tenant can have: a safe id (it stands in the file channel's paths and in peers'
// transfer requests) of at most kKivsMaxCorpIdLength characters (sign-in finds no longer one).
bool isValidCorpId(const QString &text);

// Whether `text` holds a control character (C0 below 0x20, DEL 0x7F, C1 0x80-0x9F, as the log
// escapes them) or a line or paragraph separator (U+2028, U+2029): no single-line text a person
// gives that others see (a name, code, address or id: an account, a file, a library file, a group,
// a task's subject, a contact's display name, e-mail address, mobile number and title, a
// department's code, a role's name, a legal hold's event type) holds one. The one test of that
// set: every such text is refused through it.
bool hasControlCharacter(const QString &text);
// The same test for a text written over several lines (an approval note, a decision's comment, a
// legal hold's reason): line feed, carriage return and tab are its own, and so are the separators
// of lines and paragraphs; every other character hasControlCharacter finds is refused in it as in
// a name. Its bidirectional controls stay: a note is read as a text, not taken for a name.
bool hasControlCharacterBesidesLineBreaks(const QString &text);
// hasControlCharacter, and the bidirectional embedding, override and isolate controls (U+202A to
// U+202E, U+2066 to U+2069), for a name shown to other users (an account's display name, a file's,
// a group's, a department's or a role's name): "invoice" U+202E "fdp.exe" would be shown as
// "invoiceexe.pdf" and saved under that name. Letters of right-to-left scripts are ordinary text.
bool hasControlOrBidiCharacter(const QString &text);

// A file's own name as a sender gives it and a recipient downloads it: 1 to 255 bytes of UTF-8
// without "/", "\\" or a character hasControlOrBidiCharacter finds. The download headers and the
// names that files are saved under take nothing else.
bool isSafeFileName(const QString &name);

// Exactly six ASCII digits; the index is stored through `index` only when the name is valid.
bool parseChunkName(const QString &text, int *index = nullptr);

// 26 Crockford Base32 characters: 10 of creation time (ms), 16 of random.
QString makeTaskId();
// The task id every share link of a personal library file is stored under: no task has it, and a
// policy row under it is read as a library share link. A made task id never equals it (it is not
// Base32); a task id that comes from outside must be refused when it does.
inline const QString kKivsLibraryTaskId = QStringLiteral("__library__");
// "FOP" followed by a fresh task id: the id of a file outbound policy row.
QString makeFileOutboundPolicyId();

// Zero-padded to at least 6 digits; empty for 0 or negative.
QString makeDisplayNo(qint64 number);
// "F" and the number zero-padded to at least 6 digits; empty for 0 or negative.
QString makeFileId(qint32 number);
// A chunk's name has exactly six digits, so a file has at most this many chunks.
inline constexpr qint32 kMaxChunkNames = 1000000;
// Exactly 6 digits; empty outside 0..999999.
QString makeChunkName(qint32 index);
// "tenant-<id>"; empty for 0 or negative.
QString tenantStorageSegment(qint64 tenantId);
// "tenant-" and digits only: the form of a tenant's folder level. The storage inventory charges
// whatever lies under a path component of this form to that tenant, so no name below the tenant
// level (a peer's task or file id, an export folder) may take it.
bool isTenantStorageSegmentForm(const QString &text);

struct DstTarget {
    QString user;
    QString node;
    QString kind;  // "user", "xferUser", "email" or "invalid"
    QString type;  // "user", "email", or empty when invalid
    QString address;
};

DstTarget parseDst(const QString &address);

// The boot identity of this process: 32 random lower-case hex characters, made once, the first
// time it is asked for (the server asks at start-up). Every claim, lease and job a worker takes
// carries it, so that a restarted server can tell the work its own earlier process left behind
// from work another live process holds.
const QString &kivsProcessBootId();

// Whose boot-scoped work a statement reaches: what this process holds (an ordered stop gives it
// back), or what every earlier process of the node left (a start takes it over).
enum class KivsBootWork { ThisProcess, EarlierProcesses };
// The SQL comparison of a row's boot identity with this process's that selects that work: "=" or
// "<>".
QLatin1String kivsBootIdComparison(KivsBootWork work);
