#include "kivs_house_rules.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace kivsrules {

namespace {

bool isIdentChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string upper(std::string text)
{
    for (char &c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isFunctionKind(const Tag &t)
{
    return t.kind == "function" || t.kind == "prototype";
}

// --- what stands around a literal ---------------------------------------------------------------------

// The calls that turn a literal into a string object; a test through one of them is still a test.
bool isWrapper(const std::string &name)
{
    static const std::set<std::string> names = {"QLatin1String", "QLatin1StringView", "QStringLiteral", "QString",
                                                "QStringView",   "QByteArray",        "QByteArrayLiteral",
                                                "QLatin1Char",   "std::string",       "std::string_view"};
    return names.count(name) > 0;
}

struct Surroundings {
    std::string before; // the code before the literal, trailing blanks and one wrapper opening removed
    std::string after;  // the code after it, leading blanks, a suffix and the wrapper's ")" removed
};

void trimRight(std::string *text)
{
    while (!text->empty() && isBlank(text->back()))
        text->pop_back();
}

// The identifier (with "::" steps) that ends `text`, which ends just before an opening parenthesis.
std::string trailingName(const std::string &text)
{
    size_t start = text.size();
    while (start > 0 && (isIdentChar(text[start - 1]) || text[start - 1] == ':'))
        --start;
    return text.substr(start);
}

Surroundings surroundings(const Source &s, const Literal &lit)
{
    Surroundings out;
    const size_t from = lit.begin > 160 ? lit.begin - 160 : 0;
    out.before = s.code.substr(from, lit.begin - from);
    trimRight(&out.before);
    bool wrapped = false;
    if (!out.before.empty() && out.before.back() == '(') {
        std::string head = out.before.substr(0, out.before.size() - 1);
        trimRight(&head);
        const std::string name = trailingName(head);
        if (isWrapper(name)) {
            out.before = head.substr(0, head.size() - name.size());
            trimRight(&out.before);
            wrapped = true;
        }
    }
    size_t i = lit.end;
    while (i < s.code.size() && isIdentChar(s.code[i])) // a literal suffix: "E"_L1
        ++i;
    while (i < s.code.size() && isBlank(s.code[i]))
        ++i;
    if (wrapped && i < s.code.size() && s.code[i] == ')') {
        ++i;
        while (i < s.code.size() && isBlank(s.code[i]))
            ++i;
    }
    out.after = s.code.substr(i, 40);
    return out;
}

bool endsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool comparedWith(const Surroundings &around)
{
    return endsWith(around.before, "==") || endsWith(around.before, "!=") || around.after.rfind("==", 0) == 0
           || around.after.rfind("!=", 0) == 0;
}

bool passedToTest(const Surroundings &around)
{
    static const std::set<std::string> tests = {"startsWith", "starts_with", "contains", "indexOf",
                                                "lastIndexOf", "find",       "rfind",    "compare"};
    if (around.before.empty() || around.before.back() != '(')
        return false;
    std::string head = around.before.substr(0, around.before.size() - 1);
    trimRight(&head);
    std::string name = trailingName(head);
    const size_t colon = name.rfind(':');
    if (colon != std::string::npos)
        name = name.substr(colon + 1);
    return tests.count(name) > 0;
}

// --- statements as words --------------------------------------------------------------------------------

// Identifiers (and "%1" placeholders) as words, every other non-blank character on its own.
std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (isBlank(c) || c == '\\') { // an escape's backslash ("\n" written in the literal) separates
            if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 't'))
                ++i;
            ++i;
            continue;
        }
        if (isIdentChar(c) || (c == '%' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
            size_t j = i + 1;
            while (j < text.size() && isIdentChar(text[j]))
                ++j;
            out.push_back(text.substr(i, j - i));
            i = j;
            continue;
        }
        out.push_back(std::string(1, c));
        ++i;
    }
    return out;
}

bool sameWord(const std::string &a, const char *b)
{
    return upper(a) == b;
}

