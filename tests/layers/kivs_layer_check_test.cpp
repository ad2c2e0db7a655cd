// The layer direction check: the real source tree passes it, the README shows the order and the
// folder needs the includes really have, and a small fixture tree shows each kind of wrong include
// the check refuses.
#include "kivs_layer_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>

namespace fs = std::filesystem;

namespace {

// Tests the functions of kivslayers on two kinds of input: the real cpp/ tree together with the
// repository's README, and throw-away trees that LayerFixture writes below the system's temp
// folder. In each test on a tree the layer order is read from a CMakeLists.txt first and then
// handed to the include check or to the needs list, so those results mean nothing unless the order
// was found. The tests on the real tree therefore assert on the order before they use it.
// KIVS_SOURCE_DIR must be defined by the build as the path of the repository root.
const fs::path kCppRoot = fs::path(KIVS_SOURCE_DIR) / "cpp";

TEST(KivsLayerIncludes, TheSourceTreeKeepsTheLayerOrder)
{
    const std::vector<std::string> order = kivslayers::readLayerOrder(kCppRoot / "CMakeLists.txt");
    // Has to stop the test, since order[1] and order[order.size() - 2] below index without a
    // check: on an empty list size() - 2 would wrap round to a huge number. With four entries the
    // four places tested are four different ones.
    ASSERT_GE(order.size(), 4u) << "set(KIVS_LAYERS ...) not found in cpp/CMakeLists.txt";
    EXPECT_EQ(order.front(), "base");
    EXPECT_EQ(order[1], "db");
    EXPECT_EQ(order[order.size() - 2], "routes");
    EXPECT_EQ(order.back(), "server");
    const auto violations = kivslayers::checkLayerIncludes(kCppRoot, order);
    EXPECT_TRUE(violations.empty()) << kivslayers::describe(violations);
}

// A throw-away tree: cpp/CMakeLists.txt with a small order and the given sources.
class LayerFixture {
public:
    // Writes the order first and the given sources after it. In this order policy may use audit
    // but not identity. A source map with an entry named CMakeLists.txt would replace the order,
    // because write() truncates what is there.
    explicit LayerFixture(const std::map<std::string, std::string> &files)
    {
        std::random_device rd;
        // The random number keeps the trees of test processes running side by side apart.
        m_root = fs::temp_directory_path() / ("kivs-layers-" + std::to_string(rd()));
        fs::create_directories(m_root);
        write("CMakeLists.txt", "# order\nset(KIVS_LAYERS base db audit policy identity routes server)\n");
        for (const auto &[name, text] : files)
            write(name, text);
    }
    ~LayerFixture() { fs::remove_all(m_root); }
    std::vector<kivslayers::Violation> check() const { return kivslayers::checkLayerIncludes(m_root, order()); }
    // Reads the file again at each call and keeps no copy, so it works only while the tree is on
    // disk.
    std::vector<std::string> order() const { return kivslayers::readLayerOrder(m_root / "CMakeLists.txt"); }
    const fs::path &root() const { return m_root; }

private:
    void write(const std::string &name, const std::string &text)
    {
        fs::create_directories((m_root / name).parent_path());
        // The parent folder has to exist by now, as an ofstream makes none. The stream is a
        // temporary that closes at the end of this statement, so the text is in the file before a
        // check reads it.
        std::ofstream(m_root / name) << text;
    }
    fs::path m_root;
};

TEST(KivsLayerIncludes, FixtureTreeRefusesEachWrongInclude)
{
    struct Case {
        const char *name;
        std::map<std::string, std::string> files;
        std::vector<std::string> expected; // "file:line" of each violation, in order
    };
    const Case cases[] = {
        {"same folder and downward includes pass",
         {{"base/a.h", "#pragma once\n"},
          {"db/b.h", "#include \"base/a.h\"\n"},
          {"policy/c.cpp", "#include \"policy/c.h\"\n#include \"audit/d.h\"\n#include \"db/b.h\"\n#include <QString>\n"},
          {"server/e.cpp", "#include \"routes/r.h\"\n#include <boost/beast/http.hpp>\n"}},
         {}},
        {"a service including a service above it",
         {{"policy/c.cpp", "#include \"base/a.h\"\n#include \"identity/kivs_auth.h\"\n"}},
         {"policy/c.cpp:2"}},
        {"two service folders including each other (a cycle)",
         {{"audit/a.cpp", "#include \"policy/p.h\"\n"}, {"policy/p.cpp", "#include \"audit/a.h\"\n"}},
         {"audit/a.cpp:1"}},
        {"the database layer including a service",
         {{"db/seed.cpp", "#include \"identity/kivs_auth.h\"\n"}},
         {"db/seed.cpp:1"}},
        {"a route table including the server",
         {{"routes/t.cpp", "  #  include \"server/kivs_drogon_registrar.h\"\n"}},
         {"routes/t.cpp:1"}},
        {"bare and relative includes",
         {{"audit/a.cpp", "#include \"kivs_audit.h\"\n#include \"../server/s.h\"\n#include \"./a.h\"\n"}},
         {"audit/a.cpp:1", "audit/a.cpp:2", "audit/a.cpp:3"}},
        {"Boost outside the server",
         {{"base/h.cpp", "#include <boost/asio.hpp>\n"}},
         {"base/h.cpp:1"}},
        {"the database layer including a service in angle brackets",
         {{"db/seed.cpp", "#include <identity/kivs_auth.h>\n#include <QString>\n#include <sys/stat.h>\n"}},
         {"db/seed.cpp:1"}},
        {"project headers in angle brackets, qualified or by their bare name",
         {{"base/a.h", "#pragma once\n"},
          {"audit/w.cpp", "#include <audit/w.h>\n#include <db/b.h>\n#include <a.h>\n#include <vector>\n"}},
         {"audit/w.cpp:1", "audit/w.cpp:2", "audit/w.cpp:3"}},
        {"a folder missing from the order",
         {{"crypto/k.cpp", "#include \"base/a.h\"\n"}},
         {"crypto/k.cpp:0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case and removed at the end of the pass, so the sources of one case
        // cannot turn up in the next.
        const LayerFixture tree(c.files);
        const auto violations = tree.check();
        std::vector<std::string> got;
        for (const auto &v : violations)
            got.push_back(v.file + ":" + std::to_string(v.line));
        // Compares whole lists in the order the check returns them, so a surplus violation fails a
        // case just as a missing one does.
        EXPECT_EQ(got, c.expected) << kivslayers::describe(violations);
    }
}

TEST(KivsLayerIncludes, AnUpwardIncludeNamesBothFolders)
{
    const LayerFixture tree(std::map<std::string, std::string>{{"audit/w.cpp", "#include \"identity/kivs_auth.h\"\n"}});
    const auto violations = tree.check();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].include, "identity/kivs_auth.h");
    // rfind with position 0 can match only at the very start, which makes this a prefix test: 0
    // when the reason begins with the text, npos otherwise. What follows the semicolon is left
    // open.
    EXPECT_EQ(violations[0].reason.rfind("points up the layer order: audit may not use identity; ", 0), 0u)
        << violations[0].reason;
}

TEST(KivsLayerIncludes, AnAngledUpwardIncludeIsRefusedAsUpward)
{
    const LayerFixture tree(std::map<std::string, std::string>{{"db/d.cpp", "#include <policy/p.h>\n"}});
    const auto violations = tree.check();
    // The include breaks two rules, the brackets and the direction, but is to be reported once,
    // with the direction as its reason.
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].reason.rfind("points up the layer order: db may not use policy; ", 0), 0u)
        << violations[0].reason;
}

