// The house rules as tests: the real source tree keeps each rule, and for each rule a small fixture
// tree shows what the check refuses and what it lets pass.
#include "kivs_house_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

namespace fs = std::filesystem;

namespace {

// Paths in findings and in the allow lists below are relative to this cpp/ folder, so an entry
// such as "routes/kivs_route_row.h" carries no leading "cpp/".
const fs::path kCppRoot = fs::path(KIVS_SOURCE_DIR) / "cpp";
// The owner map lies outside cpp/, so the index of the source tree does not take it in.
const fs::path kOwnerMap = fs::path(KIVS_SOURCE_DIR) / "tests" / "layers" / "kivs_table_owners.txt";
// The first steps of the URLs the server answers under: the route tables' areas and the front
// proxy's file channel.
const std::set<std::string> kUrlAreas = {"api", "file-channel", "extract", "group-resource", "public", "internal",
                                         "health"};

// What routes/ holds besides its route tables: the binding, and the special routes' handlers (the
// root, the liveness probes and the front proxy's error bridge), which answer over the HTTP records.
const kivsrules::RouteFileAllowance kRouteFileAllowance = {
    {"routes/kivs_route_row.h"},
    {{"routes/kivs_drogon_health_static_error_routes.cpp",
      {"(anon)::addHeader", "(anon)::headerText", "(anon)::firstQueryValue", "(anon)::headerInt64",
       "kivsDrogonRootResponse", "kivsDrogonLivenessResponse", "kivsDrogonFileChannelErrorResponse"}}},
};
// The request gate, and the files that may name it: its own, and the dispatch.
const std::set<std::string> kGate = {"kivsAuthorizeRequest"};
// Relative to cpp/, because it is compared with a source's rel path and is also an element of
// kGateFiles. It has to stand above that set, which copies it while the file's globals are
// initialised in order.
const char *const kDispatch = "server/kivs_drogon_service_dispatch.cpp";
// An allow list only: it lets these files name the gate but does not prove that the dispatch calls
// it. The gate test checks that separately.
const std::set<std::string> kGateFiles = {"identity/kivs_request_gate.h", "identity/kivs_request_gate.cpp", kDispatch};

// The real tree, indexed once per test program.
const kivsrules::CodeIndex &realTree()
{
    // A function-local static is built on the first call, when kCppRoot is already initialised,
    // and the tests that follow share the result. A failed build is not tried again, which is why
    // each test on the real tree asserts error() before it trusts an empty list of findings.
    static const kivsrules::CodeIndex index(kCppRoot, KIVS_CTAGS);
    return index;
}

// A throw-away tree with the given files; `map` becomes the owner map beside it when given.
class Tree {
public:
    explicit Tree(const std::map<std::string, std::string> &files)
    {
        std::random_device rd;
        // The random suffix keeps the directories of test programs running at the same time apart,
        // and those of the several trees that one test makes.
        m_root = fs::temp_directory_path() / ("kivs-house-rules-" + std::to_string(rd()));
        // cpp/ is made even when `files` is empty, as in the tests that need a tree only to hold
        // an owner map.
        fs::create_directories(m_root / "cpp");
        for (const auto &[name, text] : files)
            write("cpp/" + name, text);
    }
    // Deletes the sources and the owner map together. Each Tree must be the sole holder of its
    // directory: a copy would delete the files under the other one, so the tests keep it as a
    // local and pass only the index on.
    ~Tree() { fs::remove_all(m_root); }
    // Builds a new index on each call, rooted at cpp/, so findings come out as "task/a.cpp" with
    // no trace of the temporary directory.
    kivsrules::CodeIndex index() const { return kivsrules::CodeIndex(m_root / "cpp", KIVS_CTAGS); }
    // Can be called on a const Tree because it changes the disk and not the object. The returned
    // path is valid only while the Tree lives.
    fs::path writeMap(const std::string &text) const
    {
        // Written beside cpp/ and not inside it, so the map is never indexed as a source. A second
        // call replaces the text of the first.
        write("owners.txt", text);
        return m_root / "owners.txt";
    }

private:
    // Takes a path relative to m_root. The constructor adds "cpp/" to its names, writeMap does
    // not.
    void write(const std::string &name, const std::string &text) const
    {
        // Opening an ofstream does not create folders, so "task/a.cpp" needs cpp/task to exist
        // first.
        fs::create_directories((m_root / name).parent_path());
        // The stream is a temporary, closed and flushed at the end of this statement. The text is
        // therefore on disk before index() or readOwnerMap reads it.
        std::ofstream(m_root / name) << text;
    }
    // Set once in the constructor and removed with all it holds in the destructor.
    fs::path m_root;
};

// Reduces findings to their positions, so rewording a reason breaks no fixture. Order and repeats
// are kept: two faults on one line give the same "file:line" twice, as in the fixture that expects
// "admin/a.cpp:4" two times.
std::vector<std::string> places(const std::vector<kivsrules::Finding> &findings)
{
    std::vector<std::string> out;
    for (const auto &f : findings)
        out.push_back(f.file + ":" + std::to_string(f.line));
    return out;
}

// One fixture: a small tree and the places a check must refuse in it. An empty `expected` means
// that the whole tree has to pass.
struct Case {
    const char *name;
    // Path below cpp/ to file text. Several files in one case let a check be tried across files,
    // such as a header's constant compared in a source.
    std::map<std::string, std::string> files;
    std::vector<std::string> expected; // "file:line" of each finding, in order
};

// Runs one check over each fixture in turn, with a new tree and a new index per case, so no case
// sees the files of another. `check` takes the index and returns the findings. The function must
// stay void because ASSERT_EQ leaves it with a plain return.
template <typename Check>
void runCases(const std::vector<Case> &cases, Check check)
{
    for (const Case &c : cases) {
        // Adds the case's name to each failure below; without it a mismatch would not tell which
        // fixture of the list produced it.
        SCOPED_TRACE(c.name);
        // Declared before the index, so it is destroyed after it and the files are still there for
        // as long as the index is in use.
        const Tree tree(c.files);
        const kivsrules::CodeIndex index = tree.index();
        // Failing here ends the whole run and skips the remaining cases, since findings from an
        // index that was not built would say nothing about the rule.
        ASSERT_EQ(index.error(), "");
        const auto findings = check(index);
        // Compares the full list in order, so a finding too many, one too few or two swapped all
        // fail.
        EXPECT_EQ(places(findings), c.expected) << kivsrules::describe(findings);
    }
}

// A function `name` of `lines` lines in all, from its head to its closing brace.
std::string functionOf(const std::string &name, int lines)
{
    // The head and the opening brace take two lines; the return and the closing brace appended at
    // the end take two more. That is where the 4 in the loop's bound comes from.
    std::string text = "int " + name + "(int a)\n{\n";
    // For lines = 150 this adds 146 statements, and 2 + 146 + 2 = 150. With 4 or less the loop
    // adds nothing, so the shortest function it can make has four lines.
    for (int i = 0; i < lines - 4; ++i)
        text += "    a += " + std::to_string(i) + ";\n";
    return text + "    return a;\n}\n";
}

// A parameter list of `count` ints.
std::string paramsOf(int count)
{
    // paramsOf(3) gives "int p0, int p1, int p2", and a count of 0 gives an empty list. The names
    // are numbered from p0, which the lambda fixture relies on when it returns p0.
    std::string text;
    // The comma goes in front of every parameter but the first, so the list never ends in a comma.
    for (int i = 0; i < count; ++i)
        text += (i ? ", int p" : "int p") + std::to_string(i);
    return text;
}

// A class declaring `count` methods.
std::string classWith(const std::string &name, int count)
{
    std::string text = "class " + name + " {\npublic:\n    " + name + "();\n";
    // Starts at 1 because the constructor has been counted: classWith("A", 30) declares it and m1
    // to m29.
    for (int i = 1; i < count; ++i)
        text += "    void m" + std::to_string(i) + "(int x) const;\n";
    // The data member shows that only methods count: a class with 30 methods and this field still
    // passes.
    return text + "private:\n    int m_value = 0;\n};\n";
}

// --- the real tree ----------------------------------------------------------------------------------

TEST(KivsHouseRules, TheIndexReadsTheSourceTree)
{
    // Streams the index's own error text when it is not empty, so the failure shows the cause.
    ASSERT_EQ(realTree().error(), "");
    // Lower bounds, not exact counts. They catch an index that reports no error but read next to
    // nothing, over which the rule tests below would find nothing to refuse and pass.
    EXPECT_GT(realTree().sources().size(), 100u);
    EXPECT_GT(realTree().tags().size(), 1000u);
}

// The 150 in the name is kMaxFunctionLines, which the check applies itself; a change of the
// constant does not change this name.
TEST(KivsHouseRules, TheSourceTreeHasNoFunctionOver150Lines)
{
    ASSERT_EQ(realTree().error(), "");
    const auto findings = kivsrules::checkFunctionLengths(realTree());
    // The findings are streamed into the failure, so a single run lists every place to mend with
    // its file and line.
    EXPECT_TRUE(findings.empty()) << kivsrules::describe(findings);
}

// Ten is the first refused width, one above kMaxParameters, so a signature of nine still passes.
TEST(KivsHouseRules, TheSourceTreeHasNoSignatureOfTenParameters)
{
    ASSERT_EQ(realTree().error(), "");
    const auto findings = kivsrules::checkSignatureWidths(realTree());
    EXPECT_TRUE(findings.empty()) << kivsrules::describe(findings);
}

// The limit is inclusive: thirty methods pass and the thirty-first is refused.
TEST(KivsHouseRules, TheSourceTreeHasNoClassOver30Methods)
{
    ASSERT_EQ(realTree().error(), "");
    const auto findings = kivsrules::checkClassSizes(realTree());
    EXPECT_TRUE(findings.empty()) << kivsrules::describe(findings);
}

// Exempting base/ is left to the check, so a new folder beside it falls under the rule with no
// change here.
TEST(KivsHouseRules, TheSourceTreeComparesNoStateLetterOutsideBase)
{
    ASSERT_EQ(realTree().error(), "");
    const auto findings = kivsrules::checkStateLetterComparisons(realTree());
    EXPECT_TRUE(findings.empty()) << kivsrules::describe(findings);
}

TEST(KivsHouseRules, TheSourceTreeLooksTenantsUpOnlyInTheDatabaseLayer)
{
    ASSERT_EQ(realTree().error(), "");
    // The table is an argument, so a renamed table has to be renamed here too; otherwise the check
    // would look for a name that no statement uses and pass.
    const auto findings = kivsrules::checkTenantLookups(realTree(), "tenant_corp");
    EXPECT_TRUE(findings.empty()) << kivsrules::describe(findings);
}

TEST(KivsHouseRules, TheSourceTreeTestsUrlPrefixesOnlyInBaseAndRoutes)
{
    ASSERT_EQ(realTree().error(), "");
    // A prefix is looked for only if its first step is in kUrlAreas. The next test keeps that set
    // in line with the routes.
    const auto findings = kivsrules::checkUrlPrefixTests(realTree(), kUrlAreas);
    EXPECT_TRUE(findings.empty()) << kivsrules::describe(findings);
}

// A route row under a new first step would escape the prefix check until the step joins kUrlAreas.
TEST(KivsHouseRules, TheUrlAreasCoverEveryRouteRow)
{
    ASSERT_EQ(realTree().error(), "");
    const std::map<std::string, std::string> areas = kivsrules::routeRowAreas(realTree());
    // Without this, a tree in which no route row was recognised would leave the loop nothing to
    // do, and the test would pass.
    EXPECT_FALSE(areas.empty());
    // The key is the first step of a URL and the value the place of its first row, so the message
    // points to the row. The comparison runs one way: kUrlAreas may hold steps that no row uses,
    // as it does for the front proxy's channel.
    for (const auto &[area, row] : areas)
        EXPECT_TRUE(kUrlAreas.count(area)) << row << ": a route row under \"/" << area << "\": add it to kUrlAreas";
}

TEST(KivsHouseRules, TheSourceTreeWritesEachTableFromItsOwner)
{
    ASSERT_EQ(realTree().error(), "");
    std::vector<kivsrules::Finding> problems;
    // Faults of the map itself go to `problems`, apart from the findings about the code.
    const kivsrules::OwnerMap map = kivsrules::readOwnerMap(kOwnerMap, &problems);
    // Stops before the tree is judged. An entry lost to a malformed line could otherwise show up
    // as a fault in sources that are in order.
    ASSERT_TRUE(problems.empty()) << kivsrules::describe(problems);
    // A lower bound that shows the real map was read, and not an empty or cut-off file.
    EXPECT_GT(map.owner.size(), 50u);
    // Works in both directions: a write by the wrong folder is refused, and so is a map entry that
    // no statement needs. Removing the last write to a table therefore also means removing its
    // line.
    const auto findings = kivsrules::checkTableOwners(realTree(), map);
    EXPECT_TRUE(findings.empty()) << kivsrules::describe(findings);
}

TEST(KivsHouseRules, TheRouteFilesOnlyDeclareAndBind)
{
    ASSERT_EQ(realTree().error(), "");
    // Refuses any definition the allowance does not name. The opposite fault, a named handler that
    // is gone, is caught by the next test.
    const auto findings = kivsrules::checkRouteFilesOnlyBind(realTree(), kRouteFileAllowance);
    EXPECT_TRUE(findings.empty()) << kivsrules::describe(findings);
}

// Each special handler the allowance names is still there, so the list cannot outgrow the code.
TEST(KivsHouseRules, TheSpecialRouteHandlersAreTheOnesNamed)
{
    ASSERT_EQ(realTree().error(), "");
    // Binds the allowance's entries directly; the handler names must be spelled as qualifiedName()
    // gives them, with "(anon)::" for the unnamed namespace.
    for (const auto &[file, handlers] : kRouteFileAllowance.specialHandlers) {
        std::set<std::string> defined;
        for (const kivsrules::Tag *t : realTree().tagsOf(file)) {
            // Only tags of kind "function" count, which in ctags are definitions. A handler left
            // with nothing but its prototype is therefore reported as gone.
            if (t->kind == "function")
                defined.insert(t->qualifiedName());
        }
        // EXPECT inside the loop lets one run name every stale entry instead of stopping at the
        // first.
        for (const std::string &handler : handlers)
            EXPECT_TRUE(defined.count(handler)) << file << " no longer defines " << handler << ": drop it from the list";
    }
}

// Two halves that need each other: no other file names the gate, and the dispatch does call it.
// The first alone would still pass if the call were deleted from the dispatch.
TEST(KivsHouseRules, TheSourceTreeRunsTheRequestGateOnlyInTheDispatch)
{
    ASSERT_EQ(realTree().error(), "");
    const auto findings = kivsrules::checkGateCallers(realTree(), kGate, kGateFiles, kDispatch);
    EXPECT_TRUE(findings.empty()) << kivsrules::describe(findings);
    bool dispatchRunsIt = false;
    // The result stays true once a source matches. The "(" directly after the name makes a call or
    // declaration count but not a longer name or a bare mention, and it also means that a space
    // before the parenthesis would not match.
    for (const kivsrules::Source &s : realTree().sources())
        dispatchRunsIt = dispatchRunsIt || (s.rel == kDispatch && s.bare.find("kivsAuthorizeRequest(") != std::string::npos);
    EXPECT_TRUE(dispatchRunsIt) << kDispatch << " no longer runs the gate: name the file that does in kDispatch";
}

TEST(KivsHouseRules, TheHeadersNameAsWrittenHereOnlyTablesTheirFolderWrites)
{
    ASSERT_EQ(realTree().error(), "");
    std::vector<kivsrules::Finding> problems;
    const kivsrules::OwnerMap map = kivsrules::readOwnerMap(kOwnerMap, &problems);
    // Claims in headers are judged against the map, so a map that did not read cleanly stops the
    // test before any header is blamed.
    ASSERT_TRUE(problems.empty()) << kivsrules::describe(problems);
    const auto findings = kivsrules::checkHeaderTableClaims(realTree(), map);
    EXPECT_TRUE(findings.empty()) << kivsrules::describe(findings);
}

// --- fixtures -----------------------------------------------------------------------------------------

TEST(KivsHouseRules, FixtureTreeRefusesLongFunctions)
{
    runCases(
        {
            {"a function of 150 lines passes", {{"task/a.cpp", functionOf("f", 150)}}, {}},
            {"a function of 151 lines", {{"task/a.cpp", functionOf("f", 151)}}, {"task/a.cpp:1"}},
            {"a method defined in its class body",
             {{"task/a.h", "class A {\npublic:\n    " + functionOf("m", 151) + "};\n"}},
             {"task/a.h:3"}},
            {"a long class of short methods passes",
             {{"task/a.h", "struct A {\n" + functionOf("m1", 100) + functionOf("m2", 100) + "};\n"}},
             {}},
            {"a lambda over the limit inside a function",
             {{"task/a.cpp", "void f()\n{\n    auto g = [](int a) {\n" + std::string(150, '\n')
                                 + "        return a;\n    };\n}\n"}},
             {"task/a.cpp:1", "task/a.cpp:3"}},
        },
        [](const kivsrules::CodeIndex &index) { return kivsrules::checkFunctionLengths(index); });
}

// Declarations and definitions are each reported, so the constructor with ten parameters gives one
// finding in the header and one in the source.
TEST(KivsHouseRules, FixtureTreeRefusesWideSignatures)
{
    runCases(
        {
            {"nine parameters pass", {{"xfer/a.cpp", "int f(" + paramsOf(9) + ") { return 0; }\n"}}, {}},
            {"ten parameters", {{"xfer/a.cpp", "int f(" + paramsOf(10) + ") { return 0; }\n"}}, {"xfer/a.cpp:1"}},
            {"a method declared and defined with ten",
             {{"xfer/a.h", "class A {\npublic:\n    A(" + paramsOf(10) + ");\n    void m(int a);\n};\n"},
              {"xfer/a.cpp", "#include \"xfer/a.h\"\nA::A(" + paramsOf(10) + ")\n{\n}\n"}},
             {"xfer/a.cpp:2", "xfer/a.h:3"}},
            {"a lambda of ten",
             {{"xfer/a.cpp", "void f()\n{\n    auto g = [](" + paramsOf(10)
                                 + ") { return p0; };\n    g(0,1,2,3,4,5,6,7,8,9);\n}\n"}},
             {"xfer/a.cpp:3"}},
            {"commas inside templates, defaults and function types stay inside their parameter",
             {{"xfer/a.cpp", "#include <map>\nint f(std::map<int, int> m, int a = g(1, 2), void (*cb)(int, int), "
                             "std::pair<int, std::pair<int, int>> p, int b, int c, int d, int e, int h)\n"
                             "{\n    return a;\n}\nint v(void)\n{\n    return 0;\n}\n"}},
             {}},
        },
        [](const kivsrules::CodeIndex &index) { return kivsrules::checkSignatureWidths(index); });
}

// Findings stand at the line of the class head, however far down the method that exceeds the limit
// is.
TEST(KivsHouseRules, FixtureTreeRefusesLargeClasses)
{
    runCases(
        {
            {"thirty methods pass", {{"admin/a.h", classWith("A", 30)}}, {}},
            {"thirty-one methods", {{"admin/a.h", classWith("A", 31)}}, {"admin/a.h:1"}},
            {"overloads, the destructor and inline methods count",
             {{"admin/a.h", "class A {\npublic:\n    ~A();\n    void f(int);\n    void f(double);\n"
                            "    int g() const { return 1; }\n"
                            + classWith("A", 27).substr(std::string("class A {\npublic:\n").size())}},
             {"admin/a.h:1"}},
            {"methods of a nested struct count for the nested struct only",
             {{"admin/a.h", "class A {\npublic:\n    void f();\n    " + classWith("B", 31) + "};\n"}},
             {"admin/a.h:4"}},
            {"definitions outside the class body do not count again",
             {{"admin/a.h", classWith("A", 30)},
              {"admin/a.cpp", "#include \"admin/a.h\"\nvoid A::m1(int x) const\n{\n}\nvoid A::m2(int x) const\n{\n}\n"}},
             {}},
        },
        [](const kivsrules::CodeIndex &index) { return kivsrules::checkClassSizes(index); });
}

// A letter held in a constant is reported where it is compared, not where it is defined, so the
// expected lines are those of the use.
TEST(KivsHouseRules, FixtureTreeRefusesStateLetterComparisons)
{
    const std::string head = "#include <QString>\nbool f(const QString &s)\n{\n";
    // The passing cases fix the limits of the rule. Only == and != count, so the range test from
    // 'A' to 'F' passes; 'T' is not in kStateLetters; `held` is not const; and the constant e of
    // g() has no bearing on the parameter e of h().
    runCases(
        {
            {"a bare letter", {{"task/a.cpp", head + "    return s == \"E\";\n}\n"}}, {"task/a.cpp:4"}},
            {"through QLatin1String, on either side",
             {{"preview/a.cpp", head + "    if (QLatin1String(\"W\") != s)\n        return true;\n"
                                           "    return s == QLatin1String(\"F\");\n}\n"}},
             {"preview/a.cpp:4", "preview/a.cpp:6"}},
            {"through QStringLiteral, with a comment in between",
             {{"admin/a.cpp", head + "    return s !=  QStringLiteral( \"C\" ) || s == /* failed */ \"E\";\n}\n"}},
             {"admin/a.cpp:4", "admin/a.cpp:4"}},
            {"base/ owns the letters", {{"base/a.cpp", head + "    return s == QLatin1String(\"E\");\n}\n"}}, {}},
            {"an assignment, a longer text, a lower-case letter, SQL and a comment pass",
             {{"task/a.cpp", head + "    QString t = QStringLiteral(\"E\");\n    // if (s == \"E\")\n"
                                    "    const char *sql = \"UPDATE task SET status='E' WHERE status!='F'\";\n"
                                    "    return s == QLatin1String(\"EF\") || s == \"x\" || t.isEmpty() || !sql;\n}\n"}},
             {}},
            {"a character, through QLatin1Char and with a prefix",
             {{"task/a.cpp", head + "    if (s.at(0) == QLatin1Char('E'))\n        return true;\n"
                                    "    return u'C' != s.at(0);\n}\n"}},
             {"task/a.cpp:4", "task/a.cpp:6"}},
            {"compare() on either side, and QString::compare",
             {{"xfer/a.cpp", head + "    return s.compare(QLatin1String(\"E\")) == 0\n"
                                    "        || QString::compare(s, \"F\", Qt::CaseInsensitive) == 0\n"
                                    "        || QStringLiteral(\"W\").compare(s) == 0;\n}\n"}},
             {"xfer/a.cpp:4", "xfer/a.cpp:5", "xfer/a.cpp:6"}},
            {"a switch over the letter",
             {{"storage/a.cpp", head + "    switch (s.at(0).unicode()) {\n    case 'E':\n        return true;\n"
                                       "    case u'F':\n        return false;\n    default:\n        return false;\n    }\n}\n"}},
             {"storage/a.cpp:5", "storage/a.cpp:7"}},
            {"a constant holding a letter, compared or a case label in its function",
             {{"upload/a.cpp", head + "    const QString failed = QStringLiteral(\"E\");\n    constexpr char done{'F'};\n"
                                      "    if (s == failed)\n        return true;\n    switch (s.at(0).toLatin1()) {\n"
                                      "    case done:\n        return true;\n    }\n    return false;\n}\n"}},
             {"upload/a.cpp:6", "upload/a.cpp:9"}},
            {"a constant and a macro a header names, compared in another file",
             {{"task/states.h", "#pragma once\n#include <QString>\ninline const QString kFailedLetter = QStringLiteral(\"E\");\n"
                                "#define KIVS_DONE_LETTER \"F\"\n"},
              {"task/a.cpp", "#include \"task/states.h\"\n" + head
                                 + "    return s == kFailedLetter || KIVS_DONE_LETTER == s;\n}\n"}},
             {"task/a.cpp:5", "task/a.cpp:5"}},
            {"writing letters, other letters, ranges, a value that is no constant and another function's constant pass",
             {{"task/a.cpp", head + "    const QString to = s.isEmpty() ? QStringLiteral(\"E\") : QStringLiteral(\"C\");\n"
                                    "    const QChar c = s.at(0);\n    QString held = QStringLiteral(\"W\");\n"
                                    "    const bool hex = c >= QLatin1Char('A') && c <= QLatin1Char('F');\n"
                                    "    return to.isEmpty() || c == QLatin1Char('T') || c == 'x' || hex || s == to\n"
                                    "        || s == held;\n}\n"
                                    "QString g()\n{\n    const QString e = QStringLiteral(\"E\");\n    return e;\n}\n"
                                    "bool h(const QString &s, const QString &e)\n{\n    return s == e;\n}\n"}},
             {}},
        },
        [](const kivsrules::CodeIndex &index) { return kivsrules::checkStateLetterComparisons(index); });
}

// A statement is judged as a whole: adjacent literals are read as one, and the finding stands at
// the line of the first piece.
TEST(KivsHouseRules, FixtureTreeRefusesTenantLookupsOutsideTheDatabaseLayer)
{
    // The caller supplies the quotes as part of `sql`, which lets one case pass two adjacent
    // literals with a line break between them.
    auto fn = [](const std::string &sql) {
        return "#include <QString>\nQString f()\n{\n    return QStringLiteral(" + sql + ");\n}\n";
    };
    // The passing case holds near misses: a join from either side, a listing with no key, a
    // sub-select inside an UPDATE, a table whose name merely starts with tenant_corp, and a
    // comment. A looser match on the table's name would refuse some of them.
    runCases(
        {
            {"by corp id", {{"retention/a.cpp", fn("\"SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1\"")}},
             {"retention/a.cpp:4"}},
            {"over adjacent literals, with an alias",
             {{"org/a.cpp", fn("\"SELECT t.id FROM tenant_corp t \"\n        \"WHERE t.status=0 AND t.corp_id = ?\"")}},
             {"org/a.cpp:4"}},
            {"the corp of a tenant id", {{"preview/a.cpp", fn("\"SELECT corp_id FROM tenant_corp WHERE id=?\"")}},
             {"preview/a.cpp:4"}},
            {"in db/", {{"db/a.cpp", fn("\"SELECT id FROM tenant_corp WHERE corp_id=?\"")}}, {}},
            {"a join, a listing, a sub-select, another table and a comment pass",
             {{"admin/a.cpp",
               fn("\"SELECT u.id FROM app_user u JOIN tenant_corp t ON t.id=u.tenant_id WHERE u.id=?\"") +
                   "const char *a = \"SELECT id, corp_id FROM tenant_corp WHERE status=0 ORDER BY id\";\n"
                   "const char *b = \"UPDATE app_user SET x=1 WHERE EXISTS (SELECT 1 FROM tenant_corp t WHERE t.corp_id=?)\";\n"
                   "const char *c = \"SELECT id FROM tenant_corp_history WHERE corp_id=?\";\n"
                   "const char *d = \"SELECT id FROM tenant_corp t JOIN app_user u ON u.tenant_id=t.id WHERE t.corp_id=?\";\n"
                   "// SELECT id FROM tenant_corp WHERE corp_id=?\n"}},
             {}},
        },
        [](const kivsrules::CodeIndex &index) { return kivsrules::checkTenantLookups(index, "tenant_corp"); });
}

TEST(KivsHouseRules, FixtureTreeRefusesUrlPrefixTestsOutsideBaseAndRoutes)
{
    const std::string head = "#include <QString>\n#include <string>\nbool f(const QString &p, const std::string &s)\n{\n";
    // What decides is the use of the literal, not its text: "/api/v2/x/" joined to p passes, while
    // "/api/v2/" given to startsWith is refused. endsWith is no prefix test, and "/plain/" is not
    // one of kUrlAreas.
    runCases(
        {
            {"startsWith through QLatin1String",
             {{"identity/a.cpp", head + "    return p.startsWith(QLatin1String(\"/api/v2/\"));\n}\n"}},
             {"identity/a.cpp:5"}},
            {"contains, rfind and a comparison",
             {{"task/a.cpp", head + "    return p.contains(\"/extract/\")\n        || s.rfind(\"/file-channel/\", 0) == 0\n"
                                    "        || p == QStringLiteral(\"/health\");\n}\n"}},
             {"task/a.cpp:5", "task/a.cpp:6", "task/a.cpp:7"}},
            {"base/ and routes/ classify requests",
             {{"base/a.cpp", head + "    return p.startsWith(\"/group-resource/\");\n}\n"},
              {"routes/r.cpp", head + "    return p.startsWith(\"/public/\");\n}\n"}},
             {}},
            {"building a URL, another path, a suffix test and a comment pass",
             {{"xfer/a.cpp", head + "    const QString u = QStringLiteral(\"/api/v2/x/\") + p;\n"
                                    "    // p.startsWith(\"/api/\")\n"
                                    "    return u.startsWith(QLatin1String(\"/plain/\"))\n"
                                    "        || p.endsWith(QLatin1String(\"/api\"));\n}\n"}},
             {}},
        },
        [](const kivsrules::CodeIndex &index) { return kivsrules::checkUrlPrefixTests(index, kUrlAreas); });
}

// An empty list and a list holding "" mean different things: the first says there is no write, the
// second that there is a write whose table name is built at run time.
TEST(KivsHouseRules, ReadsTheTablesAStatementWrites)
{
    // An upsert's DO UPDATE names no table of its own and adds no entry, and a trigger's AFTER
    // UPDATE ON task is an event, so only the UPDATE in its body counts. The entry with "\\n"
    // holds a backslash and the letter n, the form an escape has in source text, and it must
    // separate words like white space.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"INSERT INTO task(id) VALUES(?)", {"task"}},
        {"INSERT OR REPLACE INTO task_file (id) VALUES(?)", {"task_file"}},
        {"REPLACE INTO Rule_Version(id) VALUES(1)", {"rule_version"}},
        {"UPDATE OR IGNORE task SET a=1", {"task"}},
        {"UPDATE task\n SET a=1; DELETE FROM task_event WHERE id=?", {"task", "task_event"}},
        {"INSERT INTO a(x) VALUES(?) ON CONFLICT(x) DO UPDATE SET x=excluded.x", {"a"}},
        {"CREATE TRIGGER t AFTER UPDATE ON task BEGIN UPDATE rule_version SET v=v+1; END", {"rule_version"}},
        {"UPDATE task_file", {"task_file"}},
        {"INSERT INTO a(x) VALUES(?) ON CONFLICT(x) DO UPDATE ", {"a"}},
        {"CREATE TRIGGER t BEFORE UPDATE OF status ON task BEGIN SELECT 1; END", {}},
        {"UPDATE %1 SET a=?", {""}},
        {"DELETE FROM ", {""}},
        {"INSERT INTO %2(x) SELECT x FROM b", {""}},
        {"SELECT id FROM task WHERE status='W'", {}},
        {"/api/v2/roles/update", {}},
        {"alert.policy.update", {}},
        {"UPDATE", {}},
        {"delete from task", {"task"}},
        {"insert into task_event (id) values (?)", {"task_event"}},
        {"Update task Set a=1", {"task"}},
        {"UPDATE task\\n SET a=1", {"task"}},
        {"could not delete from disk in time", {}},
        {"could not update the set of files", {}},
        {"please insert into the form below", {}},
        {"CREATE TABLE t(a INTEGER REFERENCES b(id) ON UPDATE SET NULL ON DELETE CASCADE)", {}},
    };
    // Each entry is checked even after a mismatch, and the statement is printed with it.
    for (const auto &[statement, expected] : cases)
        EXPECT_EQ(kivsrules::tableWrites(statement), expected) << statement;
}

