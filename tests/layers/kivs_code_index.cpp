/*
 * Builds an index of a C++ source tree from two separate readings of it. Each .h and .cpp file is
 * scanned character by character into code, literals, statements and comments, and one ctags run
 * over the same tree supplies the tags, parsed from its JSON lines. The two halves meet through
 * the path relative to the root, so Source::rel and Tag::file must be spelled alike. The CodeIndex
 * constructor does all this work and leaves an error text on failure; the queries after it only
 * read. The blanked copies keep the length of the text, so one offset fits them all.
 */
#include "kivs_code_index.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace kivsrules {

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale; the bytes of a UTF-8 sequence
// are no identifier characters.
bool isIdentStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isIdentChar(char c)
{
    return isIdentStart(c) || (c >= '0' && c <= '9');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Binary mode keeps the bytes as they stand, so offsets count bytes and a "\r" stays in the text.
// A file that cannot be opened reads as empty.
std::string readText(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Inside single quotes the shell takes no character specially but the quote itself, so each quote
// closes the string, adds an escaped one and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// --- the JSON lines ctags writes: flat objects of strings, numbers and booleans ---------------------

void appendUtf8(unsigned code, std::string *out)
{
    // Each branch writes the lead byte and then six bits per following byte: 0xE9 gives 0xC0 | 3 =
    // 0xC3 and 0x80 | 0x29 = 0xA9.
    if (code < 0x80) {
        *out += char(code);
    } else if (code < 0x800) {
        *out += char(0xC0 | (code >> 6));
        *out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out += char(0xE0 | (code >> 12));
        *out += char(0x80 | ((code >> 6) & 0x3F));
        *out += char(0x80 | (code & 0x3F));
    } else {
        *out += char(0xF0 | (code >> 18));
        *out += char(0x80 | ((code >> 12) & 0x3F));
        *out += char(0x80 | ((code >> 6) & 0x3F));
        *out += char(0x80 | (code & 0x3F));
    }
}

// Reads exactly four digits of either case, "00e9" as 0xE9. On false *value may hold part of a
// number, so callers use it only after true.
bool readHex4(const std::string &s, size_t at, unsigned *value)
{
    if (at + 4 > s.size())
        return false;
    *value = 0;
    for (size_t k = at; k < at + 4; ++k) {
        const char c = s[k];
        *value <<= 4;
        if (isDigit(c))
            *value |= unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            *value |= unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            *value |= unsigned(c - 'A' + 10);
        else
            return false;
    }
    return true;
}

// A JSON string starting at s[*at] == '"'; *at ends one past the closing quote.
bool readJsonString(const std::string &s, size_t *at, std::string *out)
{
    // *at moves only on success; on failure the caller still has the old position, and *out may
    // hold the part read so far.
    size_t i = *at + 1;
    out->clear();
    while (i < s.size() && s[i] != '"') {
        if (s[i] != '\\') {
            *out += s[i++];
            continue;
        }
        if (++i >= s.size())
            return false;
        const char e = s[i++];
        switch (e) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'u': {
            unsigned code = 0;
            if (!readHex4(s, i, &code))
                return false;
            i += 4;
            unsigned low = 0;
            // A character beyond 0xFFFF is written as two escapes. i already stands past the first
            // four digits, so the second escape takes six more characters. D83D and DE00 give
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (code >= 0xD800 && code < 0xDC00 && s.compare(i, 2, "\\u") == 0 && readHex4(s, i + 2, &low)) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
            appendUtf8(code, out);
            break;
        }
        default: *out += e; break; // \" \\ \/
        }
    }
    // The text ended before a closing quote, so a line that was cut off is refused instead of
    // being read in part.
    if (i >= s.size())
        return false;
    *at = i + 1;
    return true;
}

// One line of ctags output as key -> value (numbers and booleans as their text).
bool readJsonObject(const std::string &s, std::map<std::string, std::string> *fields)
{
    // Reads flat objects only. Text after the closing brace is not looked at, and a key that comes
    // twice keeps its last value. On false *fields may already hold the pairs read before the
    // fault.
    size_t i = 0;
    auto skip = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r'))
            ++i;
    };
    skip();
    if (i >= s.size() || s[i] != '{')
        return false;
    ++i;
    while (true) {
        skip();
        if (i < s.size() && s[i] == '}')
            return true;
        std::string key, value;
        if (i >= s.size() || s[i] != '"' || !readJsonString(s, &i, &key))
            return false;
        skip();
        if (i >= s.size() || s[i++] != ':')
            return false;
        skip();
        if (i < s.size() && s[i] == '"') {
            if (!readJsonString(s, &i, &value))
                return false;
        } else {
            // A value without quotes runs to the next "," or "}" and is kept as text: "line": 12,
            // stores "12", which toInt turns into a number later.
            const size_t start = i;
            while (i < s.size() && s[i] != ',' && s[i] != '}')
                ++i;
            value = s.substr(start, i - start);
            while (!value.empty() && value.back() == ' ')
                value.pop_back();
        }
        (*fields)[key] = value;
        skip();
        if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
        }
        if (i < s.size() && s[i] == '}')
            return true;
        return false;
    }
}

