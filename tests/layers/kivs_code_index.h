// What the house-rule checks read of a source tree: the definitions universal-ctags finds (functions,
// declarations, classes, lambdas, with their lines, spans, signatures and scopes), and for each .h
// and .cpp its code with the comments blanked out (and once more with the literals blanked too), its
// string and character literals, its comments, and its statements: the literals that the compiler
// joins into one string (adjacent pieces, pieces around a macro that expands to a literal, or pieces
// added with "+"), so SQL written over several lines reads as one.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kivsrules {

// One ctags entry; `line` and `end` are 1-based, `end` is 0 when ctags gives no end.
struct Tag {
    std::string file;      // relative to the indexed root, e.g. "task/kivs_task_create.cpp"
    std::string name;      // a lambda is named "__anon..." by ctags
    std::string kind;      // "function", "prototype", "class", "struct", "variable", "member", ...
    std::string scope;     // the enclosing scope, e.g. "KivsTaskService" or "__anon...::SendAdd"
    std::string scopeKind; // "class", "namespace", "function", ...
    std::string signature; // "(const AuthUser & user,QString * err) const" for functions and declarations
    std::string typeref;   // "typename:bool"
    int line = 0;
    int end = 0;

    // The scope and the name, with ctags' names of anonymous namespaces and lambdas shown as "(anon)".
    std::string qualifiedName() const;
    // The scope a member of this class or struct carries.
    std::string memberScope() const { return scope.empty() ? name : scope + "::" + name; }
};

struct Literal {
    size_t begin = 0; // offsets into the file's text: the opening prefix or quote ...
    size_t end = 0;   // ... and one past the closing quote
    int line = 0;
    std::string value; // the characters between the quotes, escapes left as written
};

struct Statement {
    int line = 0;      // the line of its first piece
    std::string text;  // the pieces joined
};

// A run of comment lines: consecutive "//" lines (each without its slashes) or one "/* */" block.
struct Comment {
    int line = 0;      // its first line
    std::string text;  // the lines joined with one blank each
    std::vector<std::pair<size_t, int>> starts; // where each joined line begins in `text`, and its line

    // The line of an offset into `text`.
    int lineAt(size_t offset) const;
};

struct Source {
    std::string rel;    // relative to the root
    std::string folder; // its first step; "" for a file at the root
    std::string code;   // the text with every comment replaced by blanks (line breaks kept)
    std::string bare;   // `code` with every string and character literal blanked as well
    std::vector<Literal> literals;   // string literals
    std::vector<Literal> characters; // character literals ('E', u'E'), escapes left as written
    std::vector<Statement> statements;
    std::vector<Comment> comments;
    std::vector<size_t> lineStarts; // the offset of each line's first character

    // The 1-based line of an offset into the text.
    int lineAt(size_t offset) const;
};

// Splits a file's text into the parts above.
Source lexSource(const std::string &rel, const std::string &text);

// The number of parameters a ctags signature lists ("()" and "(void)" list none).
int parameterCount(const std::string &signature);

class CodeIndex {
public:
    // Runs `ctags` (universal-ctags with JSON output) over every .h and .cpp below `root` and lexes
    // each of them; error() says why when ctags could not be run or its output not read.
    CodeIndex(const std::filesystem::path &root, const std::string &ctags);

    const std::string &error() const { return m_error; }
    const std::vector<Tag> &tags() const { return m_tags; }
    const std::vector<Source> &sources() const { return m_sources; }
    // The tags of one file, in line order.
    std::vector<const Tag *> tagsOf(const std::string &rel) const;
    // The innermost function, declaration, class, struct or variable of `rel` whose span holds
    // `line`, by its qualified name; "" when none does.
    std::string whereIs(const std::string &rel, int line) const;

private:
    std::string m_error;
    std::vector<Tag> m_tags;
    std::vector<Source> m_sources;
    std::map<std::string, std::vector<size_t>> m_tagsByFile;
};

} // namespace kivsrules