// A second writer is judged by the columns of its SET list, so both the names and whether the list
// was read to its end matter.
TEST(KivsHouseRules, ReadsTheColumnsAnUpdateSets)
{
    struct ColumnCase {
        // Must hold exactly one write, since the loop looks at the first one only.
        const char *statement;
        std::vector<std::string> columns;
        bool known; // the SET list read to its end
    };
    // Commas and keywords inside CASE, COALESCE, a sub-select or a quoted text do not split or end
    // the list, and the tuple (a, "B") gives a and b. "UPDATE t SET a=?" yields its column but
    // stays unknown, because no WHERE or ";" closes the list and more columns could be joined on.
    const ColumnCase cases[] = {
        {"UPDATE task_file SET status=?, error_code=CASE WHEN a=1 THEN ? ELSE b END, updated_at=COALESCE(x, ?) "
         "WHERE id=?",
         {"status", "error_code", "updated_at"},
         true},
        {"update t set (a, \"B\") = (1, 2), c=(SELECT max(x) FROM y WHERE z=1) returning a", {"a", "b", "c"}, true},
        {"UPDATE t SET note='a, b; WHERE', d=1;", {"note", "d"}, true},
        {"CREATE TRIGGER x AFTER INSERT ON a BEGIN UPDATE b SET v=v+1; END", {"v"}, true},
        {"UPDATE t SET a=?, ", {"a"}, false},
        {"UPDATE t SET a=?", {"a"}, false},
        {"UPDATE t SET %1 WHERE id=?", {}, false},
        {"UPDATE t", {}, false},
    };
    for (const ColumnCase &c : cases) {
        const auto writes = kivsrules::statementWrites(c.statement);
        // Guards writes[0] below: with an empty result the index would read past the end, so the
        // test leaves here.
        ASSERT_EQ(writes.size(), 1u) << c.statement;
        EXPECT_EQ(writes[0].columns, c.columns) << c.statement;
        EXPECT_EQ(writes[0].columnsKnown, c.known) << c.statement;
    }
}

