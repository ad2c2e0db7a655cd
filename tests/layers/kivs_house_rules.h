// The house rules that can be read off the code, checked over an indexed tree (cpp/): sizes of
// functions, signatures and classes; task and file states compared only through base/'s names; the
// tenant lookup only in db/; URL prefixes tested only in base/ and the route tables; route files
// that only declare and bind; the request gate run only by the dispatch; each table written only
// by the folder the owner map names for it (a second folder only the columns the map names); and
// header comments that name the tables written here only as the map has them.
#pragma once
#include "kivs_code_index.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kivsrules {

// A function longer than this many lines (its ctags span, first to last line) is refused.
inline constexpr int kMaxFunctionLines = 150;
// A signature with more parameters than this takes a record instead.
inline constexpr int kMaxParameters = 9;
// A class or struct that declares more methods than this is split along its seams.
inline constexpr int kMaxClassMethods = 30;

struct Finding {
    std::string file; // relative to the checked root (or the owner map's path for a fault of the map)
    int line = 0;
    std::string where; // the function, class or variable that holds the line, when there is one
    std::string reason;
};

// One line per finding, "file:line: [where: ]reason".
std::string describe(const std::vector<Finding> &findings);

// Function definitions (lambdas included) over kMaxFunctionLines lines.
std::vector<Finding> checkFunctionLengths(const CodeIndex &index);

// Definitions and declarations of functions, methods, constructors and lambdas with more than
// kMaxParameters parameters.
std::vector<Finding> checkSignatureWidths(const CodeIndex &index);

// Classes and structs with more than kMaxClassMethods methods declared in their body
// (constructors, the destructor and overloads each count).
std::vector<Finding> checkClassSizes(const CodeIndex &index);

// Outside base/, a stored task or file status or stage letter decided on in code: a one-letter
// capital string literal ("E", QLatin1String("W"), QStringLiteral("C")) or a character literal of
// one of the stored letters (kStateLetters: 'E', QLatin1Char('W'), u'C') that is
//  - compared with == or !=, or passed to compare() (x.compare("E"), QString::compare(x, "E"),
//    QStringLiteral("E").compare(x));
//  - a case label (case 'E':, the form a switch over a letter takes);
//  - held in a named value (const QString kFailed = QStringLiteral("E"), constexpr char kFailed{'E'})
//    that is then compared or used as a case label in the same function, or, for a value named
//    outside any function, in the same file (or anywhere, for one a header names).
// Writing a letter (an assignment, a bound value, SQL) is not deciding on it. Code compares
// base/kivs_task_state.h's enums instead.
inline constexpr const char *kStateLetters = "CDEFRUWX";
std::vector<Finding> checkStateLetterComparisons(const CodeIndex &index);

// Outside db/: a statement that is itself a SELECT from `tenantTable` (no join) keyed by a bound
// corp id or tenant id ("... WHERE corp_id=?", "... WHERE t.id=? AND ..."): the database layer
// holds the one lookup. A sub-select inside another statement is part of that statement, not a
// lookup of its own.
std::vector<Finding> checkTenantLookups(const CodeIndex &index, const std::string &tenantTable);

// Outside base/ and routes/: a literal naming one of `areas`' URL prefixes ("/api/...",
// "/file-channel/...") that is tested: passed to startsWith, contains, indexOf, find, rfind,
// compare (bare or through QLatin1String and its kin), or compared with == or !=. Building a URL
// from such a literal is not a test.
std::vector<Finding> checkUrlPrefixTests(const CodeIndex &index, const std::set<std::string> &areas);

// The first steps of the URLs of the route rows in routes/ ({"/api/v2/...", ...} gives "api"), each
// with the "file:line" of its first row.
std::map<std::string, std::string> routeRowAreas(const CodeIndex &index);

// What routes/ may hold besides its route tables.
struct RouteFileAllowance {
    // Files of routes/ that are the binding itself (the row shape and kivsBind's templates).
    std::set<std::string> bindingFiles;
    // Per file, the qualified names of the special routes' handlers (the root, the probes, the
    // front proxy's error bridge) and their helpers, which answer over the HTTP records themselves.
    std::map<std::string, std::set<std::string>> specialHandlers;
};

