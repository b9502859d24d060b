#include "kind_check.hpp"

#include <utility>

#include "input_layout.hpp"

namespace npu::torch_driver {

KindCheck::KindCheck(std::set<std::string> known, const std::set<std::string>& unbuilt,
                     const std::set<std::string>& rewritten)
    : known_(std::move(known)) {
    for (const std::string& kind : unbuilt)
        if (!rewritten.count(kind)) unbuilt_.insert(kind);
}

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

}  // namespace npu::torch_driver