// Covers the rule from both sides: writes the map does not allow are reported in the source, and
// map lines that no write needs are reported in the map.
TEST(KivsHouseRules, FixtureTreeRefusesWritesOutsideTheOwner)
{
    // Like Case with the text of an owner map added. The cases cannot go through runCases, because
    // the map has to be written into the same tree and its findings need their path shortened.
    struct OwnerCase {
        const char *name;
        std::map<std::string, std::string> files;
        // Lines are counted from 1, and a finding against the map refers to them.
        std::string map;
        std::vector<std::string> expected;
    };
    const std::string owners = "task storage\ntask_file storage\n";
    auto fn = [](const std::string &sql) { return "const char *sql()\n{\n    return " + sql + ";\n}\n"; };
    // Most cases write task and task_file from storage/ only to keep the two owner lines in use.
    // The case that leaves out the task_file write gets "owners.txt:2" for it. In the last case
    // the built line counts as a write to both tables, giving two findings on one source line, and
    // although those writes are refused they still keep the owner lines from being stale.
    const OwnerCase cases[] = {
        {"the owner writes",
         {{"storage/a.cpp", fn("\"UPDATE task SET a=1\" \" WHERE id=?\"")},
          {"storage/b.cpp", fn("\"INSERT INTO task_file(x) VALUES(?)\"")}},
         owners,
         {}},
        {"another folder writes, over adjacent literals",
         {{"storage/a.cpp", fn("\"UPDATE task SET a=1\"")}, {"storage/b.cpp", fn("\"DELETE FROM task_file\"")},
          {"xfer/m.cpp", fn("\"UPDATE task_file \"\n        \"SET status='E' WHERE id=?\"")}},
         owners,
         {"xfer/m.cpp:3"}},
        {"a write in a comment, a read and a URL pass",
         {{"storage/a.cpp", fn("\"UPDATE task SET a=1\"")}, {"storage/b.cpp", fn("\"DELETE FROM task_file\"")},
          {"xfer/m.cpp", "// UPDATE task SET a=1\n" + fn("\"SELECT 1 FROM task\" \"/api/v2/task/update\"")}},
         owners,
         {}},
        {"a written table missing from the map",
         {{"storage/a.cpp", fn("\"UPDATE task SET a=1\"")},
          {"storage/b.cpp", fn("\"DELETE FROM task_file; DELETE FROM task_note\"")}},
         owners,
         {"storage/b.cpp:3"}},
        {"a line nothing needs", {{"storage/a.cpp", fn("\"UPDATE task SET a=1\"")}}, owners, {"owners.txt:2"}},
        {"exempt schema code writes what it needs",
         {{"storage/a.cpp", fn("\"UPDATE task SET a=1\"")}, {"storage/b.cpp", fn("\"DELETE FROM task_file\"")},
          {"db/kivs_db_migration_1_2.cpp", fn("\"INSERT INTO task_file_v2 SELECT * FROM task_file\"")}},
         owners + "exempt db/kivs_db_migration_\n",
         {}},
        {"a second writer's columns the map explains, and a column it no longer needs",
         {{"storage/a.cpp", fn("\"UPDATE task SET a=1\"")}, {"storage/b.cpp", fn("\"DELETE FROM task_file\"")},
          {"content/c.cpp", fn("\"UPDATE task_file SET expires_at=? WHERE id=?\"")}},
         owners + "task_file(expires_at, first_downloadable_at) +content the ledger is below storage\n"
                  "task(status) +xfer no longer true\n",
         {"owners.txt:3", "owners.txt:4"}},
        {"a second writer sets a column its line does not name",
         {{"storage/a.cpp", fn("\"UPDATE task SET a=1\"")}, {"storage/b.cpp", fn("\"DELETE FROM task_file\"")},
          {"content/c.cpp", fn("\"UPDATE task_file SET expires_at=?, status='E' WHERE id=?\"")}},
         owners + "task_file(expires_at) +content the ledger is below storage\n",
         {"content/c.cpp:3"}},
        {"a second writer inserts rows, deletes them, or sets a list joined on at run time",
         {{"storage/a.cpp", fn("\"UPDATE task SET a=1\"")}, {"storage/b.cpp", fn("\"DELETE FROM task_file\"")},
          {"content/c.cpp", fn("\"INSERT INTO task_file(expires_at) VALUES(?)\"")},
          {"content/d.cpp", fn("\"DELETE FROM task_file WHERE id=?\"")},
          {"content/e.cpp", fn("\"UPDATE task_file SET expires_at=?, \" + more")},
          {"content/f.cpp", fn("\"UPDATE task_file SET expires_at=? WHERE id=?\"")}},
         owners + "task_file(expires_at) +content the ledger is below storage\n",
         {"content/c.cpp:3", "content/d.cpp:3", "content/e.cpp:3"}},
        {"SQL in lower case is a write; prose naming no table of the map is not",
         {{"storage/a.cpp", fn("\"UPDATE task SET a=1\"")}, {"storage/b.cpp", fn("\"DELETE FROM task_file\"")},
          {"xfer/m.cpp", fn("\"update task_file set status='E' where id=?\"")},
          {"xfer/n.cpp", fn("\"failed to delete from disk\"")}},
         owners,
         {"xfer/m.cpp:3"}},
        {"a built table name needs a built line",
         {{"storage/a.cpp", fn("\"UPDATE task SET a=1\"")}, {"storage/b.cpp", fn("QString(\"DELETE FROM %1\").arg(t)")}},
         "task storage\n",
         {"storage/b.cpp:3"}},
        {"a built line names the tables, each judged by its owner; a stale one is refused",
         {{"storage/a.cpp", fn("\"UPDATE task SET a=1\"")}, {"upload/b.cpp", fn("\"DELETE FROM \" + table")}},
         owners + "built upload/b.cpp task task_file\nbuilt storage/gone.cpp task\n",
         {"upload/b.cpp:3", "upload/b.cpp:3", "owners.txt:4"}},
    };
    for (const OwnerCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Tree tree(c.files);
        // New for each case, so a problem in one map is not carried into the next.
        std::vector<kivsrules::Finding> problems;
        // The map is written into the fixture's own tree, beside cpp/, and read before the index
        // is built.
        const kivsrules::OwnerMap map = kivsrules::readOwnerMap(tree.writeMap(c.map), &problems);
        ASSERT_TRUE(problems.empty()) << kivsrules::describe(problems);
        const kivsrules::CodeIndex index = tree.index();
        ASSERT_EQ(index.error(), "");
        auto findings = kivsrules::checkTableOwners(index, map);
        // The loop takes findings by reference because it rewrites their file in place.
        for (auto &f : findings) // the map's own lines are named by its file name
            f.file = fs::path(f.file).filename() == "owners.txt" ? "owners.txt" : f.file;
        EXPECT_EQ(places(findings), c.expected) << kivsrules::describe(findings);
    }
}

