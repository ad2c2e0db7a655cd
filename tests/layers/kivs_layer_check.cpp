/*
 * Ranks source folders by their position in a list read from a CMake file, then checks the
 * includes of the C++ sources below a root against that ranking. A folder may include from itself
 * and from folders earlier in the list, not from later ones. One scan of the tree feeds both the
 * violation check and a folder-to-folder dependency map, which is rendered as aligned text. The
 * Markdown extractor returns its block with the same newline-terminated lines as that rendering.
 */
#include "kivs_layer_check.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace kivslayers {

namespace {

// A missing name gives -1, which is below every real rank, so callers can compare results
// directly.
int indexOf(const std::vector<std::string> &order, const std::string &name)
{
    const auto it = std::find(order.begin(), order.end(), name);
    return it == order.end() ? -1 : int(it - order.begin());
}

// "db/x.h" gives {"db", "x.h"}; an empty text gives no steps at all.
std::vector<std::string> pathSteps(const std::string &text)
{
    std::vector<std::string> steps;
    std::stringstream in(text);
    std::string step;
    while (std::getline(in, step, '/'))
        steps.push_back(step);
    return steps;
}

// A file that cannot be opened reads as empty text, which readLayerOrder turns into an empty
// order.
std::string readText(const fs::path &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Include {
    int line = 0;
    std::string name;
    bool angled = false;
};

struct Source {
    std::string rel;     // relative to the root
    std::string folder;  // its first step; "" for a file at the root
    std::vector<Include> includes;
};

// Every .h and .cpp below `root`, sorted by path, with its includes.
std::vector<Source> scanSources(const fs::path &root)
{
    // Group 1 is the opening delimiter and group 2 the name. Lines are matched without
    // preprocessing, so an include in an inactive #if branch counts too.
    static const std::regex include(R"re(^\s*#\s*include\s*(["<])([^">]+)[">])re");
    std::vector<fs::path> files;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp"))
            files.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting keeps reports the same from run to run.
    std::sort(files.begin(), files.end());
    std::vector<Source> sources;
    for (const fs::path &path : files) {
        Source s;
        // The generic form uses forward slashes on every platform, and pathSteps splits on those.
        s.rel = fs::relative(path, root).generic_string();
        const std::vector<std::string> steps = pathSteps(s.rel);
        s.folder = steps.size() > 1 ? steps.front() : std::string();
        std::ifstream in(path);
        std::string text;
        int lineNo = 0;
        while (std::getline(in, text)) {
            ++lineNo;
            std::smatch m;
            if (std::regex_search(text, m, include))
                s.includes.push_back({lineNo, m[2].str(), m[1].str() == "<"});
        }
        sources.push_back(std::move(s));
    }
    return sources;
}

// The layer folder an include names first, or "" when it names none.
std::string layerOf(const Include &inc, const std::vector<std::string> &order)
{
    const std::vector<std::string> steps = pathSteps(inc.name);
    // With "db" in the order, "db/x.h" gives "db"; "x.h" and <sys/types.h> give "".
    return steps.size() > 1 && indexOf(order, steps.front()) >= 0 ? steps.front() : std::string();
}

} // namespace

std::vector<std::string> readLayerOrder(const fs::path &cmakeLists)
{
    const std::string text = readText(cmakeLists);
    // [^)]* also crosses newlines, so the list may span several lines. The multiline ^ lets the
    // call start on any line but passes over one commented out with #.
    static const std::regex line(R"(^[ \t]*set\(KIVS_LAYERS([^)]*)\))", std::regex::multiline);
    std::smatch m;
    std::vector<std::string> order;
    if (!std::regex_search(text, m, line))
        return order;
    std::stringstream words(m[1].str());
    std::string word;
    while (words >> word)
        order.push_back(word);
    return order;
}