bool isName(const std::string &word)
{
    return !word.empty() && (std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_');
}

// Where the keywords of a write stand: a capital word not glued to a path or a dotted name, so the
// "/update" of a URL or "alert.policy.update" is not taken for one.
bool keywordAt(const std::string &text, size_t at, const char *keyword)
{
    const size_t n = std::char_traits<char>::length(keyword);
    if (text.compare(at, n, keyword) != 0)
        return false;
    if (at > 0 && (isIdentChar(text[at - 1]) || text[at - 1] == '/' || text[at - 1] == '.'))
        return false;
    return at + n >= text.size() || !isIdentChar(text[at + n]);
}

// Whether the word before `at` (blanks skipped) is one of `words`.
bool previousWordIs(const std::string &text, size_t at, const std::set<std::string> &words)
{
    size_t end = at;
    while (end > 0 && isBlank(text[end - 1]))
        --end;
    size_t start = end;
    while (start > 0 && isIdentChar(text[start - 1]))
        --start;
    return words.count(text.substr(start, end - start)) > 0;
}

// After `at`: blanks, then a word; *next is set past it. Empty when the text ends or no word follows.
std::string nextWord(const std::string &text, size_t at, size_t *next, bool *blanksBefore)
{
    size_t i = at;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    *blanksBefore = i > at;
    size_t j = i;
    if (j < text.size() && text[j] == '%')
        ++j;
    while (j < text.size() && isIdentChar(text[j]))
        ++j;
    *next = j;
    return text.substr(i, j - i);
}

} // namespace

std::string describe(const std::vector<Finding> &findings)
{
    std::string text;
    for (const Finding &f : findings) {
        text += f.file + ":" + std::to_string(f.line) + ": ";
        if (!f.where.empty())
            text += f.where + ": ";
        text += f.reason + "\n";
    }
    return text;
}

std::vector<Finding> checkFunctionLengths(const CodeIndex &index)
{
    std::vector<Finding> out;
    for (const Tag &t : index.tags()) {
        if (t.kind != "function" || t.end <= 0)
            continue;
        const int lines = t.end - t.line + 1;
        if (lines > kMaxFunctionLines)
            out.push_back({t.file, t.line, t.qualifiedName(),
                           std::to_string(lines) + " lines; split it into named steps of at most "
                               + std::to_string(kMaxFunctionLines)});
    }
    return out;
}

std::vector<Finding> checkSignatureWidths(const CodeIndex &index)
{
    std::vector<Finding> out;
    for (const Tag &t : index.tags()) {
        if (!isFunctionKind(t))
            continue;
        const int count = parameterCount(t.signature);
        if (count > kMaxParameters)
            out.push_back({t.file, t.line, t.qualifiedName(),
                           std::to_string(count) + " parameters; pass a record instead"});
    }
    return out;
}

std::vector<Finding> checkClassSizes(const CodeIndex &index)
{
    std::vector<Finding> out;
    for (const Tag &c : index.tags()) {
        if ((c.kind != "class" && c.kind != "struct") || c.end <= 0)
            continue;
        const std::string scope = c.memberScope();
        int methods = 0;
        for (const Tag *t : index.tagsOf(c.file)) {
            if (isFunctionKind(*t) && t->scope == scope && t->line >= c.line && t->line <= c.end)
                ++methods;
        }
        if (methods > kMaxClassMethods)
            out.push_back({c.file, c.line, c.qualifiedName(),
                           std::to_string(methods) + " methods; split it along its seams into classes of at most "
                               + std::to_string(kMaxClassMethods)});
    }
    return out;
}

std::vector<Finding> checkStateLetterComparisons(const CodeIndex &index)
{
    std::vector<Finding> out;
    for (const Source &s : index.sources()) {
        if (s.folder == "base")
            continue;
        for (const Literal &lit : s.literals) {
            if (lit.value.size() != 1 || lit.value[0] < 'A' || lit.value[0] > 'Z')
                continue;
            if (comparedWith(surroundings(s, lit)))
                out.push_back({s.rel, lit.line, index.whereIs(s.rel, lit.line),
                               "compares a state with the letter \"" + lit.value
                                   + "\"; use base/kivs_task_state.h's names"});
        }
    }
    return out;
}

std::vector<Finding> checkTenantLookups(const CodeIndex &index, const std::string &tenantTable)
{
    std::vector<Finding> out;
    const std::string table = upper(tenantTable);
    for (const Source &s : index.sources()) {
        if (s.folder == "db")
            continue;
        for (const Statement &st : s.statements) {
            const std::vector<std::string> w = words(st.text);
            if (w.empty() || !sameWord(w[0], "SELECT"))
                continue;
            size_t k = 1;
            int depth = 0;
            for (; k < w.size(); ++k) {
                depth += w[k] == "(" ? 1 : w[k] == ")" ? -1 : 0;
                if (depth == 0 && sameWord(w[k], "FROM"))
                    break;
            }
            if (k + 2 >= w.size() || upper(w[k + 1]) != table)
                continue;
            size_t m = k + 2;
            if (sameWord(w[m], "AS"))
                ++m;
            if (m < w.size() && isName(w[m]) && !sameWord(w[m], "WHERE"))
                ++m; // the alias
            if (m >= w.size() || !sameWord(w[m], "WHERE"))
                continue;
            bool keyed = false;
            for (size_t p = m + 1; p + 2 < w.size() && !sameWord(w[p], "SELECT"); ++p) {
                if ((sameWord(w[p], "CORP_ID") || sameWord(w[p], "ID")) && w[p + 1] == "=" && w[p + 2] == "?") {
                    keyed = true;
                    break;
                }
            }
            if (keyed)
                out.push_back({s.rel, st.line, index.whereIs(s.rel, st.line),
                               "looks a tenant up in SQL of its own; use the database layer's lookup "
                               "(db/kivs_db_tenant.h)"});
        }
    }
    return out;
}