// A missing key, a text that is no number and a number too large for int all give 0, which for
// "end" is the value that Tag reads as no end given.
int toInt(const std::map<std::string, std::string> &fields, const char *key)
{
    const auto it = fields.find(key);
    if (it == fields.end())
        return 0;
    try {
        return std::stoi(it->second);
    } catch (...) {
        return 0;
    }
}

std::string field(const std::map<std::string, std::string> &fields, const char *key)
{
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// --- joining the pieces of one statement -----------------------------------------------------------

// Between two pieces of one string stand only blanks, parentheses, "+", the wrappers that turn a
// literal into a string object, and ALL_CAPS macro names (which expand to literals, as
// KIVS_SQL_TRANSFER_TASK does).
bool joinsPieces(const std::string &between)
{
    // The text between two literals comes from Source::code, so comments there are blanks already.
    // An empty stretch joins; a comma, a semicolon or an ordinary name does not, so the two
    // arguments in f("a", "b") stay two statements.
    static const std::set<std::string> wrappers = {"QStringLiteral", "QLatin1String", "QLatin1StringView",
                                                   "QString",        "QByteArrayLiteral", "QByteArray"};
    if (between.size() > 400)
        return false;
    size_t i = 0;
    while (i < between.size()) {
        const char c = between[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')' || c == '+') {
            ++i;
            continue;
        }
        if (!isIdentStart(c))
            return false;
        size_t j = i;
        while (j < between.size() && isIdentChar(between[j]))
            ++j;
        const std::string word = between.substr(i, j - i);
        // At least two characters, the first a capital: KIVS_SQL_TRANSFER_TASK passes, while a
        // one-letter name or one with a small letter in it ends the statement.
        const bool macro = word.size() >= 2 && word[0] >= 'A' && word[0] <= 'Z'
                           && std::all_of(word.begin(), word.end(), [](char w) {
                                  return (w >= 'A' && w <= 'Z') || isDigit(w) || w == '_';
                              });
        if (!macro && !wrappers.count(word))
            return false;
        i = j;
    }
    return true;
}

} // namespace

std::string Tag::qualifiedName() const
{
    // The hexadecimal digits after "__anon" are dropped with it, so names stay the same when ctags
    // numbers its scopes differently: "__anon1a2b::Run" becomes "(anon)::Run".
    std::string full = scope.empty() ? name : scope + "::" + name;
    std::string out;
    size_t i = 0;
    while (i < full.size()) {
        if (full.compare(i, 6, "__anon") == 0) {
            size_t j = i + 6;
            while (j < full.size() && std::isxdigit(static_cast<unsigned char>(full[j])))
                ++j;
            out += "(anon)";
            i = j;
            continue;
        }
        out += full[i++];
    }
    return out;
}