// Each malformed line must give one finding at its own line, and reading must go on after it to
// reach the rest.
TEST(KivsHouseRules, TheOwnerMapRefusesMalformedLines)
{
    // Holds no sources; it only gives the map a directory that is removed afterwards.
    const Tree tree(std::map<std::string, std::string>{});
    std::vector<kivsrules::Finding> problems;
    kivsrules::readOwnerMap(tree.writeMap("task storage  # the owner\ntask xfer\ntask_file\nfile_library +task why\n"
                                          "exempt\nbuilt a.cpp\ntask_event storage extra\n"
                                          "task_file(expires_at,expires_at) +content why\n"
                                          "task_file(first_downloadable_at) +content\n"
                                          "task_file(1x) +content why\n"
                                          "task(status) xfer\n"
                                          "task_recipient(file_expires_at, first_downloadable_at) +content why\n"),
                            &problems);
    std::vector<int> lines;
    for (const auto &p : problems)
        lines.push_back(p.line);
    // Equality of the whole list shows that no line is reported twice and that the findings come
    // in file order.
    EXPECT_EQ(lines, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11})) << kivsrules::describe(problems);
}

// Outside a table the definition itself is refused, once and at its head; inside a table each
// deciding line is.
TEST(KivsHouseRules, FixtureTreeRefusesRouteFilesThatDecide)
{
    // A table that passes, also appended after the refused definitions in other cases to show that
    // it adds no finding. Its constant getPost is local to the function and so is not a variable
    // at namespace scope.
    const std::string table = "KivsRouteTable kivsFilesRoutes()\n{\n    const unsigned getPost = 3;\n    return {\n"
                              "        {\"/api/v2/files/a\", getPost, kivsBind(&KivsFilingService::filingAdd)},\n    };\n}\n";
    // A small allowance of the fixture's own, so these cases do not change when the real handlers
    // do.
    const kivsrules::RouteFileAllowance allowance = {
        {"routes/row.h"}, {{"routes/special.cpp", {"(anon)::helper", "kivsRootResponse"}}}};
    runCases(
        {
            {"a table that binds, prototypes, the binding and the special handlers pass",
             {{"routes/files.cpp", table},
              {"routes/tables.h", "#pragma once\nKivsRouteTable kivsFilesRoutes();\nbool helper(int);\n"},
              {"routes/row.h", "#pragma once\ntemplate <class T> int bind(T t)\n{\n    if (t)\n        return 1;\n"
                               "    return 0;\n}\n#define kivsBind(m) bind(m)\n"},
              {"routes/special.cpp", "namespace {\nint helper(int a)\n{\n    return a ? 1 : 0;\n}\n}\n"
                                     "int kivsRootResponse()\n{\n    auto f = [](int a) { return a == 1; };\n"
                                     "    return helper(1) + f(2);\n}\n"
                                     "std::vector<KivsRouteTable> kivsRouteTables()\n{\n"
                                     "    return {kivsFilesRoutes()};\n}\n"}},
             {}},
            {"a helper deciding on the body and the role",
             {{"routes/files.cpp", "namespace {\nbool mayFile(const AuthUser &user, const QJsonObject &body)\n{\n"
                                   "    if (user.role == QLatin1String(\"admin\"))\n        return true;\n"
                                   "    return body.value(QLatin1String(\"x\")).toBool();\n}\n}\n" + table}},
             {"routes/files.cpp:2"}},
            {"decisions inside a table: in a row's lambda, and choosing an attribute",
             {{"routes/files.cpp",
               "KivsRouteTable kivsFilesRoutes(bool strict)\n{\n    return {\n"
               "        {\"/api/v2/files/a\", 3, kivsRaw([](const KivsConfig &, const KivsDrogonRequest &r) {\n"
               "             if (r.path.isEmpty())\n                 return kivsDrogonRootResponse();\n"
               "             return kivsDrogonRootResponse();\n         })},\n"
               "        {\"/api/v2/files/b\", 3, kivsBind(&A::b), strict ? KivsRouteBodyRequired : 0u},\n    };\n}\n"}},
             {"routes/files.cpp:5", "routes/files.cpp:9"}},
            {"a macro, a class and a variable at namespace scope",
             {{"routes/files.cpp", "#define ADMIN_ONLY(r) r\nstruct Guard {\n    bool ok() const { return true; }\n};\n"
                                   "const auto guard = [](int a) { return a; };\n" + table}},
             {"routes/files.cpp:1", "routes/files.cpp:2", "routes/files.cpp:5"}},
            {"a special handler's name passes only in its own file",
             {{"routes/files.cpp", "int kivsRootResponse()\n{\n    return 0;\n}\n" + table}},
             {"routes/files.cpp:1"}},
        },
        [&](const kivsrules::CodeIndex &index) { return kivsrules::checkRouteFilesOnlyBind(index, allowance); });
}

