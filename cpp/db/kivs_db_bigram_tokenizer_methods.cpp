// The tokenizer's methods. They call nothing of SQLite's but the callback FTS5 hands them, so that
// the server and the loadable extension for the sqlite3 shell, which reaches SQLite only through
// the routines the loading program passes, share them.
#include "db/kivs_db_bigram_tokenizer.h"

#include <sqlite3.h>

#include <cstring>

namespace {

// The tokenizer keeps no state: every instance is this one object.
Fts5Tokenizer *sharedInstance()
{
    static char instance;
    return reinterpret_cast<Fts5Tokenizer *>(&instance);
}

int create(void *, const char **, int nArg, Fts5Tokenizer **out)
{
    // It takes no options; one given is a mistake in the table's definition.
    if (nArg > 0)
        return SQLITE_ERROR;
    *out = sharedInstance();
    return SQLITE_OK;
}

void destroy(Fts5Tokenizer *) {}

// The length of the UTF-8 character starting at `at`: 1 for a byte that does not start a whole
// character, so that no text, however malformed, stops the tokenizer.
int charLength(const unsigned char *at, const unsigned char *end)
{
    const unsigned char lead = *at;
    const int length = lead < 0x80 ? 1 : lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 1;
    if (length > end - at)
        return 1;
    for (int i = 1; i < length; ++i) {
        if ((at[i] & 0xC0) != 0x80)
            return 1;
    }
    return length;
}

// Appends the character at `at` to `out`, an ASCII capital as its small letter (as LIKE compares).
int appendFolded(char *out, const unsigned char *at, int length)
{
    if (length == 1 && *at >= 'A' && *at <= 'Z') {
        *out = char(*at + ('a' - 'A'));
        return 1;
    }
    std::memcpy(out, at, size_t(length));
    return length;
}

// A C0 control character or DEL. It separates: no term holds one. FTS5 keeps the terms of pending
// rows as strings ended by a NUL, so a term holding one is cut short and the index written from it
// is damaged (its integrity check calls it malformed, and merging its segments fails, refusing the
// record that set the merge off). No search looks for any control character through this index
// (kivsAuditBigramMatch refuses such texts), so the others are not worth their space either.
bool isSeparator(const unsigned char *at, int length)
{
    return length == 1 && (*at < 0x20 || *at == 0x7F);
}

int tokenize(Fts5Tokenizer *, void *ctx, int flags, const char *text, int bytes,
             int (*token)(void *, int, const char *, int, int, int))
{
    const auto *begin = reinterpret_cast<const unsigned char *>(text);
    const auto *end = begin + (bytes > 0 ? bytes : 0);
    const bool query = (flags & FTS5_TOKENIZE_QUERY) != 0;
    // A query of one character looks for that character, a longer one for its pairs; a document
    // holds both, so that either finds it.
    const bool single = query && begin != end && charLength(begin, end) == end - begin;
    const bool characters = !query || single;
    char buffer[8];
    int previousStart = -1;
    int previousLength = 0;
    for (const unsigned char *at = begin; at < end;) {
        const int length = charLength(at, end);
        const int start = int(at - begin);
        if (isSeparator(at, length)) {
            previousStart = -1;
            at += length;
            continue;
        }
        if (characters) {
            const int n = appendFolded(buffer, at, length);
            if (const int rc = token(ctx, 0, buffer, n, start, start + length); rc != SQLITE_OK)
                return rc;
        }
        if (previousStart >= 0) {
            int n = appendFolded(buffer, begin + previousStart, previousLength);
            n += appendFolded(buffer + n, at, length);
            if (const int rc = token(ctx, 0, buffer, n, previousStart, start + length); rc != SQLITE_OK)
                return rc;
        }
        previousStart = start;
        previousLength = length;
        at += length;
    }
    return SQLITE_OK;
}

} // namespace

fts5_tokenizer *kivsBigramTokenizerMethods()
{
    // FTS5 copies the methods when a tokenizer is registered; one record serves every connection.
    static fts5_tokenizer methods{create, destroy, tokenize};
    return &methods;
}