Source lexSource(const std::string &rel, const std::string &text)
{
    // One pass over the text. Each branch handles one kind of token, moves i past it and adds the
    // line breaks it jumped over to `line`. A branch must take its token whole, because a quote or
    // "//" left behind would be read as the start of something new.
    Source s;
    s.rel = rel;
    const size_t slash = rel.find('/');
    s.folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    s.code = text;
    const size_t n = text.size();
    // Line breaks survive, so line numbers worked out from the text hold for the blanked copies as
    // well.
    auto blank = [&](size_t a, size_t b) {
        for (size_t k = a; k < b; ++k) {
            if (s.code[k] != '\n')
                s.code[k] = ' ';
        }
    };
    auto linesIn = [&](size_t a, size_t b) { return int(std::count(text.begin() + a, text.begin() + b, '\n')); };

    // A comment's text with its line breaks and runs of blanks as one blank each; `lineComment`
    // joins it to the comment run of the line before when that was a "//" line too.
    int lastLineComment = -1;
    // `at` is at least 1, so the -1 in lastLineComment matches no line and a block comment or the
    // file's start begins a new run. Code in front of the "//" does not matter: trailing comments
    // on neighbouring lines join too.
    auto addComment = [&](int at, const std::string &raw, bool lineComment, int lastLine) {
        std::string flat;
        for (char k : raw) {
            const bool space = k == ' ' || k == '\t' || k == '\n' || k == '\r';
            if (space && (flat.empty() || flat.back() == ' '))
                continue;
            flat += space ? ' ' : k;
        }
        while (!flat.empty() && flat.back() == ' ')
            flat.pop_back();
        if (lineComment && lastLineComment == at - 1 && !s.comments.empty()) {
            Comment &run = s.comments.back();
            if (!run.text.empty() && !flat.empty())
                run.text += ' ';
            run.starts.push_back({run.text.size(), at});
            run.text += flat;
        } else {
            s.comments.push_back({at, flat, {{0, at}}});
        }
        lastLineComment = lineComment ? lastLine : -1;
    };

    int line = 1;
    size_t i = 0;
    size_t charPrefix = std::string::npos; // where a prefixed character literal's prefix began
    while (i < n) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            size_t j = i;
            // A backslash before the line break carries the comment on to the next line. The break
            // that ends it is left for the main loop to count.
            while (j < n && !(text[j] == '\n' && text[j - 1] != '\\'))
                ++j;
            const int first = line;
            line += linesIn(i, j);
            addComment(first, text.substr(i + 2, j - i - 2), true, line);
            blank(i, j);
            i = j;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const size_t close = text.find("*/", i + 2);
            const size_t j = close == std::string::npos ? n : close + 2;
            const int first = line;
            line += linesIn(i, j);
            addComment(first, text.substr(i + 2, (close == std::string::npos ? n : close) - i - 2), false, line);
            blank(i, j);
            i = j;
            continue;
        }
        // Must be tested before the quote branch: the ' in 1'000 would otherwise open a character
        // literal.
        if (isDigit(c)) {
            // A number, digit separators (1'000) and suffixes included.
            while (i < n && (isIdentChar(text[i]) || text[i] == '.' || text[i] == '\''))
                ++i;
            continue;
        }
        size_t quote = i;
        bool raw = false;
        if (isIdentStart(c)) {
            // An identifier is taken whole, so only a complete word counts as a prefix: the u at
            // the end of menu"x" does not belong to the literal.
            size_t j = i;
            while (j < n && isIdentChar(text[j]))
                ++j;
            const std::string word = text.substr(i, j - i);
            static const std::set<std::string> prefixes = {"u8", "u", "U", "L"};
            static const std::set<std::string> rawPrefixes = {"R", "u8R", "uR", "UR", "LR"};
            if (j < n && text[j] == '"' && (prefixes.count(word) || rawPrefixes.count(word))) {
                quote = j;
                raw = rawPrefixes.count(word) > 0;
            } else if (j < n && text[j] == '\'' && prefixes.count(word)) {
                charPrefix = i;
                i = j; // a character literal with its prefix: read below
                continue;
            } else {
                i = j;
                continue;
            }
        } else if (c == '\'') {
            size_t j = i + 1;
            // The step of two passes an escaped quote, as in '\''. It can carry j beyond the text,
            // hence the std::min calls below. A line break stops the search, so a stray quote
            // cannot swallow the rest of the file.
            while (j < n && text[j] != '\'' && text[j] != '\n')
                j += text[j] == '\\' ? 2 : 1;
            Literal ch;
            ch.begin = charPrefix == std::string::npos ? i : charPrefix;
            ch.end = std::min(n, j + 1);
            ch.line = line;
            ch.value = text.substr(i + 1, std::min(n, j) - i - 1);
            s.characters.push_back(std::move(ch));
            charPrefix = std::string::npos;
            i = std::min(n, j + 1);
            continue;
        } else if (c != '"') {
            ++i;
            continue;
        }

        Literal lit;
        lit.begin = i;
        lit.line = line;
        size_t j = quote + 1;
        if (raw) {
            // Quotes and backslashes mean nothing in a raw string; only ")", the delimiter and a
            // quote close it. R"x(a"b)x" has the delimiter x and the value a"b. Without that close
            // the literal takes the rest of the text.
            const size_t open = text.find('(', j);
            const std::string delimiter = open == std::string::npos ? std::string() : text.substr(j, open - j);
            const std::string close = ")" + delimiter + "\"";
            const size_t stop = open == std::string::npos ? std::string::npos : text.find(close, open + 1);
            if (stop == std::string::npos) {
                lit.value = text.substr(j);
                j = n;
            } else {
                lit.value = text.substr(open + 1, stop - open - 1);
                j = stop + close.size();
            }
        } else {
            while (j < n && text[j] != '"' && text[j] != '\n') {
                // Both characters of an escape are copied as written, so \" does not end the
                // literal. A backslash before a line break is passed the same way, which is why
                // linesIn is needed for plain strings too.
                if (text[j] == '\\' && j + 1 < n) {
                    lit.value += text.substr(j, 2);
                    j += 2;
                    continue;
                }
                lit.value += text[j++];
            }
            j = std::min(n, j + 1);
        }
        lit.end = j;
        line += linesIn(i, j);
        s.literals.push_back(std::move(lit));
        i = j;
    }

    // Only neighbouring string literals are compared. A macro between two pieces allows the join
    // but adds no text, so "FROM " NAME " WHERE" reads as "FROM  WHERE" here.
    for (size_t k = 0; k < s.literals.size(); ++k) {
        const Literal &lit = s.literals[k];
        if (k > 0 && joinsPieces(s.code.substr(s.literals[k - 1].end, lit.begin - s.literals[k - 1].end)))
            s.statements.back().text += lit.value;
        else
            s.statements.push_back({lit.line, lit.value});
    }

    // The literals' offsets were recorded from the prefix on, so u8 or R is blanked along with the
    // quotes.
    s.bare = s.code;
    for (const std::vector<Literal> *list : {&s.literals, &s.characters}) {
        for (const Literal &lit : *list) {
            for (size_t k = lit.begin; k < lit.end && k < n; ++k) {
                if (s.bare[k] != '\n')
                    s.bare[k] = ' ';
            }
        }
    }
    // Ascending by construction, which the binary search in Source::lineAt relies on. A text that
    // ends in a line break gets one last entry equal to its length.
    s.lineStarts.push_back(0);
    for (size_t k = 0; k < n; ++k) {
        if (text[k] == '\n')
            s.lineStarts.push_back(k + 1);
    }
    return s;
}