std::set<std::string> routeRowAreas(const CodeIndex &index)
{
    std::set<std::string> areas;
    for (const Source &s : index.sources()) {
        if (s.folder != "routes")
            continue;
        for (const Literal &lit : s.literals) {
            size_t k = lit.begin;
            while (k > 0 && isBlank(s.code[k - 1]))
                --k;
            if (k == 0 || s.code[k - 1] != '{' || lit.value.size() < 2 || lit.value[0] != '/')
                continue;
            const size_t slash = lit.value.find('/', 1);
            areas.insert(lit.value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1));
        }
    }
    return areas;
}

std::vector<Finding> checkUrlPrefixTests(const CodeIndex &index, const std::set<std::string> &areas)
{
    std::vector<Finding> out;
    for (const Source &s : index.sources()) {
        if (s.folder == "base" || s.folder == "routes")
            continue;
        for (const Literal &lit : s.literals) {
            if (lit.value.size() < 2 || lit.value[0] != '/')
                continue;
            const size_t slash = lit.value.find('/', 1);
            if (!areas.count(lit.value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1)))
                continue;
            const Surroundings around = surroundings(s, lit);
            if (passedToTest(around) || comparedWith(around))
                out.push_back({s.rel, lit.line, index.whereIs(s.rel, lit.line),
                               "tests the URL prefix \"" + lit.value
                                   + "\"; a request's kind is classified once in base/"});
        }
    }
    return out;
}

std::vector<std::string> tableWrites(const std::string &statement)
{
    std::vector<std::string> out;
    const std::string &t = statement;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != 'I' && t[i] != 'R' && t[i] != 'D' && t[i] != 'U')
            continue;
        size_t at = 0;
        bool blanks = false;
        // An upsert's DO UPDATE and a trigger's AFTER / BEFORE / OF UPDATE are no write of their own.
        const bool update = keywordAt(t, i, "UPDATE") && !previousWordIs(t, i, {"DO", "AFTER", "BEFORE", "OF"});
        if (keywordAt(t, i, "INSERT") || update) {
            at = i + 6;
            size_t next = at;
            const std::string word = nextWord(t, at, &next, &blanks);
            if (word == "OR") { // INSERT OR REPLACE INTO, UPDATE OR IGNORE
                nextWord(t, next, &at, &blanks);
            }
            if (!update) {
                size_t after = at;
                if (nextWord(t, at, &after, &blanks) != "INTO")
                    continue;
                at = after;
            }
        } else if (keywordAt(t, i, "REPLACE") || keywordAt(t, i, "DELETE")) {
            const bool replace = t[i] == 'R';
            at = i + (replace ? 7 : 6);
            size_t after = at;
            if (nextWord(t, at, &after, &blanks) != (replace ? "INTO" : "FROM"))
                continue;
            at = after;
        } else {
            continue;
        }
        size_t next = at;
        const std::string name = nextWord(t, at, &next, &blanks);
        if (!blanks)
            continue;
        if (name.empty() && next >= t.size()) {
            out.push_back(std::string()); // the name is joined on at run time
            continue;
        }
        const bool built = !name.empty() && name[0] == '%';
        if (!built && !isName(name))
            continue;
        if (update) {
            // The SET may stand in a piece joined on at run time, so the statement may end here.
            size_t after = next;
            const std::string set = nextWord(t, next, &after, &blanks);
            if (set != "SET" && !(set.empty() && after >= t.size()))
                continue;
        }
        out.push_back(built ? std::string() : lower(name));
        i = next - 1; // past the name: the REPLACE of INSERT OR REPLACE INTO is not a second write
    }
    return out;
}