// Each include yields at most one violation: direction is tested first, then the rules for angled
// includes, then those for quoted ones.
std::vector<Violation> checkLayerIncludes(const fs::path &root, const std::vector<std::string> &order)
{
    const std::vector<Source> sources = scanSources(root);
    // File names the layer folders hold: an angled include of one of them is a project header
    // written as if it were a system one.
    std::set<std::string> projectNames;
    // This pass must finish before any include is judged, because a file may name a header from a
    // folder scanned later.
    for (const Source &s : sources) {
        if (indexOf(order, s.folder) >= 0)
            projectNames.insert(fs::path(s.rel).filename().string());
    }

    std::vector<Violation> out;
    for (const Source &s : sources) {
        const int own = indexOf(order, s.folder);
        if (own < 0) {
            out.push_back({s.rel, 0, {},
                           s.folder.empty() ? "source outside a layer folder; move it into the layer folder it belongs to"
                                            : "folder \"" + s.folder + "\" is not in the layer order; add it to "
                                              "set(KIVS_LAYERS ...) in cpp/CMakeLists.txt above the folders it uses "
                                              "and below those that use it"});
            continue;
        }
        for (const Include &inc : s.includes) {
            const std::string layer = layerOf(inc, order);
            const int target = layer.empty() ? -1 : indexOf(order, layer);
            // With the order base, db, routes, a file in db (1) may include from base (0) or db,
            // but routes (2) is reported. An include without a layer has -1 and never trips this.
            if (target > own) {
                out.push_back({s.rel, inc.line, inc.name,
                               "points up the layer order: " + s.folder + " may not use " + layer
                                   + "; move what it needs down, or declare an interface in " + s.folder
                                   + " that the server hands in (as KivsServiceLinks, routes/kivs_route_row.h)"});
                continue;
            }
            if (inc.angled) {
                // rfind at position 0 is a starts-with test.
                if (inc.name.rfind("boost/", 0) == 0 && s.folder != "server")
                    out.push_back({s.rel, inc.line, inc.name,
                                   "Boost is used only in server/; below it, use base/'s HTTP records "
                                   "(base/kivs_drogon_adapter.h, base/kivs_http.h)"});
                else if (target >= 0 || projectNames.count(fs::path(inc.name).filename().string()))
                    out.push_back({s.rel, inc.line, inc.name,
                                   "a project header is included in quotes (write \"<layer>/<file>\")"});
                // Angled includes stop here; otherwise <vector> would be reported below for
                // lacking a layer folder.
                continue;
            }
            const std::vector<std::string> steps = pathSteps(inc.name);
            // "db/../routes/x.h" counts as layer db by its first step, so dot steps are refused to
            // keep the direction test meaningful.
            const bool relativeStep = std::any_of(steps.begin(), steps.end(),
                                                  [](const std::string &step) { return step == "." || step == ".."; });
            if (relativeStep || target < 0)
                out.push_back({s.rel, inc.line, inc.name, "not qualified by its layer folder (write \"<layer>/<file>\")"});
        }
    }
    return out;
}

// Writes one line per violation, such as: db/a.cpp:12: include "routes/b.h": reason. No violations
// give an empty string.
std::string describe(const std::vector<Violation> &violations)
{
    std::string text;
    for (const Violation &v : violations) {
        text += v.file + ":" + std::to_string(v.line) + ": ";
        if (!v.include.empty())
            text += "include \"" + v.include + "\": ";
        text += v.reason + "\n";
    }
    return text;
}

FolderNeeds folderNeeds(const fs::path &root, const std::vector<std::string> &order)
{
    FolderNeeds needs;
    // Creates an entry for every layer up front, so a folder that needs nothing still appears in
    // the result.
    for (const std::string &folder : order)
        needs[folder];
    for (const Source &s : scanSources(root)) {
        if (indexOf(order, s.folder) < 0)
            continue;
        for (const Include &inc : s.includes) {
            const std::string layer = layerOf(inc, order);
            // Includes within the same folder are not a dependency. Upward ones are recorded as
            // well, since ranks are not compared here.
            if (!layer.empty() && layer != s.folder)
                needs[s.folder].insert(layer);
        }
    }
    return needs;
}

std::string serviceNeedsText(const FolderNeeds &needs, const std::vector<std::string> &order)
{
    // The range is the folders strictly between db and routes: base, db, auth, mail, routes gives
    // first 2 and end 4. A missing db makes first 0, and a missing routes makes end -1; both
    // return empty text.
    const int first = indexOf(order, "db") + 1;
    const int end = indexOf(order, "routes");
    if (first <= 0 || end < first)
        return std::string();
    size_t width = 0;
    for (int i = first; i < end; ++i)
        width = std::max(width, order[i].size());
    std::string text;
    for (int i = first; i < end; ++i) {
        // Pads names to a common column: if the longest has 8 characters, "auth" gets 6 spaces.
        std::string line = order[i] + std::string(width + 2 - order[i].size(), ' ');
        const auto it = needs.find(order[i]);
        std::string used;
        // Walking the range again lists needs in layer order and leaves out folders outside it,
        // such as db itself.
        for (int j = first; j < end; ++j) {
            if (it != needs.end() && it->second.count(order[j]))
                used += (used.empty() ? "" : " ") + order[j];
        }
        text += line + (used.empty() ? "-" : used) + "\n";
    }
    return text;
}

std::string markedBlock(const std::string &markdown, const std::string &beginMarker, const std::string &endMarker)
{
    std::vector<std::string> lines;
    std::stringstream in(markdown);
    std::string line;
    bool inside = false;
    bool closed = false;
    while (std::getline(in, line)) {
        // The line with the begin marker is dropped whole, so an end marker on that same line is
        // not noticed.
        if (!inside) {
            inside = line.find(beginMarker) != std::string::npos;
            continue;
        }
        if (line.find(endMarker) != std::string::npos) {
            closed = true;
            break;
        }
        lines.push_back(line);
    }
    // A block that is never closed gives empty text instead of the rest of the document.
    if (!closed)
        return std::string();
    // A prefix test, so an opening fence with a language tag matches too. Just the outermost lines
    // are stripped; fences further in stay.
    auto fence = [](const std::string &l) { return l.rfind("```", 0) == 0; };
    if (!lines.empty() && fence(lines.front()))
        lines.erase(lines.begin());
    if (!lines.empty() && fence(lines.back()))
        lines.pop_back();
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    return text;
}

} // namespace kivslayers
