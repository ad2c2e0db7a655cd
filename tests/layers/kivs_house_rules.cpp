/*
 * Checks a CodeIndex against a set of project rules and returns what breaks them as findings that
 * describe() prints. The size checks read only tags. The checks on states, URLs and gate calls
 * look at literals or names in the sources and judge them by the code around them. The table
 * checks take SQL apart word by word, read the owner map from its own file and compare the two, in
 * both directions. The checks do not ask CodeIndex::error(), so the caller has to do that before
 * it trusts an empty result.
 */
#include "kivs_house_rules.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;

namespace kivsrules {

namespace {

// The cast is needed: std::isalnum is undefined for negative values, and a byte of a UTF-8
// sequence can be one in a plain char.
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

// A declaration and its definition are two tags, and a check that uses this judges both.
bool isFunctionKind(const Tag &t)
{
    return t.kind == "function" || t.kind == "prototype";
}

// --- what stands around a literal ---------------------------------------------------------------------

// The calls that turn a literal into a string object; a test through one of them is still a test.
bool isWrapper(const std::string &name)
{
    // Names with "std::" can match because trailingName keeps the "::" steps of what it reads.
    static const std::set<std::string> names = {"QLatin1String", "QLatin1StringView", "QStringLiteral", "QString",
                                                "QStringView",   "QByteArray",        "QByteArrayLiteral",
                                                "QLatin1Char",   "std::string",       "std::string_view"};
    return names.count(name) > 0;
}

// For the literal in if (s == QStringLiteral("E")) the wrapper is peeled off on both sides:
// `before` ends in "s ==" and `after` starts with the ")" of the if. The tests below can thus
// ignore how the string object was made.
struct Surroundings {
    // `before` is shortened only at its right end, so from plus an index into it is an offset into
    // the text. heldBy depends on that.
    size_t from = 0;    // where `before` starts in the text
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
    // Gives "" when the text ends in anything but an identifier or a colon, as after an operator
    // or a second parenthesis.
    size_t start = text.size();
    while (start > 0 && (isIdentChar(text[start - 1]) || text[start - 1] == ':'))
        --start;
    return text.substr(start);
}

// What stands around text[begin, end) in `text` (the code of a source, with or without its literals).
Surroundings surroundingsIn(const std::string &text, size_t begin, size_t end)
{
    Surroundings out;
    // Looks at no more than 160 characters before the literal and 40 after the skipped part. An
    // argument list that opened further back is not recognised as one.
    const size_t from = begin > 160 ? begin - 160 : 0;
    out.from = from;
    out.before = text.substr(from, begin - from);
    trimRight(&out.before);
    bool wrapped = false;
    if (!out.before.empty() && out.before.back() == '(') {
        std::string head = out.before.substr(0, out.before.size() - 1);
        trimRight(&head);
        const std::string name = trailingName(head);
        // One wrapper is removed, not a nest of them. Any other call stays in `before`, so that
        // its name can still be read there.
        if (isWrapper(name)) {
            out.before = head.substr(0, head.size() - name.size());
            trimRight(&out.before);
            wrapped = true;
        }
    }
    size_t i = end;
    while (i < text.size() && isIdentChar(text[i])) // a literal suffix: "E"_L1
        ++i;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    // The ")" goes only if its "(" went too. In kFailed("E") it stays, and heldBy needs it to
    // recognise the whole value.
    if (wrapped && i < text.size() && text[i] == ')') {
        ++i;
        while (i < text.size() && isBlank(text[i]))
            ++i;
    }
    out.after = text.substr(i, 40);
    return out;
}

Surroundings surroundings(const Source &s, const Literal &lit)
{
    // Uses the code with its literals, so other strings beside this one are visible. The literal
    // begins at its prefix, which keeps a u8 or R out of `before`.
    return surroundingsIn(s.code, lit.begin, lit.end);
}

bool endsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The operator may stand on either side: s == "E" and "E" == s both count.
bool comparedWith(const Surroundings &around)
{
    return endsWith(around.before, "==") || endsWith(around.before, "!=") || around.after.rfind("==", 0) == 0
           || around.after.rfind("!=", 0) == 0;
}

// The name of the call whose argument list holds the end of `before` ("compare" for
// "QString::compare(s, "); "" when the text before reaches a statement's or a block's edge first.
std::string enclosingCall(const std::string &before)
{
    // Walks backwards and uses depth to step over bracket pairs that are already closed. For
    // "f(g(a), " the ")" raises it to 1, the "(" of g lowers it to 0, and the next "(" is the open
    // one, which gives "f".
    int depth = 0;
    for (size_t k = before.size(); k > 0; --k) {
        const char c = before[k - 1];
        if (c == ';' || c == '{' || c == '}')
            return {};
        if (c == ')' || c == ']') {
            ++depth;
        } else if (c == '(' || c == '[') {
            if (depth-- > 0)
                continue;
            // Inside an index or a lambda's capture list, so no call's argument list is open
            // directly around the place.
            if (c == '[')
                return {};
            std::string head = before.substr(0, k - 1);
            trimRight(&head);
            std::string name = trailingName(head);
            const size_t colon = name.rfind(':');
            return colon == std::string::npos ? name : name.substr(colon + 1);
        }
    }
    return {};
}

// Whether `text` ends with the word `word`.
bool endsWithWord(const std::string &text, const std::string &word)
{
    // The character before the word must be no identifier character, so a name such as lowercase
    // does not pass for the keyword case.
    return endsWith(text, word) && (text.size() == word.size() || !isIdentChar(text[text.size() - word.size() - 1]));
}

// A state decided on: compared with == or !=, passed to compare() or compared through its own
// compare(), or a case label.
bool decidesOn(const Surroundings &around)
{
    if (comparedWith(around) || endsWithWord(around.before, "case") || enclosingCall(around.before) == "compare")
        return true;
    // Blanks go first, so a call that is broken over two lines still reads as ".compare(".
    std::string after = around.after;
    after.erase(std::remove_if(after.begin(), after.end(), isBlank), after.end());
    return after.rfind(".compare(", 0) == 0;
}

// Only the first argument counts, since `before` has to end in the call's own "(". decidesOn
// differs: through enclosingCall it accepts any argument of compare().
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
    // Example: "SELECT id FROM t WHERE t.id=?" gives SELECT, id, FROM, t, WHERE, t, ., id, = and
    // ?, so a check can compare neighbours without caring about blanks.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (isBlank(c) || c == '\\') { // an escape's backslash ("\n" written in the literal) separates
            // The letter of the escape is dropped with its backslash; otherwise the written text
            // \nFROM would give the word nFROM.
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

// Only `a` is raised to capitals, so `b` must be given in capitals or nothing matches.
bool sameWord(const std::string &a, const char *b)
{
    return upper(a) == b;
}

// Keeps out numbers, punctuation and placeholders such as %1, each of which words() can also
// return.
bool isName(const std::string &word)
{
    return !word.empty() && (std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_');
}

// Where the keywords of a write stand, in any case: a word not glued to a path, a dotted or a
// hyphenated name, so the "/update" of a URL or "alert.policy.update" is not taken for one.
bool keywordAt(const std::string &text, size_t at, const char *keyword)
{
    // The keyword must be passed in capitals. "updated" fails on the letter after it and "/update"
    // on the slash before it. A sign after it, as in "update-all", is let through here and fails
    // later in statementWrites, which wants a blank before the table name.
    const size_t n = std::char_traits<char>::length(keyword);
    if (at + n > text.size() || upper(text.substr(at, n)) != keyword)
        return false;
    if (at > 0 && (isIdentChar(text[at - 1]) || text[at - 1] == '/' || text[at - 1] == '.' || text[at - 1] == '-'))
        return false;
    return at + n >= text.size() || !isIdentChar(text[at + n]);
}

// Whether the word before `at` (blanks skipped), in capitals, is one of `words`.
bool previousWordIs(const std::string &text, size_t at, const std::set<std::string> &words)
{
    size_t end = at;
    // At the start of the text the word is empty, which no caller's set holds, so a keyword that
    // opens the statement is not excluded.
    while (end > 0 && isBlank(text[end - 1]))
        --end;
    size_t start = end;
    while (start > 0 && isIdentChar(text[start - 1]))
        --start;
    return words.count(upper(text.substr(start, end - start))) > 0;
}

// After `at`: blanks, then a word; *next is set past it. Empty when the text ends or no word follows.
std::string nextWord(const std::string &text, size_t at, size_t *next, bool *blanksBefore)
{
    // A leading "%" is taken into the word, so a placeholder for a table name comes back as "%1".
    // For " INTO t" from 0 the result is "INTO" with *next at 5. Without a word *next stands past
    // the blanks, which lets a caller see whether the text ended there.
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

// One line per finding in the form file:line: where: reason, with `where` left out if it is empty.
// No findings give an empty text.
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
        // Declarations have no body, and a function whose end ctags did not give has no known
        // length; neither is judged. A lambda is a function of its own here, and its lines count
        // for the function around it as well.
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
        // Unlike the length check this one takes declarations too, so a wide function can be
        // reported once in its header and once where it is defined.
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
        // Without an end the class has no range in which its methods could be counted.
        if ((c.kind != "class" && c.kind != "struct") || c.end <= 0)
            continue;
        const std::string scope = c.memberScope();
        int methods = 0;
        for (const Tag *t : index.tagsOf(c.file)) {
            // The equal scope leaves out the methods of nested classes, and the line range leaves
            // out definitions written below the class, which would count a method twice. Overloads
            // count one by one.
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

namespace {

// Shared by the findings on letters and those on constants that hold them, so both give the same
// advice.
const std::string kStateRemedy = "read the letter once (kivsParseTaskStatus, kivsParseTaskStage) and compare "
                                 "base/kivs_task_state.h's enums";

bool isLetterLiteral(const Literal &lit, bool character)
{
    // An escape is two characters in Literal::value, so it is never taken for a letter.
    if (lit.value.size() != 1 || lit.value[0] < 'A' || lit.value[0] > 'Z')
        return false;
    // A string of any one capital counts, but a character only if it is among kStateLetters,
    // because single characters also turn up where other texts are parsed.
    return !character || std::strchr(kStateLetters, lit.value[0]) != nullptr;
}

// Whether text[from, to) holds `word` as a word.
bool holdsWord(const std::string &text, size_t from, size_t to, const std::string &word)
{
    // The word has to end at or before `to`, while its neighbours are looked up in the whole text,
    // so a word that the range cuts is not taken for a shorter one.
    for (size_t at = text.find(word, from); at != std::string::npos && at + word.size() <= to;
         at = text.find(word, at + 1)) {
        const size_t end = at + word.size();
        if ((at == 0 || !isIdentChar(text[at - 1])) && (end >= text.size() || !isIdentChar(text[end])))
            return true;
    }
    return false;
}

// Whether the name at `at` of s.bare is declared a constant: const or constexpr in its declaration,
// or an enumerator.
bool declaredConstant(const Source &s, size_t at)
{
    const std::string &b = s.bare;
    // Goes back to the nearest ";", "{" or "}" to find where the declaration starts. In s.bare
    // such a sign inside a literal is a blank and cannot stop the walk too early.
    size_t k = at;
    while (k > 0 && b[k - 1] != ';' && b[k - 1] != '{' && b[k - 1] != '}')
        --k;
    // Both words are asked for, since holdsWord wants whole words and does not find const in
    // constexpr.
    if (holdsWord(b, k, at, "const") || holdsWord(b, k, at, "constexpr"))
        return true;
    // An enumerator has no const of its own. Commas do not stop the walk, so the second and later
    // enumerators reach the same "{", and the text in front of it must hold enum.
    if (k == 0 || b[k - 1] != '{')
        return false;
    size_t head = k - 1;
    while (head > 0 && b[head - 1] != ';' && b[head - 1] != '{' && b[head - 1] != '}')
        --head;
    return holdsWord(b, head, k - 1, "enum");
}

// The constant a letter literal is the whole value of, by its name and its offset in s.bare:
// "const QString kFailed = QStringLiteral("E");", "constexpr char kFailed{'E'};",
// "const QLatin1String kFailed("E");", an enumerator "Failed = 'E',", "#define FAILED "E"".
bool heldBy(const Source &s, const Surroundings &around, std::string *name, size_t *at)
{
    // Words that can stand before a call in the place where a declaration has its type: return
    // f("E") must not read as a variable f of type return.
    static const std::set<std::string> notTypes = {"return", "new",  "case", "else", "throw", "co_return", "delete",
                                                   "sizeof", "emit", "Q_EMIT", "and", "or", "not", "co_yield"};
    const std::string &b = around.before;
    if (b.empty())
        return false;
    bool macro = false;
    // The last character before the literal tells which form it is: "=" an assignment, "{" or "("
    // an initialiser, an identifier character possibly a macro.
    const char open = b.back();
    const char next = around.after.empty() ? '\0' : around.after[0];
    std::string head = b.substr(0, b.size() - 1);
    if (open == '=') {
        // The "=" may be the end of another operator, as in == or +=, and then gives no constant
        // its value.
        if (!head.empty() && std::strchr("=!<>+-*/%&|^", head.back()))
            return false;
        // The literal must be the whole value: in = "E" + rest the next character is "+", and the
        // name holds more than the letter.
        if (next != ';' && next != ',')
            return false;
        trimRight(&head);
        if (!head.empty() && head.back() == ']') { // an array: kFailed[] = "E"
            const size_t bracket = head.rfind('[');
            if (bracket == std::string::npos)
                return false;
            head.resize(bracket);
            trimRight(&head);
        }
    } else if ((open == '{' && next == '}') || (open == '(' && next == ')')) {
        trimRight(&head);
    } else if (isIdentChar(open)) { // #define FAILED "E"
        // Taking the macro's name off must leave a text that ends in the word define; a "#" before
        // it is no identifier character, so "#define" passes.
        std::string directive = b.substr(0, b.size() - trailingName(b).size());
        trimRight(&directive);
        if (!endsWithWord(directive, "define"))
            return false;
        head = b;
        macro = true;
    } else {
        return false;
    }
    // Only the last step of a qualified name is kept, because findDecisionsOn searches for the
    // bare name and reads the qualifiers at each use itself.
    std::string found = trailingName(head);
    const size_t colon = found.rfind(':');
    if (colon != std::string::npos)
        found = found.substr(colon + 1);
    if (found.empty() || std::isdigit(static_cast<unsigned char>(found[0])))
        return false;
    if (open == '{' || open == '(') {
        // A declarator, not a call: a type stands before the name.
        std::string type = head.substr(0, head.size() - trailingName(head).size());
        trimRight(&type);
        // In const QString kFailed("E") the text before the name ends in QString. In a plain call
        // nothing of the kind stands there, so the parenthesis holds an argument and not a value.
        // The signs > & * end types such as std::optional<char>.
        if (type.empty() || !(isIdentChar(type.back()) || std::strchr(">&*", type.back())))
            return false;
        if (isIdentChar(type.back()) && notTypes.count(trailingName(type)))
            return false;
    }
    *name = found;
    *at = around.from + head.size() - found.size();
    // *name and *at are already set here even if the answer is false, so the caller may use them
    // only after true. The offset was measured in s.code and fits s.bare, since both are equally
    // long. A macro needs no const to be a constant.
    return macro || declaredConstant(s, *at);
}

// The places the constant `name` is decided on: in `sources`, within lines [first, last].
void findDecisionsOn(const std::vector<const Source *> &sources, const std::string &name, int first, int last,
                     const CodeIndex &index, const std::string &holder, std::vector<Finding> *out)
{
    for (const Source *s : sources) {
        const std::string &b = s->bare;
        // Lines are 1-based and 0 leaves that end open. lineStarts[last] is the start of the line
        // after the last one, which makes `to` exclusive; for the file's final line the text's end
        // is used.
        const size_t from = first > 0 ? s->lineStarts[size_t(first - 1)] : 0;
        const size_t to = last > 0 && size_t(last) < s->lineStarts.size() ? s->lineStarts[size_t(last)] : b.size();
        for (size_t at = b.find(name, from); at != std::string::npos && at < to; at = b.find(name, at + 1)) {
            const size_t end = at + name.size();
            // A longer name that contains this one, such as kFailedCount for kFailed, is passed
            // over.
            if ((at > 0 && isIdentChar(b[at - 1])) || (end < b.size() && isIdentChar(b[end])))
                continue;
            size_t begin = at; // with its qualifiers: KivsStates::kFailed
            // Moves `begin` in front of the qualifiers. For s == KivsStates::kFailed the code
            // before the use then ends in "==", not in "::", and the comparison is recognised.
            while (begin >= 2 && b[begin - 1] == ':' && b[begin - 2] == ':') {
                begin -= 2;
                while (begin > 0 && isIdentChar(b[begin - 1]))
                    --begin;
            }
            if (begin > 0 && (b[begin - 1] == '.' || (begin > 1 && b[begin - 1] == '>' && b[begin - 2] == '-')))
                continue; // a member of something else
            // Judged in s.bare by the same test as a bare letter, so a constant that is only
            // stored or passed on gives no finding.
            if (!decidesOn(surroundingsIn(b, begin, end)))
                continue;
            const int line = s->lineAt(at);
            out->push_back({s->rel, line, index.whereIs(s->rel, line),
                            "decides on a state by " + name + ", which holds " + holder + "; " + kStateRemedy});
        }
    }
}

} // namespace

std::vector<Finding> checkStateLetterComparisons(const CodeIndex &index)
{
    std::vector<Finding> out;
    // Files in base/ are left out both as places to look at and as places to search. The pointers
    // lead into the index and are used only while it exists.
    std::vector<const Source *> everywhere;
    for (const Source &s : index.sources()) {
        if (s.folder != "base")
            everywhere.push_back(&s);
    }
    for (const Source *src : everywhere) {
        const Source &s = *src;
        // Strings first, then characters, so the findings of one file do not arrive in line order;
        // the sort at the end mends that.
        for (const bool character : {false, true}) {
            const char quote = character ? '\'' : '"';
            for (const Literal &lit : character ? s.characters : s.literals) {
                if (!isLetterLiteral(lit, character))
                    continue;
                const std::string letter = std::string(1, quote) + lit.value + quote;
                const Surroundings around = surroundings(s, lit);
                // A letter that is compared directly is reported where it stands. Any other one
                // matters only if a constant holds it, and then the uses of that constant are
                // judged.
                if (decidesOn(around)) {
                    out.push_back({s.rel, lit.line, index.whereIs(s.rel, lit.line),
                                   "decides on a state by the letter " + letter + "; " + kStateRemedy
                                       + (character ? " (a parser of some other text that meets this letter "
                                                      "belongs in base/)"
                                                    : "")});
                    continue;
                }
                std::string name;
                size_t at = 0;
                if (!heldBy(s, around, &name, &at))
                    continue;
                // Where the constant can be seen: its function, else its file, else (a header's) the tree.
                const int line = s.lineAt(at);
                // The shortest function around the name's line, as whereIs would choose, but
                // without classes or variables: a constant inside a function is searched for only
                // there, so an equal name elsewhere raises nothing.
                const Tag *function = nullptr;
                for (const Tag *t : index.tagsOf(s.rel)) {
                    if (t->kind == "function" && t->line <= line && t->end >= line
                        && (!function || t->end - t->line <= function->end - function->line))
                        function = t;
                }
                const bool header = s.rel.size() > 2 && s.rel.compare(s.rel.size() - 2, 2, ".h") == 0;
                const std::vector<const Source *> scope =
                    function || !header ? std::vector<const Source *>{&s} : everywhere;
                findDecisionsOn(scope, name, function ? function->line : 0, function ? function->end : 0, index,
                                "the letter " + letter + " (" + s.rel + ":" + std::to_string(lit.line) + ")", &out);
            }
        }
    }
    // A use can lie in another file than its constant, so the order of the search is not the order
    // of the files.
    std::stable_sort(out.begin(), out.end(), [](const Finding &a, const Finding &b) {
        return a.file != b.file ? a.file < b.file : a.line < b.line;
    });
    return out;
}

std::vector<Finding> checkTenantLookups(const CodeIndex &index, const std::string &tenantTable)
{
    std::vector<Finding> out;
    const std::string table = upper(tenantTable);
    for (const Source &s : index.sources()) {
        // The database layer is where such lookups belong.
        if (s.folder == "db")
            continue;
        for (const Statement &st : s.statements) {
            const std::vector<std::string> w = words(st.text);
            // Only a statement that begins with SELECT is judged, so a lookup inside an INSERT or
            // an UPDATE passes.
            if (w.empty() || !sameWord(w[0], "SELECT"))
                continue;
            size_t k = 1;
            int depth = 0;
            for (; k < w.size(); ++k) {
                // Parentheses are counted to find the outer FROM: in SELECT (SELECT a FROM x), b
                // FROM t the first FROM stands at depth 1 and is skipped, the second gives t.
                depth += w[k] == "(" ? 1 : w[k] == ")" ? -1 : 0;
                if (depth == 0 && sameWord(w[k], "FROM"))
                    break;
            }
            // At least two words must follow FROM, or there can be no WHERE after the table.
            if (k + 2 >= w.size() || upper(w[k + 1]) != table)
                continue;
            size_t m = k + 2;
            if (sameWord(w[m], "AS"))
                ++m;
            // Takes one name as the alias, with or without AS. A join does not have WHERE in the
            // place tested next, so it is left alone.
            if (m < w.size() && isName(w[m]) && !sameWord(w[m], "WHERE"))
                ++m; // the alias
            if (m >= w.size() || !sameWord(w[m], "WHERE"))
                continue;
            bool keyed = false;
            // Searches the conditions up to the next SELECT for corp_id = ? or id = ?. words()
            // splits at the dot, so t.id = ? matches as well. A comparison with something other
            // than a parameter does not.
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

std::map<std::string, std::string> routeRowAreas(const CodeIndex &index)
{
    std::map<std::string, std::string> areas;
    for (const Source &s : index.sources()) {
        if (s.folder != "routes")
            continue;
        for (const Literal &lit : s.literals) {
            // A path counts as a route row's when it directly follows an opening brace, blanks
            // aside: {"/task/list", ...} does, a path passed to a function does not.
            size_t k = lit.begin;
            while (k > 0 && isBlank(s.code[k - 1]))
                --k;
            if (k == 0 || s.code[k - 1] != '{' || lit.value.size() < 2 || lit.value[0] != '/')
                continue;
            const size_t slash = lit.value.find('/', 1);
            // The area is the first step of the path: in "/task/list" the second slash is at 5, so
            // substr(1, 4) gives "task". insert keeps the first place found for an area, so the
            // map points at its earliest row.
            areas.insert({lit.value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1),
                          s.rel + ":" + std::to_string(lit.line)});
        }
    }
    return areas;
}

std::vector<Finding> checkUrlPrefixTests(const CodeIndex &index, const std::set<std::string> &areas)
{
    std::vector<Finding> out;
    for (const Source &s : index.sources()) {
        // Routes have to name their paths and base/ classifies them; elsewhere a test on a path
        // repeats that work.
        if (s.folder == "base" || s.folder == "routes")
            continue;
        for (const Literal &lit : s.literals) {
            if (lit.value.size() < 2 || lit.value[0] != '/')
                continue;
            // The same cut as in routeRowAreas, so the two can be compared: "/task" and
            // "/task/list" both give "task". A literal whose first step is no known area is
            // ignored.
            const size_t slash = lit.value.find('/', 1);
            if (!areas.count(lit.value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1)))
                continue;
            const Surroundings around = surroundings(s, lit);
            // A path that is merely sent, logged or stored is allowed; only a test on it is
            // reported.
            if (passedToTest(around) || comparedWith(around))
                out.push_back({s.rel, lit.line, index.whereIs(s.rel, lit.line),
                               "tests the URL prefix \"" + lit.value
                                   + "\"; read the request's kind, classified once in base/ (base/kivs_request_kind.h)"});
        }
    }
    return out;
}

namespace {

bool isRouteTable(const Tag &t)
{
    // Recognised by the return type exactly as ctags writes it, one table or a vector of them.
    // Under another spelling the function would count as a helper and be reported as a whole.
    return t.kind == "function"
           && (t.typeref == "typename:KivsRouteTable" || t.typeref == "typename:std::vector<KivsRouteTable>");
}

bool isLambda(const Tag &t)
{
    return t.kind == "function" && t.name.rfind("__anon", 0) == 0;
}

// The decisions in lines [first, last] of s.bare, the first of each line: a keyword that branches
// or loops, or an operator that chooses or compares; by line, with the text found.
std::vector<std::pair<int, std::string>> decisionsIn(const Source &s, int first, int last)
{
    static const std::set<std::string> keywords = {"if",  "else",  "switch", "case", "for",
                                                   "while", "do", "try",    "catch", "goto"};
    std::vector<std::pair<int, std::string>> out;
    // The scan moves forward, so comparing with the last entry is enough to keep one finding per
    // line.
    auto add = [&](size_t at, const std::string &what) {
        const int line = s.lineAt(at);
        if (out.empty() || out.back().first != line)
            out.push_back({line, what});
    };
    const std::string &b = s.bare;
    // `first` must be at least 1. The search runs in s.bare, so an if in a comment or a ? in a SQL
    // string is no decision.
    const size_t from = s.lineStarts[size_t(first - 1)];
    const size_t to = size_t(last) < s.lineStarts.size() ? s.lineStarts[size_t(last)] : b.size();
    for (size_t i = from; i < to; ++i) {
        // Only the start of an identifier is tested, and the word is then taken whole, so the "if"
        // in notify does not count.
        if (isIdentChar(b[i]) && (i == 0 || !isIdentChar(b[i - 1]))) {
            size_t j = i;
            while (j < to && isIdentChar(b[j]))
                ++j;
            if (keywords.count(b.substr(i, j - i)))
                add(i, b.substr(i, j - i));
            // The loop's own step then lands on the first character after the word.
            i = j - 1;
            continue;
        }
        const std::string pair = b.substr(i, 2);
        if (pair == "&&" || pair == "||" || pair == "==" || pair == "!=") {
            add(i, pair);
            // Passes the operator's second character, so it is not paired with the one after it.
            ++i;
        } else if (b[i] == '?') {
            add(i, "?:");
        }
    }
    return out;
}

} // namespace

std::vector<Finding> checkRouteFilesOnlyBind(const CodeIndex &index, const RouteFileAllowance &allowance)
{
    // Prototypes are not among them: declaring a function in a route file is allowed, defining one
    // is not.
    static const std::set<std::string> definitions = {"function", "class", "struct", "union", "macro", "variable"};
    const std::string remedy = "route files only declare and bind: move the decision into the service method the "
                               "row binds (kivsBind), which gets the actor and the body";
    std::vector<Finding> out;
    for (const Source &s : index.sources()) {
        // A binding file is left out entirely, while a file with special handlers is still judged
        // and only the handlers named for it are let through.
        if (s.folder != "routes" || allowance.bindingFiles.count(s.rel))
            continue;
        const auto special = allowance.specialHandlers.find(s.rel);
        const std::vector<const Tag *> tags = index.tagsOf(s.rel);
        std::set<std::string> classes; // the classes this file defines, by the scope their members carry
        for (const Tag *t : tags) {
            if (t->kind == "class" || t->kind == "struct" || t->kind == "union")
                classes.insert(t->memberScope());
        }
        for (const Tag *t : tags) {
            if (!definitions.count(t->kind))
                continue;
            if (t->kind == "variable" && t->scopeKind != "" && t->scopeKind != "namespace")
                continue; // a member or a local: judged with what holds it
            const std::string name = t->qualifiedName();
            if (isRouteTable(*t)) {
                // Lambdas inside the table lie within its lines, so their decisions are found here
                // too. Without a known end only the table's first line is read.
                for (const auto &[line, what] : decisionsIn(s, t->line, t->end > 0 ? t->end : t->line))
                    out.push_back({s.rel, line, index.whereIs(s.rel, line),
                                   "decides (" + what + ") inside a route table; " + remedy});
                continue;
            }
            // A lambda is read with what holds it: a table's decisions are the table's, a helper or
            // a variable holding one is refused as a whole. So is a class with its members.
            if (isLambda(*t) || classes.count(t->scope))
                continue;
            if (special != allowance.specialHandlers.end()) {
                const std::set<std::string> &handlers = special->second;
                const bool allowed = std::any_of(handlers.begin(), handlers.end(), [&](const std::string &h) {
                    // The "::" keeps the match to whole steps: a handler run allows run and the
                    // lambdas in it, but not runAll. Names are compared as qualifiedName gives
                    // them, so a handler in an anonymous namespace carries "(anon)::" in the
                    // allowance.
                    return name == h || name.rfind(h + "::", 0) == 0; // a handler, or a lambda inside one
                });
                if (allowed)
                    continue;
            }
            out.push_back({s.rel, t->line, name,
                           "a " + t->kind + " besides the route table; " + remedy
                               + (special == allowance.specialHandlers.end()
                                      ? std::string()
                                      : " (a new helper of a special route's handler joins the handlers the "
                                        "test names for this file)")});
        }
    }
    return out;
}

std::vector<Finding> checkGateCallers(const CodeIndex &index, const std::set<std::string> &gate,
                                      const std::set<std::string> &allowedFiles, const std::string &dispatch)
{
    std::vector<Finding> out;
    for (const Source &s : index.sources()) {
        if (allowedFiles.count(s.rel))
            continue;
        for (const std::string &name : gate) {
            // Searches the code without comments and literals, so a gate function may be mentioned
            // in those. A whole-word use outside them counts even when it is no call.
            const std::string &b = s.bare;
            for (size_t at = b.find(name); at != std::string::npos; at = b.find(name, at + 1)) {
                const size_t end = at + name.size();
                // A gate name that is part of a longer identifier is a different function and is
                // passed over.
                if ((at > 0 && isIdentChar(b[at - 1])) || (end < b.size() && isIdentChar(b[end])))
                    continue;
                const int line = s.lineAt(at);
                out.push_back({s.rel, line, index.whereIs(s.rel, line),
                               "runs the request gate (" + name + ") itself; only " + dispatch
                                   + " admits a request, before the row's operation: bind the operation to a route "
                                     "row that is not public and take the actor it is given"});
            }
        }
    }
    return out;
}

namespace {

// The statement with the escapes a literal writes for line breaks and tabs ("\\n") as blanks.
std::string withEscapesAsBlanks(const std::string &statement)
{
    // Two blanks for two characters keep the length the same. Without this the n of a written \n
    // would stick to the next word, and \nWHERE would hide its keyword.
    std::string t = statement;
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i] == '\\' && (t[i + 1] == 'n' || t[i + 1] == 't' || t[i + 1] == 'r')) {
            t[i] = ' ';
            t[i + 1] = ' ';
        }
    }
    return t;
}

// After `at`, blanks skipped: the next word in capitals, or the next character on its own; "" at the end.
std::string nextToken(const std::string &text, size_t at)
{
    // An empty result means the statement ended, which the caller takes as a sign that a later
    // piece may follow.
    while (at < text.size() && isBlank(text[at]))
        ++at;
    if (at >= text.size())
        return {};
    size_t j = at;
    while (j < text.size() && isIdentChar(text[j]))
        ++j;
    return j > at ? upper(text.substr(at, j - at)) : text.substr(at, 1);
}

// A column name at t[*at], quoted or not; *at is moved past it.
std::string readColumn(const std::string &t, size_t *at)
{
    // The name comes back in small letters, as the owner map keeps it, or "" if no name stands
    // there. *at moves in both cases. Of "t.name" only "t" is read, and the caller then stops at
    // the dot because it wants "=".
    size_t i = *at;
    const char open = i < t.size() ? t[i] : '\0';
    const bool quoted = open == '"' || open == '`' || open == '[';
    if (quoted)
        ++i;
    const size_t start = i;
    while (i < t.size() && isIdentChar(t[i]))
        ++i;
    const std::string name = t.substr(start, i - start);
    if (quoted && i < t.size() && (t[i] == '"' || t[i] == '`' || t[i] == ']'))
        ++i;
    *at = i;
    return isName(name) ? lower(name) : std::string();
}

// The columns of the SET list that starts at t[at]; true when the list was read to its end (WHERE,
// FROM, RETURNING, ORDER, LIMIT, ";" or the statement's closing parenthesis), false when it runs
// to the end of the statement (a piece joined on at run time may go on) or cannot be read.
bool readSetColumns(const std::string &t, size_t at, std::vector<std::string> *columns)
{
    // For "a = ?, b = max(b, ?) WHERE id = ?" the result is a and b with true: the comma inside
    // max() stands at depth 1, and WHERE ends the list. *columns is filled along the way, so after
    // false it still holds the columns read up to then.
    static const std::set<std::string> ends = {"WHERE", "FROM", "RETURNING", "ORDER", "LIMIT"};
    size_t i = at;
    auto skip = [&] {
        while (i < t.size() && isBlank(t[i]))
            ++i;
    };
    while (true) {
        skip();
        std::vector<std::string> targets;
        if (i < t.size() && t[i] == '(') { // (a, b) = (...)
            ++i;
            while (true) {
                skip();
                const std::string name = readColumn(t, &i);
                if (name.empty())
                    return false;
                targets.push_back(name);
                skip();
                if (i < t.size() && t[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < t.size() && t[i] == ')') {
                    ++i;
                    break;
                }
                return false;
            }
        } else {
            const std::string name = readColumn(t, &i);
            if (name.empty())
                return false;
            targets.push_back(name);
        }
        skip();
        if (i >= t.size() || t[i] != '=')
            return false;
        ++i;
        // Added only once the "=" is seen, so words that merely follow "set" in a sentence do not
        // become columns.
        columns->insert(columns->end(), targets.begin(), targets.end());
        // The value, to the list's next "," or its end.
        int depth = 0;
        bool more = false;
        while (i < t.size() && !more) {
            const char c = t[i];
            // A quoted value is passed over in one step, so a comma or the word WHERE inside it
            // ends nothing. A doubled quote reads as two strings side by side, with the same
            // effect.
            if (c == '\'') {
                const size_t close = t.find('\'', i + 1);
                if (close == std::string::npos)
                    return false;
                i = close + 1;
                continue;
            }
            if (isIdentChar(c)) {
                size_t j = i;
                while (j < t.size() && isIdentChar(t[j]))
                    ++j;
                // Only at depth 0: the FROM or WHERE of a subquery in the value belongs to that
                // subquery.
                if (depth == 0 && ends.count(upper(t.substr(i, j - i))))
                    return true;
                i = j;
                continue;
            }
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                // A closing parenthesis with none open belongs to something around the statement,
                // so the list is complete.
                if (depth-- == 0)
                    return true;
            } else if (depth == 0 && c == ';') {
                return true;
            } else if (depth == 0 && c == ',') {
                more = true;
            }
            ++i;
        }
        // The text ran out inside a value. "SET a = ?" ends here with the column a and false,
        // since the rest of the list may be added at run time.
        if (!more)
            return false;
    }
}

} // namespace

std::vector<TableWrite> statementWrites(const std::string &statement)
{
    // What may follow the table name in real SQL. The sets tell a write from a sentence that
    // happens to use the same words.
    static const std::set<std::string> afterInsert = {"(", "VALUES", "SELECT", "DEFAULT", "AS"};
    static const std::set<std::string> afterDelete = {"WHERE", "RETURNING", "AS", "INDEXED", "NOT",
                                                      "ORDER", "LIMIT",     ";",  ")"};
    std::vector<TableWrite> out;
    const std::string t = withEscapesAsBlanks(statement);
    for (size_t i = 0; i < t.size(); ++i) {
        // A cheap first test: the keywords looked for begin with one of these four letters.
        const char c = char(std::toupper(static_cast<unsigned char>(t[i])));
        if (c != 'I' && c != 'R' && c != 'D' && c != 'U')
            continue;
        size_t at = 0;
        bool blanks = false;
        TableWrite w;
        // An upsert's DO UPDATE, a trigger's AFTER / BEFORE / OF UPDATE and a foreign key's ON UPDATE
        // are no write of their own.
        const bool update =
            keywordAt(t, i, "UPDATE") && !previousWordIs(t, i, {"DO", "AFTER", "BEFORE", "OF", "ON"});
        if (keywordAt(t, i, "INSERT") || update) {
            w.kind = update ? WriteKind::Update : WriteKind::Insert;
            at = i + 6;
            // `at` stays where it is unless the word is OR, so for a plain UPDATE the same word is
            // read again below as the table name.
            size_t next = at;
            const std::string word = nextWord(t, at, &next, &blanks);
            if (upper(word) == "OR") { // INSERT OR REPLACE INTO, UPDATE OR IGNORE
                // Skips the word after OR, such as REPLACE or IGNORE, and leaves `at` behind it.
                nextWord(t, next, &at, &blanks);
            }
            if (!update) {
                size_t after = at;
                if (upper(nextWord(t, at, &after, &blanks)) != "INTO")
                    continue;
                at = after;
            }
        } else if (keywordAt(t, i, "REPLACE") || keywordAt(t, i, "DELETE")) {
            const bool replace = c == 'R';
            w.kind = replace ? WriteKind::Insert : WriteKind::Delete;
            at = i + (replace ? 7 : 6);
            size_t after = at;
            if (upper(nextWord(t, at, &after, &blanks)) != (replace ? "INTO" : "FROM"))
                continue;
            at = after;
        } else {
            continue;
        }
        size_t next = at;
        const std::string name = nextWord(t, at, &next, &blanks);
        // blanksBefore comes from the last word read. Without a blank there is no table name, as
        // when the text stops right after the keyword.
        if (!blanks)
            continue;
        // "INSERT INTO " at the end of a text is still a write. Its table stays empty, which sends
        // checkTableOwners to the file's "built" line.
        if (name.empty() && next >= t.size()) {
            out.push_back(w); // the name is joined on at run time
            continue;
        }
        // A placeholder in the name's place marks a name filled in at run time, so it is kept
        // although it is no name.
        const bool built = !name.empty() && name[0] == '%';
        if (!built && !isName(name))
            continue;
        const std::string follows = nextToken(t, next);
        // Asks how the keyword itself is written. checkTableOwners uses this to drop sentences in
        // small letters that name no table it knows.
        w.inCapitals = t.compare(i, 6, "INSERT") == 0 || t.compare(i, 6, "UPDATE") == 0
                       || t.compare(i, 7, "REPLACE") == 0 || t.compare(i, 6, "DELETE") == 0;
        if (update) {
            // The SET may stand in a piece joined on at run time, so the statement may end here.
            size_t after = next;
            const std::string set = nextWord(t, next, &after, &blanks);
            // Another word than SET means prose, but a statement that ends here is kept, with
            // columnsKnown left unset by this code.
            if (upper(set) != "SET" && !(set.empty() && after >= t.size()))
                continue;
            if (upper(set) == "SET")
                w.columnsKnown = readSetColumns(t, after, &w.columns);
            if (!w.inCapitals && w.columns.empty())
                continue; // prose: "update the set of files"
        } else if (!built && !follows.empty()
                   && !(w.kind == WriteKind::Delete ? afterDelete : afterInsert).count(follows)) {
            continue; // prose: "could not delete from disk"
        }
        w.table = built ? std::string() : lower(name);
        out.push_back(w);
        // The scan goes on behind the name, so one text can give several writes: "INSERT OR
        // REPLACE INTO a VALUES(?); DELETE FROM b" gives an insert into a and a delete from b.
        i = next - 1; // past the name: the REPLACE of INSERT OR REPLACE INTO is not a second write
    }
    return out;
}

std::vector<std::string> tableWrites(const std::string &statement)
{
    // One entry per write, repeats included; a name built at run time appears as "".
    std::vector<std::string> out;
    for (const TableWrite &w : statementWrites(statement))
        out.push_back(w.table);
    return out;
}

OwnerMap readOwnerMap(const fs::path &path, std::vector<Finding> *problems)
{
    // Reads one entry per line in one of four forms: an exempt prefix, a built file with its
    // tables, columns that a second folder may set, or a table with its owner. A faulty line is
    // reported and skipped and the reading goes on, so one run shows all faults; the returned map
    // may then be incomplete.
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
        // Counted before comments and empty lines are dropped, so the numbers are those of the
        // file.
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
            // The key shares lineOf with the table names. It cannot clash with one, because it
            // holds a blank and a table name is a single part of the line.
            const std::string key = "built " + parts[1];
            if (map.lineOf.count(key)) {
                fault("\"" + parts[1] + "\" is named twice");
                continue;
            }
            map.lineOf[key] = lineNo;
            // Tables are kept in small letters, as statementWrites returns them; the file's path
            // must be spelled as Source::rel is.
            for (size_t k = 2; k < parts.size(); ++k)
                map.built[parts[1]].push_back(lower(parts[k]));
            continue;
        }
        // A column list may hold blanks: "task_file(a, b)" is read as one part.
        if (parts[0].find('(') != std::string::npos) {
            // Glues the parts together up to the closing parenthesis: "task_file(a," and "b)"
            // become "task_file(a,b)". Without one the whole line ends up in the first part, and
            // the test below reports it.
            while (parts[0].find(')') == std::string::npos && parts.size() > 1) {
                parts[0] += parts[1];
                parts.erase(parts.begin() + 1);
            }
        }
        const bool second = parts.size() >= 2 && parts[1].size() > 1 && parts[1][0] == '+';
        const size_t open = parts[0].find('(');
        // Either sign is enough to treat the line as a column line, so one that is half written
        // gets a fitting message and is not taken for an owner line.
        if (second || open != std::string::npos) {
            const std::string form = "write \"<table>(<column>,...) +<folder> <why>\"";
            if (!second || open == std::string::npos || open == 0 || parts[0].back() != ')') {
                fault(second ? "name the columns " + parts[1].substr(1) + " sets besides the owner; " + form : form);
                continue;
            }
            const std::string table = lower(parts[0].substr(0, open));
            const std::string folder = parts[1].substr(1);
            // The reason is required but not stored; it is there for whoever reads the map.
            if (parts.size() < 3) {
                fault("say why " + folder + " sets these columns of " + table + " besides its owner");
                continue;
            }
            // Cuts out what stands between the parentheses: "task_file(a,b)" has 14 characters and
            // its "(" at 9, so 14 - 9 - 2 = 3 characters from 10 on give "a,b".
            std::istringstream list(parts[0].substr(open + 1, parts[0].size() - open - 2));
            std::string column;
            bool any = false;
            bool faulty = false;
            while (std::getline(list, column, ',')) {
                column = lower(column);
                if (!isName(column) || !std::all_of(column.begin(), column.end(), isIdentChar)) {
                    fault("\"" + column + "\" is no column name; " + form);
                    faulty = true;
                    continue;
                }
                // Several lines may add columns for the same table and folder. Each column
                // remembers its own line, which the findings quote later.
                auto &columns = map.also[table][folder];
                if (columns.count(column)) {
                    fault(table + "." + column + " is named twice for " + folder);
                    faulty = true;
                    continue;
                }
                columns[column] = lineNo;
                any = true;
            }
            // Only a list that gave neither a column nor a fault gets here, such as "()";
            // otherwise the column's own message is enough.
            if (!any && !faulty)
                fault("name the columns " + folder + " sets; " + form);
            continue;
        }
        const std::string table = lower(parts[0]);
        if (parts.size() != 2) {
            fault("write \"<table> <owner folder>\"");
            continue;
        }
        // The first line holds. A second owner is reported and does not replace it.
        if (map.owner.count(table)) {
            fault(table + " has one owner; it is named again here");
            continue;
        }
        map.owner[table] = parts[1];
        map.lineOf[table] = lineNo;
    }
    return map;
}

namespace {

std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

} // namespace

std::vector<Finding> checkTableOwners(const CodeIndex &index, const OwnerMap &map)
{
    // Judges each write against the map and notes along the way what was used, in `written`, `set`
    // and `builtFiles`. The second half then compares those notes with the map to find entries
    // that nothing needs, so it can run only after all sources are done.
    std::vector<Finding> out;
    std::set<std::string> written;                                   // tables some code writes
    std::set<std::tuple<std::string, std::string, std::string>> set; // (table, folder, column) second writes
    std::set<std::string> builtFiles;                                // files whose statements build a table name

    auto judge = [&](const Source &s, const Statement &st, const TableWrite &w, const std::string &table) {
        const auto owner = map.owner.find(table);
        if (owner == map.owner.end() && !w.inCapitals)
            return; // lower-case words naming no table: prose, not SQL
        // Noted before the verdict: a write from the wrong folder still shows that the table is in
        // use, and its owner line is not reported as stale.
        written.insert(table);
        if (owner == map.owner.end()) {
            out.push_back({s.rel, st.line, index.whereIs(s.rel, st.line),
                           "writes " + table + ", which has no owner in " + map.path + "; name its owner folder there"});
            return;
        }
        if (owner->second == s.folder)
            return;
        // Stays null when the folder has no column line for this table, which makes any write by
        // it a finding.
        const std::map<std::string, int> *columns = nullptr;
        const auto tableAlso = map.also.find(table);
        if (tableAlso != map.also.end()) {
            const auto folderAlso = tableAlso->second.find(s.folder);
            if (folderAlso != tableAlso->second.end())
                columns = &folderAlso->second;
        }
        if (!columns) {
            out.push_back({s.rel, st.line, index.whereIs(s.rel, st.line),
                           "writes " + table + ", which " + owner->second + "/ owns; call the owner's service instead"});
            return;
        }
        const std::map<std::string, int> &allowed = *columns;
        std::vector<std::string> names;
        // A set, because several columns can come from one line of the map; the message then names
        // each line once and in order.
        std::set<int> lines;
        for (const auto &[column, line] : allowed) {
            names.push_back(column);
            lines.insert(line);
        }
        std::vector<std::string> lineTexts;
        for (int line : lines)
            lineTexts.push_back(std::to_string(line));
        const std::string may = s.folder + "/ may only set " + joined(names) + " of " + table + " (" + map.path
                                + (lines.size() > 1 ? ", lines " : ", line ") + joined(lineTexts) + ")";
        // A column line permits updates only. Whole rows are added and removed by the owner,
        // whatever columns are named.
        if (w.kind != WriteKind::Update) {
            out.push_back({s.rel, st.line, index.whereIs(s.rel, st.line),
                           std::string(w.kind == WriteKind::Insert ? "inserts into " : "deletes from ") + table
                               + ", whose rows " + owner->second + "/ owns; " + may + ": call the owner's service"});
            return;
        }
        // Tested before the columns are compared: those that are visible may all be allowed while
        // a later piece adds one that is not.
        if (!w.columnsKnown) {
            out.push_back({s.rel, st.line, index.whereIs(s.rel, st.line),
                           "sets columns of " + table + " that its statement does not show whole (the SET list "
                               "runs into a piece joined on at run time); " + may
                               + ": write the SET list out in the literal, or call the owner's service"});
            return;
        }
        std::vector<std::string> outside;
        for (const std::string &column : w.columns) {
            // An allowed column is marked as used; the others are gathered without repeats, so a
            // statement gives one finding however many it has.
            if (allowed.count(column))
                set.insert({table, s.folder, column});
            else if (std::find(outside.begin(), outside.end(), column) == outside.end())
                outside.push_back(column);
        }
        if (!outside.empty())
            out.push_back({s.rel, st.line, index.whereIs(s.rel, st.line),
                           "sets " + table + "." + joined(outside) + ", which " + owner->second + "/ owns; " + may
                               + ": call the owner's service, or name the column on such a line with why"});
    };

    for (const Source &s : index.sources()) {
        // A plain prefix test on the path. Writes in exempt files are not noted either, so a table
        // written only there makes its owner line stale.
        const bool exempt = std::any_of(map.exempt.begin(), map.exempt.end(),
                                        [&](const std::string &prefix) { return s.rel.rfind(prefix, 0) == 0; });
        if (exempt)
            continue;
        for (const Statement &st : s.statements) {
            for (const TableWrite &w : statementWrites(st.text)) {
                if (!w.table.empty()) {
                    judge(s, st, w, w.table);
                    continue;
                }
                // The code cannot show which table is meant, so the map must say. Each table on
                // the "built" line is judged as if this statement wrote it.
                const auto built = map.built.find(s.rel);
                if (built == map.built.end()) {
                    out.push_back({s.rel, st.line, index.whereIs(s.rel, st.line),
                                   "writes a table whose name is built at run time; name the tables it writes on a "
                                   "\"built " + s.rel + " <table>...\" line of " + map.path});
                    continue;
                }
                builtFiles.insert(s.rel);
                for (const std::string &name : built->second)
                    judge(s, st, w, name);
            }
        }
    }

    // The map keeps to what the code does: an entry nothing needs goes.
    std::vector<Finding> stale;
    for (const auto &[table, folder] : map.owner) {
        // lineOf.at throws for a key it does not have, so a map must hold a line for each owner
        // and each built file, as readOwnerMap provides.
        if (!written.count(table))
            stale.push_back(
                {map.path, map.lineOf.at(table), {}, "no code writes " + table + " any more; drop its line"});
    }
    for (const auto &[table, folders] : map.also) {
        for (const auto &[folder, columns] : folders) {
            for (const auto &[column, line] : columns) {
                // Judged column by column: one unused column is reported even if the others on its
                // line are still set.
                if (!set.count({table, folder, column}))
                    stale.push_back({map.path, line, {},
                                     folder + " no longer sets " + table + "." + column
                                         + " besides its owner; drop the column from the line"});
            }
        }
    }
    for (const auto &[file, tables] : map.built) {
        if (!builtFiles.count(file))
            stale.push_back({map.path, map.lineOf.at("built " + file), {},
                             file + " builds no table name any more; drop the line"});
    }
    // The three walks above go by name, not by line. Sorting gives the order of the map file, and
    // these findings follow those about the code.
    std::stable_sort(stale.begin(), stale.end(), [](const Finding &a, const Finding &b) { return a.line < b.line; });
    out.insert(out.end(), stale.begin(), stale.end());
    return out;
}

namespace {

// The tables of `map` a comment's list after `from` names as written here, each with its offset in
// the text: the list runs to the first "." or ";" outside parentheses or the first "through"; a
// table followed by a parenthesis that starts with "through" is written through another service.
std::vector<std::pair<std::string, size_t>> claimedTables(const std::string &t, size_t from, const OwnerMap &map)
{
    // A table is held back in `last` until the next one or the end, because a parenthesis after it
    // can still withdraw it. In "task_a, task_b (through KivsB)." task_a is settled when task_b is
    // read, the parenthesis clears task_b, and only task_a is returned.
    std::vector<std::pair<std::string, size_t>> out;
    std::pair<std::string, size_t> last; // the table named last, until what follows it is known
    auto settle = [&] {
        if (!last.first.empty())
            out.push_back(last);
        last = {};
    };
    int depth = 0;
    size_t i = from;
    while (i < t.size()) {
        const char ch = t[i];
        if (ch == '(') {
            size_t k = i + 1;
            while (k < t.size() && t[k] == ' ')
                ++k;
            // depth++ lets only an outermost parenthesis withdraw the table; one nested inside
            // another remark does not.
            if (depth++ == 0 && (t.compare(k, 8, "through ") == 0 || t.compare(k, 13, "only through ") == 0))
                last = {};
            ++i;
            continue;
        }
        // Kept at 0 or above, since a stray ")" would otherwise make the tests for depth 0 fail
        // for the rest of the list.
        if (ch == ')')
            depth = std::max(0, depth - 1);
        // A dot ends the list only before a blank or at the end of the text, so the one in a file
        // name such as "kivs_task.h" does not.
        if (depth == 0 && (ch == ';' || (ch == '.' && (i + 1 >= t.size() || t[i + 1] == ' '))))
            break;
        if (!isIdentChar(ch)) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < t.size() && isIdentChar(t[j]))
            ++j;
        const std::string word = t.substr(i, j - i);
        if (depth == 0 && word == "through")
            break;
        // Words are compared as written, and the map's names are in small letters. Ordinary words
        // and tables without an owner are passed over.
        if (depth == 0 && map.owner.count(word)) {
            settle();
            last = {word, i};
        }
        i = j;
    }
    settle();
    return out;
}

} // namespace