// Any mention in code counts, not only a call: a declaration and taking the address are refused as
// well, each at its own line.
TEST(KivsHouseRules, FixtureTreeRefusesGateRunsOutsideTheDispatch)
{
    // Stands in the place of kGateFiles for the fixtures, whose files have shorter names.
    const std::set<std::string> files = {"identity/gate.h", "identity/gate.cpp", "server/dispatch.cpp"};
    // The passing case puts the name in a comment, in a text and at the start of a longer
    // identifier, so the match has to be on whole identifiers in code. The "::" in front of the
    // name in the service case does not hide it.
    runCases(
        {
            {"the gate's files and the dispatch pass, and so do comments, texts and longer names",
             {{"identity/gate.h", "bool kivsAuthorizeRequest(int meta);\n"},
              {"identity/gate.cpp", "bool kivsAuthorizeRequest(int meta)\n{\n    return meta > 0;\n}\n"},
              {"server/dispatch.cpp", "bool kivsAuthorizeRequest(int meta);\nbool admit(int m)\n{\n"
                                      "    return kivsAuthorizeRequest(m);\n}\n"},
              {"approval/a.cpp", "// kivsAuthorizeRequest runs in the dispatch\nconst char *why = \"kivsAuthorizeRequest\";\n"
                                 "bool kivsAuthorizeRequestLater = false;\n"}},
             {}},
            {"a service runs it",
             {{"approval/a.cpp", "#include \"identity/gate.h\"\nbool decide(int meta)\n{\n"
                                 "    return ::kivsAuthorizeRequest(meta);\n}\n"}},
             {"approval/a.cpp:4"}},
            {"another server file declares it and takes its address",
             {{"server/pool.cpp", "bool kivsAuthorizeRequest(int meta);\nauto gate = &kivsAuthorizeRequest;\n"}},
             {"server/pool.cpp:1", "server/pool.cpp:2"}},
        },
        [&](const kivsrules::CodeIndex &index) {
            // Captures `files` by reference, which is valid because runCases calls the lambda
            // before the test returns.
            return kivsrules::checkGateCallers(index, {"kivsAuthorizeRequest"}, files, "server/dispatch.cpp");
        });
}