// The needs come from quoted and angled includes alike, name each other folder once, and leave
// base and db out of the service lines.
TEST(KivsLayerIncludes, FolderNeedsListEachServiceFolderWithWhatItIncludes)
{
    const LayerFixture tree(std::map<std::string, std::string>{
        {"audit/a.cpp", "#include \"audit/a.h\"\n#include \"db/b.h\"\n"},
        {"policy/p.cpp", "#include \"audit/a.h\"\n#include <audit/x.h>\n#include \"base/c.h\"\n"},
        {"identity/i.cpp", "#include \"policy/p.h\"\n#include \"audit/a.h\"\n"},
        {"routes/r.cpp", "#include \"identity/i.h\"\n"}});
    const std::vector<std::string> order = tree.order();
    const kivslayers::FolderNeeds needs = kivslayers::folderNeeds(tree.root(), order);
    // policy includes audit twice, once quoted and once angled, and the set holds it once. base is
    // still in the needs here and is dropped only from the service lines.
    EXPECT_EQ(needs.at("policy"), (std::set<std::string>{"audit", "base"}));
    // The second column starts two blanks after the longest name: "identity" has eight letters, so
    // "audit" is padded with five blanks. routes includes identity but gets no line, being no
    // service folder.
    EXPECT_EQ(kivslayers::serviceNeedsText(needs, order),
              "audit     -\n"
              "policy    audit\n"
              "identity  audit policy\n");
}

TEST(KivsLayerIncludes, MarkedBlockIsTheTextBetweenTheMarkersWithoutItsFence)
{
    const std::string md = "intro\n<!-- begin -->\n```text\na  b\nc  -\n```\n<!-- end -->\nafter\n";
    EXPECT_EQ(kivslayers::markedBlock(md, "<!-- begin", "<!-- end"), "a  b\nc  -\n");
    EXPECT_EQ(kivslayers::markedBlock("<!-- begin -->\nno end\n", "<!-- begin", "<!-- end"), "");
    EXPECT_EQ(kivslayers::markedBlock("no markers\n", "<!-- begin", "<!-- end"), "");
}

// The README's code layout shows the layer order as cpp/CMakeLists.txt sets it and, for each
// service folder, the service folders its sources really include. On a difference the test
// prints the block to put between the markers.
TEST(KivsLayerIncludes, TheReadmeShowsTheRealOrderAndFolderNeeds)
{
    const std::vector<std::string> order = kivslayers::readLayerOrder(kCppRoot / "CMakeLists.txt");
    ASSERT_FALSE(order.empty());
    std::ifstream in(fs::path(KIVS_SOURCE_DIR) / "README.md");
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration. A README that cannot be opened gives an empty string, which the next assertion
    // catches.
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(readme.empty());

    std::string orderLine;
    // Puts four blanks before the first folder and " < " before each later one, as in "    base <
    // db < audit".
    for (const std::string &layer : order)
        orderLine += (orderLine.empty() ? "    " : " < ") + layer;
    // The newlines on both sides demand a whole line, so an order with more folders at its end
    // does not match.
    EXPECT_NE(readme.find("\n" + orderLine + "\n"), std::string::npos)
        << "the README's layer order differs from set(KIVS_LAYERS ...); write it as\n" << orderLine;

    const std::string expected =
        kivslayers::serviceNeedsText(kivslayers::folderNeeds(kCppRoot, order), order);
    const std::string shown = kivslayers::markedBlock(readme, "<!-- folder-needs:begin", "<!-- folder-needs:end");
    EXPECT_EQ(shown, expected) << "the README's folder needs differ from the includes; between its "
                                  "folder-needs markers write\n```text\n"
                               << expected << "```";
}

} // namespace
