// The direction check of the layers under cpp/: reads the layer order from cpp/CMakeLists.txt and
// every #include of every source, lists the includes that break the order, and derives which
// folder needs which from the same includes (the README shows that list, and the test keeps it
// true).
#pragma once
#include <filesystem>
#include <map>
#include <set>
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
//  - a project header is included in quotes ("db/kivs_db.h"): an angle-bracket include that names
//    a layer folder first, or a file name some layer folder holds, is refused, and an angled one
//    pointing up the order is refused for that;
//  - a quoted include must name a layer folder first ("db/kivs_db.h"), with no "." or ".." steps;
//  - it must not name a layer after the including file's own (pointing up the order). The order is
//    total, so two service folders that include each other always break this in one direction:
//    no cycle between folders passes;
//  - Boost may be included only under server/.
std::vector<Violation> checkLayerIncludes(const std::filesystem::path &root, const std::vector<std::string> &order);

// One line per violation, "file:line: include \"name\": reason".
std::string describe(const std::vector<Violation> &violations);

// For each folder of `order`, the other layer folders its sources include (quoted or angled).
using FolderNeeds = std::map<std::string, std::set<std::string>>;
FolderNeeds folderNeeds(const std::filesystem::path &root, const std::vector<std::string> &order);

// The service folders (those between db and routes in `order`) in their order, one line each: the
// folder, then the service folders it includes in their order, or "-" for none. base and db,
// which any folder may use, are left out.
std::string serviceNeedsText(const FolderNeeds &needs, const std::vector<std::string> &order);

// The lines of `markdown` between the line holding `beginMarker` and the next line holding
// `endMarker`, with a ``` fence line dropped at either end; "" when either marker is missing.
std::string markedBlock(const std::string &markdown, const std::string &beginMarker, const std::string &endMarker);

} // namespace kivslayers
