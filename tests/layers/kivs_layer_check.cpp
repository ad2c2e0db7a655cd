#include "kivs_layer_check.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace kivslayers {

namespace {

int indexOf(const std::vector<std::string> &order, const std::string &name)
{
    const auto it = std::find(order.begin(), order.end(), name);
    return it == order.end() ? -1 : int(it - order.begin());
}

std::vector<std::string> pathSteps(const std::string &text)
{
    std::vector<std::string> steps;
    std::stringstream in(text);
    std::string step;
    while (std::getline(in, step, '/'))
        steps.push_back(step);
    return steps;
}

} // namespace

std::vector<std::string> readLayerOrder(const fs::path &cmakeLists)
{
    std::ifstream in(cmakeLists);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

std::vector<Violation> checkLayerIncludes(const fs::path &root, const std::vector<std::string> &order)
{
    static const std::regex quoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
    static const std::regex angled(R"re(^\s*#\s*include\s*<([^>]+)>)re");
    std::vector<fs::path> files;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp"))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());

    std::vector<Violation> out;
    for (const fs::path &path : files) {
        const std::string rel = fs::relative(path, root).generic_string();
        const std::vector<std::string> relSteps = pathSteps(rel);
        const std::string folder = relSteps.size() > 1 ? relSteps.front() : std::string();
        const int own = indexOf(order, folder);
        if (own < 0) {
            out.push_back({rel, 0, {}, folder.empty() ? "source outside a layer folder"
                                                      : "folder \"" + folder + "\" is not in the layer order"});
            continue;
        }
        std::ifstream in(path);
        std::string text;
        int lineNo = 0;
        while (std::getline(in, text)) {
            ++lineNo;
            std::smatch m;
            if (std::regex_search(text, m, angled)) {
                if (m[1].str().rfind("boost/", 0) == 0 && folder != "server")
                    out.push_back({rel, lineNo, m[1].str(), "Boost is used only in server/"});
                continue;
            }
            if (!std::regex_search(text, m, quoted))
                continue;
            const std::string name = m[1].str();
            const std::vector<std::string> steps = pathSteps(name);
            const bool relativeStep = std::any_of(steps.begin(), steps.end(),
                                                  [](const std::string &s) { return s == "." || s == ".."; });
            const int target = steps.size() > 1 ? indexOf(order, steps.front()) : -1;
            if (relativeStep || target < 0) {
                out.push_back({rel, lineNo, name, "not qualified by its layer folder (write \"<layer>/<file>\")"});
                continue;
            }
            if (target > own) {
                out.push_back({rel, lineNo, name,
                               "points up the layer order: " + folder + " may not use " + steps.front()});
            }
        }
    }
    return out;
}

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

} // namespace kivslayers