int Comment::lineAt(size_t offset) const
{
    int at = line;
    // The last start not beyond the offset wins. A block comment has a single start, so all its
    // offsets give its first line.
    for (const auto &[start, startLine] : starts) {
        if (start > offset)
            break;
        at = startLine;
    }
    return at;
}

int Source::lineAt(size_t offset) const
{
    // The count of line starts at or before the offset is the 1-based line: with starts 0, 5 and
    // 9, offset 5 gives 2.
    return int(std::upper_bound(lineStarts.begin(), lineStarts.end(), offset) - lineStarts.begin());
}

int parameterCount(const std::string &signature)
{
    if (signature.empty() || signature[0] != '(')
        return 0;
    // Counts the commas at depth 1 and adds one, so "(const QMap<int, int> & m, int n)" gives 2:
    // the comma inside <> stands at depth 2. `first` collects the first parameter without blanks,
    // which tells "void" from "void *p".
    int depth = 0;
    int count = 0;
    bool content = false;
    std::string first;
    for (size_t i = 0; i < signature.size(); ++i) {
        const char c = signature[i];
        if (c == '(' || c == '<' || c == '[' || c == '{') {
            if (++depth == 1)
                continue;
        } else if (c == ')' || c == '>' || c == ']' || c == '}') {
            if (--depth == 0)
                break;
        } else if (depth == 1 && c == ',') {
            ++count;
            continue;
        }
        if (depth >= 1 && c != ' ') {
            content = true;
            if (count == 0)
                first += c;
        }
    }
    if (!content || (count == 0 && first == "void"))
        return 0;
    return count + 1;
}

