// The direction check of the layers under cpp/: reads the layer order from cpp/CMakeLists.txt and
// every #include of every source, and lists the includes that break the order.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace kivslayers {

struct Violation {
    std::string file;     // relative to the checked root, e.g. "identity/kivs_auth.h"
    int line = 0;
    std::string include;  // the included name as written
    std::string reason;
};

// The folders of `set(KIVS_LAYERS ...)` in the given CMakeLists.txt, lowest first; empty when the
// line is missing.
std::vector<std::string> readLayerOrder(const std::filesystem::path &cmakeLists);

// Checks every .h and .cpp below `root` (cpp/) against `order`:
//  - a source must sit in a folder of the order;
//  - a quoted include must name a layer folder first ("db/kivs_db.h"), with no "." or ".." steps;
//  - it must not name a layer after the including file's own (pointing up the order). The order is
//    total, so two service folders that include each other always break this in one direction:
//    no cycle between folders passes;
//  - Boost may be included only under server/.
std::vector<Violation> checkLayerIncludes(const std::filesystem::path &root, const std::vector<std::string> &order);

// One line per violation, "file:line: include \"name\": reason".
std::string describe(const std::vector<Violation> &violations);

} // namespace kivslayers
