/*
 * Parses the text torch records with a node into a module path, a class and a source place, and
 * words refused nodes as the lines a user reads. The parsing half rests on hierarchy_steps and
 * frame_of, and its results have the form of the NodePlace fields that the wording half prints.
 * model_refusal_lines does the grouping by kind, and kind_refusal_lines calls it with one entry
 * per node. The functions share no state, so each result depends on the arguments alone.
 */
#include "model_checks.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/errors.hpp"
#include "common/quoted_text.hpp"

namespace npu::torch_driver {
namespace {

// Caps both the places listed for a kind and the advice lines after them, so advice is given only
// for nodes the line names.
constexpr size_t NAMED_NODES = 3;

std::string node_count(size_t n) { return std::to_string(n) + (n == 1 ? " node" : " nodes"); }

// A frame of an installed package: torch's modules and any other library's.
bool installed(const std::string& path) {
    return path.find("/site-packages/") != std::string::npos || path.find("/dist-packages/") != std::string::npos;
}

bool all_digits(const std::string& s) {
    // An empty string is no number, so "f(): " is not taken for a frame.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "path:line" of one line of a source range, or empty when the line is no frame.
std::string frame_of(const std::string& line) {
    // a trace's frame: "<path>(<line>): <function>"
    const size_t close = line.rfind("): ");
    // Both searches run from the right, so parentheses in a directory name survive: "/a
    // (b)/m.py(31): forward" gives "/a (b)/m.py:31". A line that fails the digit test still gets
    // tried as the other form.
    if (close != std::string::npos) {
        const size_t open = line.rfind('(', close);
        if (open != std::string::npos && open > 0 && all_digits(line.substr(open + 1, close - open - 1)))
            return line.substr(0, open) + ":" + line.substr(open + 1, close - open - 1);
    }
    // a scripted function's frame: 'File "<path>", line <line>'
    const std::string file = "File \"", at = "\", line ";
    const size_t start = line.find(file);
    // Only blanks may stand before the marker; otherwise a quoted source line that merely contains
    // it would pass for a frame.
    if (start == std::string::npos || line.substr(0, start).find_first_not_of(' ') != std::string::npos) return "";
    const size_t end = line.find(at, start + file.size());
    if (end == std::string::npos) return "";
    const std::string number = line.substr(end + at.size());
    if (!all_digits(number)) return "";
    return line.substr(start + file.size(), end - start - file.size()) + ":" + number;
}

std::string place_text(const NodePlace& n) {
    std::string text = n.module_path.empty() ? "forward" : n.module_path;
    if (!n.source.empty()) text += " (" + n.source + ")";
    return text;
}

}  // namespace

std::string node_text(const NodePlace& n) {
    return n.kind + " \"" + escaped(n.value, '"') + "\" at " + place_text(n);
}

namespace {

// The steps of a recorded hierarchy: (name, class) for "features(Sequential).0(Conv2d)".
std::vector<std::pair<std::string, std::string>> hierarchy_steps(const std::string& hierarchy) {
    std::vector<std::pair<std::string, std::string>> steps;
    std::string name, type;
    // Nesting depth of parentheses: only the outermost pair is dropped, and a dot splits steps
    // only at depth 0. "a(B(C)).0(x.D)" gives ("a", "B(C)") and ("0", "x.D").
    int depth = 0;
    for (char c : hierarchy) {
        if (c == '(') {
            if (depth++ == 0) continue;
        } else if (c == ')') {
            // Held at 0, so a stray closing parenthesis cannot make the depth negative and stop
            // later dots from splitting.
            depth = depth > 0 ? depth - 1 : 0;
            if (depth == 0) continue;
        } else if (c == '.' && depth == 0) {
            steps.emplace_back(name, type);
            name.clear(), type.clear();
            continue;
        }
        (depth == 0 ? name : type) += c;
    }
    // The last step has no dot behind it to store it; an empty hierarchy gives no steps.
    if (!name.empty() || !type.empty()) steps.emplace_back(name, type);
    return steps;
}

std::string joined(const std::string& prefix, const std::string& name) { return prefix.empty() ? name : prefix + "." + name; }

}  // namespace

std::string module_path_of(const std::string& hierarchy, const std::vector<ModuleName>& modules) {
    std::string path;
    // Each step builds on the path resolved so far, so one corrected step also corrects those
    // after it. With modules "blocks", "blocks.0" (Block) and "blocks.0.norm", the hierarchy
    // "0(Block).norm(LayerNorm)" first finds no "0", settles on "blocks.0", then finds
    // "blocks.0.norm" directly.
    for (const auto& [name, type] : hierarchy_steps(hierarchy)) {
        const std::string child = joined(path, name);
        // With no module list every step counts as found, which leaves the recorded names joined
        // by dots.
        bool found = modules.empty();
        for (const ModuleName& m : modules) found = found || m.path == child;
        if (found) {
            path = child;
            continue;
        }
        // a module below `path`, reached through containers that never ran
        const std::string below = path.empty() ? "" : path + ".", tail = "." + name;
        const ModuleName* best = nullptr;
        for (const ModuleName& m : modules) {
            // The tail starts with a dot, so looking for "0" matches "blocks.0" but not
            // "blocks.10". The size test must come before the subtraction, which would wrap around
            // for a path shorter than the tail.
            if (m.type != type || m.path.compare(0, below.size(), below) != 0 || m.path.size() <= tail.size() ||
                m.path.compare(m.path.size() - tail.size(), tail.size(), tail) != 0)
                continue;
            // The shortest path is the least deeply named candidate; on equal lengths the one
            // listed first stays.
            if (!best || m.path.size() < best->path.size()) best = &m;
        }
        // With no candidate the recorded name is kept, and later steps are looked up below it.
        path = best ? best->path : child;
    }
    return path;
}

std::string module_type_of(const std::string& hierarchy) {
    const std::vector<std::pair<std::string, std::string>> steps = hierarchy_steps(hierarchy);
    return steps.empty() ? std::string() : steps.back().second;
}

std::string source_of(const std::string& source_range) {
    size_t begin = 0;
    while (begin < source_range.size()) {
        size_t end = source_range.find('\n', begin);
        if (end == std::string::npos) end = source_range.size();
        const std::string line = source_range.substr(begin, end - begin);
        // what follows is the serialized code's own text, no place in the user's sources
        if (line.rfind("Serialized", 0) == 0) break;
        const std::string frame = frame_of(line);
        // A convolution's first frame is often inside torch itself, so the search goes on to the
        // next frame outside the package directories.
        if (!frame.empty() && !installed(frame)) return frame;
        begin = end + 1;
    }
    return "";
}

std::string kind_way_round(const NodePlace& node) {
    // nn.Conv2d(..., padding="same") and padding="valid" trace as this kind, not as aten::_convolution
    if (node.kind == "aten::_convolution_mode")
        return "[ERROR] " + node_text(node) + " is a convolution built with padding=\"same\" or \"valid\": give the "
               "padding as a number, which compiles: padding=k // 2 for an odd kernel size k computes the same as "
               "\"same\", padding=0 as \"valid\"";
    return "";
}

std::vector<std::string> model_refusal_lines(const std::vector<NodePlace>& nodes,
                                             const std::vector<KindRefusal>& refusals,
                                             const std::vector<ModelRefusal>& in_order) {
    // Keyed by kind for lookup only: the map's alphabetical order never reaches the output, whose
    // order comes from the calls of kind_line. `refusals` is indexed alongside `nodes` and must be
    // at least as long.
    std::map<std::string, std::vector<size_t>> of;  // the nodes of each refused kind
    const NodePlace* first_unsupported = nullptr;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (refusals[i] == KindRefusal::none) continue;
        if (refusals[i] == KindRefusal::unsupported && !first_unsupported) first_unsupported = &nodes[i];
        of[nodes[i].kind].push_back(i);
    }
    std::set<std::string> written;
    std::vector<std::string> lines;
    auto kind_line = [&](const std::string& kind) {
        // A kind is written once, at its first call, so later nodes of it and the kind already put
        // first add nothing.
        if (!written.insert(kind).second) return;
        // Never empty: kind_line is called only for kinds with a refused node, so list[0] exists.
        // That first node's reason sets the prefix for the whole kind.
        const std::vector<size_t>& list = of[kind];
        std::string line = refusals[list[0]] == KindRefusal::unbuilt ? "[ERROR] not built yet: " : "[ERROR] ";
        line += kind + " (" + node_count(list.size()) + "):";
        for (size_t k = 0; k < list.size() && k < NAMED_NODES; ++k) line += (k ? ", " : " ") + place_text(nodes[list[k]]);
        // Five nodes give "(5 nodes): a, b, c, ...": the count is the full one even where the
        // names are cut.
        if (list.size() > NAMED_NODES) line += ", ...";
        lines.push_back(line);
        for (size_t k = 0; k < list.size() && k < NAMED_NODES; ++k)
            if (std::string way = kind_way_round(nodes[list[k]]); !way.empty()) lines.push_back(std::move(way));
    };
    if (first_unsupported) {
        lines.push_back("[ERROR] NPU Complier does not support type " + first_unsupported->kind + " operator, name: " +
                        first_unsupported->value);
        // the factory's line names a value: the line of its kind, which places the node, comes next
        kind_line(first_unsupported->kind);
    }
    for (const ModelRefusal& r : in_order) {
        if (r.kind_node) {
            // An index past the end or a node that is not refused is passed over, which lets
            // kind_refusal_lines list every node without filtering.
            if (*r.kind_node < nodes.size() && refusals[*r.kind_node] != KindRefusal::none) kind_line(nodes[*r.kind_node].kind);
            continue;
        }
        lines.insert(lines.end(), r.lines.begin(), r.lines.end());
    }
    return lines;
}

std::vector<std::string> kind_refusal_lines(const std::vector<NodePlace>& nodes,
                                            const std::vector<KindRefusal>& refusals) {
    std::vector<ModelRefusal> in_order;
    for (size_t i = 0; i < nodes.size(); ++i) in_order.push_back({i, {}});
    return model_refusal_lines(nodes, refusals, in_order);
}

namespace {

// The kind a module of a class the compiler's rewrites take apart traces to: a node of
// another kind inside such a module was made by the rewrite (a Linear's convolution, a
// GRU's products), and the user wrote the module's own kind.
const char* rewritten_module_kind(const std::string& module_type) {
    if (module_type == "Linear") return "aten::linear";
    if (module_type == "GRU") return "aten::gru";
    return nullptr;
}

}  // namespace

std::string node_place_line(const NodePlace& node) {
    std::string kind = node.kind;
    // The kinds differ only when a rewrite made the node; a node still of the module's own kind is
    // named plainly.
    if (const char* written = rewritten_module_kind(node.module_type); written && node.kind != written)
        kind = std::string(written) + ", compiled as " + node.kind;
    return "[ERROR] at node " + escaped(node.value, '"') + " (" + kind + "): " + place_text(node);
}

std::vector<std::string> refusal_lines(const std::string& message, const std::vector<std::string>& place_lines) {
    std::string line;
    size_t begin = 0;
    // The bound includes the size itself, so an empty message or one ending in a newline gets a
    // last, empty piece; `begin` then passes the size and the loop ends.
    while (begin <= message.size()) {
        size_t end = message.find('\n', begin);
        if (end == std::string::npos) end = message.size();
        const std::string piece = message.substr(begin, end - begin);
        const size_t first = piece.find_first_not_of(" \t\r\f\v"), last = piece.find_last_not_of(" \t\r\f\v");
        // Blank pieces are dropped before the separator is added, so "a:\n\n  b\n" becomes "a: b"
        // with a single blank.
        if (first != std::string::npos) line += (line.empty() ? "" : " ") + piece.substr(first, last - first + 1);
        begin = end + 1;
    }
    // The message line is there even when it is empty, so the place lines start at the second
    // entry.
    std::vector<std::string> lines{line};
    lines.insert(lines.end(), place_lines.begin(), place_lines.end());
    return lines;
}

}  // namespace npu::torch_driver