OwnerMap readOwnerMap(const fs::path &path, std::vector<Finding> *problems)
{
    OwnerMap map;
    map.path = path.generic_string();
    std::ifstream in(path);
    if (!in) {
        problems->push_back({map.path, 0, {}, "cannot read the owner map"});
        return map;
    }
    std::string text;
    int lineNo = 0;
    auto fault = [&](const std::string &why) { problems->push_back({map.path, lineNo, {}, why}); };
    while (std::getline(in, text)) {
        ++lineNo;
        const size_t hash = text.find('#');
        if (hash != std::string::npos)
            text = text.substr(0, hash);
        std::istringstream line(text);
        std::vector<std::string> parts;
        std::string part;
        while (line >> part)
            parts.push_back(part);
        if (parts.empty())
            continue;
        if (parts[0] == "exempt") {
            if (parts.size() != 2)
                fault("write \"exempt <path prefix>\"");
            else
                map.exempt.push_back(parts[1]);
            continue;
        }
        if (parts[0] == "built") {
            if (parts.size() < 3) {
                fault("write \"built <file> <table>...\"");
                continue;
            }
            const std::string key = "built " + parts[1];
            if (map.lineOf.count(key)) {
                fault("\"" + parts[1] + "\" is named twice");
                continue;
            }
            map.lineOf[key] = lineNo;
            for (size_t k = 2; k < parts.size(); ++k)
                map.built[parts[1]].push_back(lower(parts[k]));
            continue;
        }
        const std::string table = lower(parts[0]);
        if (parts.size() >= 2 && parts[1].size() > 1 && parts[1][0] == '+') {
            const std::string folder = parts[1].substr(1);
            if (parts.size() < 3) {
                fault("say why " + folder + " writes " + table + " besides its owner");
                continue;
            }
            std::string why;
            for (size_t k = 2; k < parts.size(); ++k)
                why += (why.empty() ? "" : " ") + parts[k];
            const std::string key = table + " +" + folder;
            if (map.lineOf.count(key)) {
                fault(key + " is named twice");
                continue;
            }
            map.lineOf[key] = lineNo;
            map.also[table][folder] = why;
            continue;
        }
        if (parts.size() != 2) {
            fault("write \"<table> <owner folder>\"");
            continue;
        }
        if (map.owner.count(table)) {
            fault(table + " has one owner; it is named again here");
            continue;
        }
        map.owner[table] = parts[1];
        map.lineOf[table] = lineNo;
    }
    return map;
}

std::vector<Finding> checkTableOwners(const CodeIndex &index, const OwnerMap &map)
{
    std::vector<Finding> out;
    std::set<std::string> written;                      // tables some code writes
    std::set<std::pair<std::string, std::string>> also; // (table, folder) second writers in use
    std::set<std::string> builtFiles;                   // files whose statements build a table name

    auto judge = [&](const Source &s, const Statement &st, const std::string &table) {
        written.insert(table);
        const auto owner = map.owner.find(table);
        if (owner == map.owner.end()) {
            out.push_back({s.rel, st.line, index.whereIs(s.rel, st.line),
                           "writes " + table + ", which has no owner in " + map.path + "; name its owner folder there"});
            return;
        }
        if (owner->second == s.folder)
            return;
        const auto second = map.also.find(table);
        if (second != map.also.end() && second->second.count(s.folder)) {
            also.insert({table, s.folder});
            return;
        }
        out.push_back({s.rel, st.line, index.whereIs(s.rel, st.line),
                       "writes " + table + ", which " + owner->second + "/ owns; call the owner's service instead"});
    };

    for (const Source &s : index.sources()) {
        const bool exempt = std::any_of(map.exempt.begin(), map.exempt.end(),
                                        [&](const std::string &prefix) { return s.rel.rfind(prefix, 0) == 0; });
        if (exempt)
            continue;
        for (const Statement &st : s.statements) {
            for (const std::string &table : tableWrites(st.text)) {
                if (!table.empty()) {
                    judge(s, st, table);
                    continue;
                }
                const auto built = map.built.find(s.rel);
                if (built == map.built.end()) {
                    out.push_back({s.rel, st.line, index.whereIs(s.rel, st.line),
                                   "writes a table whose name is built at run time; name the tables it writes on a "
                                   "\"built " + s.rel + " <table>...\" line of " + map.path});
                    continue;
                }
                builtFiles.insert(s.rel);
                for (const std::string &name : built->second)
                    judge(s, st, name);
            }
        }
    }

    // The map keeps to what the code does: an entry nothing needs goes.
    for (const auto &[table, folder] : map.owner) {
        if (!written.count(table))
            out.push_back({map.path, map.lineOf.at(table), {}, "no code writes " + table + " any more; drop its line"});
    }
    for (const auto &[table, folders] : map.also) {
        for (const auto &[folder, why] : folders) {
            if (!also.count({table, folder}))
                out.push_back({map.path, map.lineOf.at(table + " +" + folder), {},
                               folder + " no longer writes " + table + " besides its owner; drop the line"});
        }
    }
    for (const auto &[file, tables] : map.built) {
        if (!builtFiles.count(file))
            out.push_back({map.path, map.lineOf.at("built " + file), {},
                           file + " builds no table name any more; drop the line"});
    }
    return out;
}

} // namespace kivsrules
