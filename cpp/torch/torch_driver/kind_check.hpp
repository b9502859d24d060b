// Which TorchScript node kinds a PyTorch compile refuses before anything runs: a kind the
// node-kind table does not know, or one whose family is not built yet, but for the kinds
// the graph optimiser's passes the settings ask for rewrite away. Plain C++.
#pragma once

#include <initializer_list>
#include <set>
#include <string>

#include "model_checks.hpp"

namespace npu::torch_driver {

class KindCheck {
public:
    // `known`: the node-kind table's keys; `unbuilt`: the kinds whose family is not built
    // yet; `rewritten`: the kinds the optimiser's passes take away before conversion.
    KindCheck(std::set<std::string> known, const std::set<std::string>& unbuilt, const std::set<std::string>& rewritten);
    // Why `kind` is refused (none for a kind the driver records itself).
    KindRefusal of(const std::string& kind) const;

private:
    std::set<std::string> known_, unbuilt_;
};

// The kinds the optimiser's passes that the settings ask for rewrite away: batch norms
// (folded into their convolutions) and GRUs (decomposed).
std::set<std::string> rewritten_kinds(bool fuse_bn, bool decompose_gru);

// Whether a node of `kind` shows its module was made with torch.jit.script: control flow
// (prim::If, prim::Loop), which tracing never records.
bool is_scripted_kind(const std::string& kind);

// Whether a node's recorded source range is the script compiler's ("File "net.py", line
// 12"), where a trace records its call stack ("net.py(12): forward"); a range in the saved
// code itself ("File "code/__torch__.py", ...", a file that keeps no record of either) is not.
bool is_scripted_source(const std::string& source_range);

// Whether a node's source range is one the save placed in the saved code itself (marked
// "Serialized", then its place in code/__torch__/...): the constants torch.jit.freeze makes,
// of a scripted and of a traced module alike, say nothing of how the module was made.
bool is_serialized_source(const std::string& source_range);

// The refusal of the model file `path` made with torch.jit.script, `why` saying how it shows
// ("its forward holds prim::If, ..."): one line that says to trace it.
std::string scripted_refusal(const std::string& path, const std::string& why);

// Whether no kind of `kinds` is in `unbuilt`: a rewrite into kinds whose family is not
// built yet would turn a model that compiles into one that does not, so it waits for them.
bool all_built(const std::set<std::string>& unbuilt, std::initializer_list<const char*> kinds);

}  // namespace npu::torch_driver
