// The layer direction check: the real source tree passes it, and a small fixture tree shows each
// kind of wrong include it refuses.
#include "kivs_layer_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

namespace fs = std::filesystem;

namespace {

const fs::path kCppRoot = fs::path(KIVS_SOURCE_DIR) / "cpp";

TEST(KivsLayerIncludes, TheSourceTreeKeepsTheLayerOrder)
{
    const std::vector<std::string> order = kivslayers::readLayerOrder(kCppRoot / "CMakeLists.txt");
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
    explicit LayerFixture(const std::map<std::string, std::string> &files)
    {
        std::random_device rd;
        m_root = fs::temp_directory_path() / ("kivs-layers-" + std::to_string(rd()));
        fs::create_directories(m_root);
        write("CMakeLists.txt", "# order\nset(KIVS_LAYERS base db audit policy identity routes server)\n");
        for (const auto &[name, text] : files)
            write(name, text);
    }
    ~LayerFixture() { fs::remove_all(m_root); }
    std::vector<kivslayers::Violation> check() const
    {
        return kivslayers::checkLayerIncludes(m_root, kivslayers::readLayerOrder(m_root / "CMakeLists.txt"));
    }

private:
    void write(const std::string &name, const std::string &text)
    {
        fs::create_directories((m_root / name).parent_path());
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
        {"a folder missing from the order",
         {{"crypto/k.cpp", "#include \"base/a.h\"\n"}},
         {"crypto/k.cpp:0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const LayerFixture tree(c.files);
        const auto violations = tree.check();
        std::vector<std::string> got;
        for (const auto &v : violations)
            got.push_back(v.file + ":" + std::to_string(v.line));
        EXPECT_EQ(got, c.expected) << kivslayers::describe(violations);
    }
}

TEST(KivsLayerIncludes, AnUpwardIncludeNamesBothFolders)
{
    const LayerFixture tree(std::map<std::string, std::string>{{"audit/w.cpp", "#include \"identity/kivs_auth.h\"\n"}});
    const auto violations = tree.check();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].include, "identity/kivs_auth.h");
    EXPECT_EQ(violations[0].reason, "points up the layer order: audit may not use identity");
}

} // namespace