// Route files only declare and bind. In routes/, outside `allowance.bindingFiles`:
//  - a definition (function, lambda outside a table, class, struct, union, macro or variable at
//    namespace scope) that is neither a route table (a function returning KivsRouteTable or
//    std::vector<KivsRouteTable>) nor one of the file's special handlers is refused;
//  - a route table's body, the lambdas in it included, holds no decision: no if, else, switch,
//    case, for, while, do, try, catch or goto, no ?:, &&, ||, == or !=.
// Declarations (prototypes) are left alone.
std::vector<Finding> checkRouteFilesOnlyBind(const CodeIndex &index, const RouteFileAllowance &allowance);

// The request gate runs in one place: each name of `gate` (kivsAuthorizeRequest) may appear in code
// (comments and literals aside) only in the files of `allowedFiles` (the gate's own header and
// source, and the dispatch that admits a row's request before its operation).
std::vector<Finding> checkGateCallers(const CodeIndex &index, const std::set<std::string> &gate,
                                      const std::set<std::string> &allowedFiles, const std::string &dispatch);

enum class WriteKind { Insert, Update, Delete };

struct TableWrite {
    std::string table;                // lower case; "" when the name is built at run time
    WriteKind kind = WriteKind::Insert; // INSERT and REPLACE are inserts
    std::vector<std::string> columns; // an UPDATE's SET columns, lower case, in order
    bool columnsKnown = false;        // the SET list was read to its end (WHERE, FROM, RETURNING, ";")
    bool inCapitals = true;           // its keywords are written in capitals, as the tree writes SQL
};

// The writes of a statement: INSERT [OR ...] INTO t, REPLACE INTO t, UPDATE [OR ...] t SET,
// DELETE FROM t, keywords in any case. The table's name is "" for a write whose name is built at
// run time ("UPDATE %1 SET", or the statement ending where the name would stand). An insert's name
// is followed by "(", VALUES, SELECT, DEFAULT or AS, a delete's by WHERE, RETURNING, AS, ";" or ")",
// or the statement ends there (a piece joined on at run time goes on); an update whose keywords
// are not in capitals needs its first "column =" after SET. So prose such as "could not delete
// from disk in time" or "update the set of files" is no write.
std::vector<TableWrite> statementWrites(const std::string &statement);
// The tables of statementWrites, in order.
std::vector<std::string> tableWrites(const std::string &statement);

// Which folder writes which table. Read from a text file, one entry a line, "#" starting a comment:
//   <table> <folder>                      the table's owner: the one folder whose code writes it
//   <table>(<column>,...) +<folder> <why> columns a second folder sets where the layering makes it
//                                         unavoidable, with why (UPDATE only: rows are the owner's)
//   exempt <path prefix>                  schema code (db/'s schema, migrations, seeds) left out
//   built <file> <table>...               the tables the statements of <file> that build a table name write
struct OwnerMap {
    std::string path; // as given, for the findings about the map itself
    std::map<std::string, std::string> owner;
    // table -> folder -> column -> the line naming it
    std::map<std::string, std::map<std::string, std::map<std::string, int>>> also;
    std::vector<std::string> exempt;
    std::map<std::string, std::vector<std::string>> built;
    std::map<std::string, int> lineOf; // "<table>", "built <file>" -> line
};

// Reads the map; a malformed or repeated line (or column) is a finding against the map's file.
OwnerMap readOwnerMap(const std::filesystem::path &path, std::vector<Finding> *problems);

// Every write outside the exempt code must be made by its table's owner, or be an UPDATE by a
// second folder whose SET columns the map all names for that folder; a written table missing from
// the map, a statement building its table name in a file the map's "built" lines do not name, and
// an entry of the map (a column of a second writer included) that no code needs any more are
// refused too. A write in lower-case keywords is judged like any other when it names a table of
// the map; one naming no table of the map is taken for prose ("failed to delete from disk").
std::vector<Finding> checkTableOwners(const CodeIndex &index, const OwnerMap &map);

// Header comments that say which tables the code writes. In a .h, the list after "Tables written:",
// "Tables written here:" or "Table written:" runs to the first "." or ";" outside parentheses or
// the first "through"; a parenthesis that starts with "through" belongs to the table before it,
// which is then written through another service. Each other table the list names must be owned
// by the header's folder, or have columns that folder sets as a second writer.
std::vector<Finding> checkHeaderTableClaims(const CodeIndex &index, const OwnerMap &map);

} // namespace kivsrules
