/*
 * Sorts node kinds into accepted, unsupported and unbuilt, and recognises scripted code from a
 * node's kind or from the text of its source range. The kinds `rewritten_kinds` gives are meant
 * for the `KindCheck` constructor, which drops them from the unbuilt set.
 */
#include "kind_check.hpp"

#include <utility>

#include "input_layout.hpp"

namespace npu::torch_driver {

KindCheck::KindCheck(std::set<std::string> known, const std::set<std::string>& unbuilt,
                     const std::set<std::string>& rewritten)
    : known_(std::move(known)) {
    // A rewritten kind is excused only from being unbuilt; `of` still refuses it when the table
    // does not know it.
    for (const std::string& kind : unbuilt)
        if (!rewritten.count(kind)) unbuilt_.insert(kind);
}

// Structural kinds are answered first because they need not be among the known kinds.
KindRefusal KindCheck::of(const std::string& kind) const {
    if (is_structural_kind(kind)) return KindRefusal::none;
    if (!known_.count(kind)) return KindRefusal::unsupported;
    return unbuilt_.count(kind) ? KindRefusal::unbuilt : KindRefusal::none;
}

std::set<std::string> rewritten_kinds(bool fuse_bn, bool decompose_gru) {
    std::set<std::string> rewritten;
    if (fuse_bn) rewritten.insert("aten::batch_norm");
    if (decompose_gru) rewritten.insert("aten::gru");
    return rewritten;
}

bool all_built(const std::set<std::string>& unbuilt, std::initializer_list<const char*> kinds) {
    for (const char* kind : kinds)
        if (unbuilt.count(kind)) return false;
    return true;
}

bool is_scripted_kind(const std::string& kind) { return kind == "prim::If" || kind == "prim::Loop"; }

bool is_scripted_source(const std::string& source_range) {
    const size_t start = source_range.find_first_not_of(' ');
    // The npos test must come first, since `compare` throws on a start beyond the string's end.
    // The prefix is 6 characters long, so `start + 6` below is where the path begins.
    if (start == std::string::npos || source_range.compare(start, 6, "File \"") != 0) return false;
    // a node whose file keeps no record of the trace is placed in the saved code itself
    return source_range.compare(start + 6, 5, "code/") != 0;
}

bool is_serialized_source(const std::string& source_range) { return source_range.rfind("Serialized", 0) == 0; }

std::string scripted_refusal(const std::string& path, const std::string& why) {
    return "[ERROR] " + path + " holds code made with torch.jit.script (" + why +
           "): only traced models compile: make the file with torch.jit.trace(model, example_inputs).save(path), in "
           "eval mode";
}

}  // namespace npu::torch_driver