CodeIndex::CodeIndex(const fs::path &root, const std::string &ctags)
{
    std::vector<fs::path> files;
    std::error_code ec;
    // Opening and stepping report trouble through ec instead of an exception. The first error ends
    // the walk, and the constructor returns with neither sources nor tags.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        if (it->is_regular_file() && (ext == ".h" || ext == ".cpp"))
            files.push_back(it->path());
    }
    if (ec) {
        m_error = "cannot read " + root.string() + ": " + ec.message();
        return;
    }
    // The walk's order is unspecified; sorting gives sources(), and the findings that follow its
    // order, the same sequence on each run.
    std::sort(files.begin(), files.end());
    for (const fs::path &path : files)
        m_sources.push_back(lexSource(fs::relative(path, root).generic_string(), readText(path)));

    // One run over the whole tree; its own diagnostics arrive on the same stream as lines that are
    // not JSON and are kept for the error text.
    const std::string command = "cd " + shellQuoted(root.string()) + " && " + shellQuoted(ctags)
                                + " --output-format=json --fields=+neKS --kinds-C++=+p --sort=no --languages=C++"
                                  " --langmap=C++:.h.cpp -R -f - . 2>&1";
    // popen starts a shell, which is why both paths are quoted above. A ctags that does not exist
    // therefore shows up in the exit status, not as a null pipe.
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        m_error = "cannot start " + ctags;
        return;
    }
    std::string output;
    char buffer[65536];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    // The output is read to its end first, so ctags is not cut off while it still writes.
    const int status = pclose(pipe);
    std::string diagnostics;
    size_t start = 0;
    while (start < output.size()) {
        size_t stop = output.find('\n', start);
        if (stop == std::string::npos)
            stop = output.size();
        const std::string text = output.substr(start, stop - start);
        start = stop + 1;
        std::map<std::string, std::string> fields;
        if (text.empty() || text[0] != '{' || !readJsonObject(text, &fields)) {
            if (!text.empty())
                diagnostics += text + "\n";
            continue;
        }
        if (field(fields, "_type") != "tag")
            continue;
        Tag tag;
        tag.file = field(fields, "path");
        // The run over "." puts "./" before the paths; without it they equal Source::rel, by which
        // tagsOf finds them.
        if (tag.file.rfind("./", 0) == 0)
            tag.file = tag.file.substr(2);
        tag.name = field(fields, "name");
        tag.kind = field(fields, "kind");
        tag.scope = field(fields, "scope");
        tag.scopeKind = field(fields, "scopeKind");
        tag.signature = field(fields, "signature");
        tag.typeref = field(fields, "typeref");
        tag.line = toInt(fields, "line");
        tag.end = toInt(fields, "end");
        m_tags.push_back(std::move(tag));
    }
    // ctags walks directories in the order the file system gives; findings come in path order.
    std::stable_sort(m_tags.begin(), m_tags.end(),
                     [](const Tag &a, const Tag &b) { return a.file != b.file ? a.file < b.file : a.line < b.line; });
    // Only after the sort, since the map stores positions in m_tags.
    for (size_t k = 0; k < m_tags.size(); ++k)
        m_tagsByFile[m_tags[k].file].push_back(k);
    const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A tree without any source file may have no tags. On failure the tags are dropped but the
    // sources stay, so a caller must ask error() rather than look for an empty index.
    if (!exited || (m_tags.empty() && !m_sources.empty())) {
        m_error = ctags + " did not index " + root.string()
                  + " (universal-ctags with JSON output is needed; scripts/install-deps.sh installs it): "
                  + (diagnostics.empty() ? std::string("no output") : diagnostics);
        m_tags.clear();
        m_tagsByFile.clear();
    }
}

// The pointers lead into m_tags and hold as long as this index does. A file without tags gives an
// empty list.
std::vector<const Tag *> CodeIndex::tagsOf(const std::string &rel) const
{
    std::vector<const Tag *> out;
    const auto it = m_tagsByFile.find(rel);
    if (it != m_tagsByFile.end()) {
        for (size_t k : it->second)
            out.push_back(&m_tags[k]);
    }
    return out;
}

std::string CodeIndex::whereIs(const std::string &rel, int line) const
{
    static const std::set<std::string> kinds = {"function", "prototype", "class", "struct", "union", "variable"};
    const Tag *best = nullptr;
    for (const Tag *t : tagsOf(rel)) {
        if (!kinds.count(t->kind) || t->end < line || t->line > line)
            continue;
        if (!best || t->end - t->line <= best->end - best->line)
            best = t;
    }
    return best ? best->qualifiedName() : std::string();
}

} // namespace kivsrules