// A claim is compared with the map alone; whether the code really writes the table is the business
// of checkTableOwners.
TEST(KivsHouseRules, FixtureTreeRefusesHeaderClaimsTheOwnerMapDenies)
{
    // storage owns two of the tables and task one, while content may set only expires_at. The same
    // claim on task_file therefore passes in content/ and is refused in task/.
    const std::string map = "task storage\ntask_file storage\ntask_display_seq task\n"
                            "task_file(expires_at) +content the ledger is below storage\n";
    runCases(
        {
            {"the folder's own tables, a second writer's and tables written through others pass",
             {{"task/a.h", "// KivsA: sends.\n// Tables written here: task_display_seq, and through the lifecycle task\n"
                           "// and task_file.\n#pragma once\nint kivsA();\n"},
              {"content/b.h", "// Tables written: task_file (its expiry), task (through the lifecycle)\n"
                              "// and nothing else.\n#pragma once\nint kivsB();\n"},
              {"task/c.cpp", "// Tables written here: task.\nint kivsC();\n"}},
             {}},
            {"a table another folder owns, on a later line of the list",
             {{"task/a.h", "// KivsA: sends.\n// Tables written here: task_display_seq,\n"
                           "// task_file (a claim given back; its pause), and through the lifecycle task.\n#pragma once\n"
                           "int kivsA();\n"}},
             {"task/a.h:3"}},
            {"the list ends at its period, its semicolon or its through",
             {{"task/a.h", "// Tables written here: task_display_seq. Tables read: task, task_file.\n"
                           "// Table written: task_display_seq; task is read.\n#pragma once\nint kivsA();\n"}},
             {}},
        },
        [&](const kivsrules::CodeIndex &index) {
            std::vector<kivsrules::Finding> problems;
            // runCases hands over only the index and not its tree, so the map needs a directory of
            // its own for the time of this call.
            const Tree mapTree(std::map<std::string, std::string>{});
            const kivsrules::OwnerMap owners = kivsrules::readOwnerMap(mapTree.writeMap(map), &problems);
            // EXPECT and not ASSERT, because the lambda returns findings and an ASSERT can only be
            // used where the function returns void.
            EXPECT_TRUE(problems.empty()) << kivsrules::describe(problems);
            return kivsrules::checkHeaderTableClaims(index, owners);
        });
}

} // namespace
