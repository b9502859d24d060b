// The refusals of a traced TorchScript model as the user reads them: the node kinds the
// compiler cannot compile, named with where their nodes are in the user's module, and the
// lines that place a refused node. Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace npu::torch_driver {

// A node of the inlined graph as a refusal names it.
struct NodePlace {
    std::string kind;
    std::string value;        // the debug name of its first output
    std::string module_path;  // "features.0.0"; empty for a node of the traced module itself
    std::string source;       // "model.py:31"; empty when the trace recorded no source
    std::string module_type;  // the class of the module it is in, "Linear"; empty for the traced module's own
};

// A module of the traced model as named_modules() names it, with its class name.
struct ModuleName {
    std::string path;  // "blocks.0.norm"; "" for the model itself
    std::string type;  // "BatchNorm2d"
};

// The module path of a node from the hierarchy torch records with it,
// "features(Sequential).0(Sequential).0(Conv2d)" -> "features.0.0", named as `modules` (the
// model's named_modules()) name it. torch records only the modules whose forward ran, so a
// module held in a container that is never called (an nn.ModuleList, an nn.ModuleDict) is
// recorded under its own name in the container, "0(Block)": each step that names no child
// of the module reached so far is the first module below it of that name and class
// ("blocks.0"). Without `modules`, the names as recorded.
std::string module_path_of(const std::string& hierarchy, const std::vector<ModuleName>& modules = {});
// The class of the innermost module of a recorded hierarchy, "Conv2d" for
// "features(Sequential).0(Conv2d)"; empty for none.
std::string module_type_of(const std::string& hierarchy);

// The first place of the user's own source in a node's recorded source range: the frames of
// a trace ("/src/model.py(31): forward") or of a scripted function ("File "/src/model.py",
// line 31"), skipping the frames of installed packages (torch's own modules). "path:line",
// or empty when there is none.
std::string source_of(const std::string& source_range);

// A node as a refusal names it: its kind, its first output quoted (control characters
// escaped) and where it is, `aten::_convolution "input.1" at features.0 (model.py:31)`.
std::string node_text(const NodePlace& node);

// The "[ERROR] " line that gives the way round a refused node of a kind where one computes
// the same and compiles, naming the node (node_text); "" for the other kinds.
std::string kind_way_round(const NodePlace& node);

// Why a node kind is refused: the compiler does not know it, or its compile is not built yet.
enum class KindRefusal { none, unsupported, unbuilt };

// The lines that refuse `nodes`, where refusals[i] says why nodes[i] is refused; none when
// no node is. When a kind is unsupported, the first line is the factory's message for the
// first such node, and the line of that node's kind follows it; then one line per other
// refused kind, in the order the kinds first occur, with its node count and up to three of
// its nodes by module path and source:
//   [ERROR] aten::lstm (1 node): rnn (model.py:12)
//   [ERROR] not built yet: aten::_convolution (2 nodes): features.0, features.3
// A node of the traced module itself goes by "forward". A kind that a common module traces
// as, with a way round that compiles, is followed by the line that gives it for each node it
// names (kind_way_round).
std::vector<std::string> kind_refusal_lines(const std::vector<NodePlace>& nodes,
                                            const std::vector<KindRefusal>& refusals);

// One refusal of a model, in graph order: a node of a refused kind (its index in the nodes
// kind_refusal_lines reads), or the lines of a node refused for itself (see refusal_lines).
struct ModelRefusal {
    std::optional<size_t> kind_node;
    std::vector<std::string> lines;
};

// Every refusal of a model in one list: when a kind is unsupported, the factory's message for
// its first such node and that kind's line first, as kind_refusal_lines begins; then, in the
// order of `in_order`, each other refused kind's line where its first node stands and each
// node's own lines where it stands. kind_refusal_lines is this list of the kinds alone.
std::vector<std::string> model_refusal_lines(const std::vector<NodePlace>& nodes,
                                             const std::vector<KindRefusal>& refusals,
                                             const std::vector<ModelRefusal>& in_order);

// The line that places a refused operator's node in the user's module, printed after the
// operator's own refusal (which names the node's value):
//   [ERROR] at node input.1 (aten::_convolution): features.3.conv.1 (net.py:19)
// A node the compiler made of a module it rewrites (an nn.Linear as a convolution) is named
// by the kind the user wrote, then the kind it was compiled as:
//   [ERROR] at node 39 (aten::linear, compiled as aten::_convolution): fc (net.py:5)
std::string node_place_line(const NodePlace& node);

// A refusal as npuc prints it: its message on one line (the lines of a message of several,
// stripped, joined by one blank), then the lines that place it (`place_lines`: advice on
// what to change, the node's place).
std::vector<std::string> refusal_lines(const std::string& message, const std::vector<std::string>& place_lines);

}  // namespace npu::torch_driver
