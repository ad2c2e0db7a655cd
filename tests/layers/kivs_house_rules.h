// The house rules that can be read off the code, checked over an indexed tree (cpp/): sizes of
// functions, signatures and classes; task and file states compared only through base/'s names; the
// tenant lookup only in db/; URL prefixes tested only in base/ and the route tables; and each table
// written only by the folder the owner map names for it.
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

// Outside base/: an == or != whose other side is a one-letter capital literal ("E",
// QLatin1String("W"), QStringLiteral("C")), the form a stored task or file status takes; code
// compares base/kivs_task_state.h's enums instead.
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

// The first steps of the URLs of the route rows in routes/ ({"/api/v2/...", ...} gives "api").
std::set<std::string> routeRowAreas(const CodeIndex &index);

// The tables a statement writes: INSERT [OR ...] INTO t, REPLACE INTO t, UPDATE [OR ...] t SET,
// DELETE FROM t, keywords in capitals as the tree writes them; "" for a write whose table name is
// built at run time ("UPDATE %1 SET", or the statement ending where the name would stand).
std::vector<std::string> tableWrites(const std::string &statement);

// Which folder writes which table. Read from a text file, one entry a line, "#" starting a comment:
//   <table> <folder>                 the table's owner: the one folder whose code writes it
//   <table> +<folder> <why>          a second writing folder the layering makes unavoidable, with why
//   exempt <path prefix>             schema code (db/'s schema, migrations, seeds) left out
//   built <file> <table>...          the tables the statements of <file> that build a table name write
struct OwnerMap {
    std::string path; // as given, for the findings about the map itself
    std::map<std::string, std::string> owner;
    std::map<std::string, std::map<std::string, std::string>> also; // table -> folder -> why
    std::vector<std::string> exempt;
    std::map<std::string, std::vector<std::string>> built;
    std::map<std::string, int> lineOf; // "<table>", "<table> +<folder>", "built <file>" -> line
};

// Reads the map; a malformed or repeated line is a finding against the map's file.
OwnerMap readOwnerMap(const std::filesystem::path &path, std::vector<Finding> *problems);

// Every write outside the exempt code must be made by its table's owner (or a second writer the
// map explains); a written table missing from the map, a statement building its table name in a
// file the map's "built" lines do not name, and an entry of the map that no code needs any more
// are refused too.
std::vector<Finding> checkTableOwners(const CodeIndex &index, const OwnerMap &map);

} // namespace kivsrules