std::vector<Finding> checkHeaderTableClaims(const CodeIndex &index, const OwnerMap &map)
{
    std::vector<Finding> out;
    for (const Source &s : index.sources()) {
        if (s.rel.size() < 2 || s.rel.compare(s.rel.size() - 2, 2, ".h") != 0)
            continue;
        for (const Comment &c : s.comments) {
            // None of the phrases contains another, so a claim is not reported twice. The
            // comment's lines were joined with blanks, so a phrase that is broken over two lines
            // is still found.
            for (const char *phrase : {"Tables written here:", "Tables written:", "Table written:"}) {
                for (size_t at = c.text.find(phrase); at != std::string::npos; at = c.text.find(phrase, at + 1)) {
                    for (const auto &[table, offset] : claimedTables(c.text, at + std::strlen(phrase), map)) {
                        const std::string &owner = map.owner.at(table);
                        const auto also = map.also.find(table);
                        // Having any column line for the table is enough to let the folder claim
                        // it; which columns it sets is checkTableOwners' concern.
                        if (owner == s.folder || (also != map.also.end() && also->second.count(s.folder)))
                            continue;
                        // The offset is that of the table's name, so in a run of "//" lines the
                        // finding points at the line that names the table and not at the run's
                        // start.
                        out.push_back({s.rel, c.lineAt(offset), {},
                                       "the comment says " + table + " is written here, but " + map.path
                                           + " gives it to " + owner
                                           + "/; name it after \"through\" with the service that writes it, or "
                                             "drop it"});
                    }
                }
            }
        }
    }
    return out;
}

} // namespace kivsrules
