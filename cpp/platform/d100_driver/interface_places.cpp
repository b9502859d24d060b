#include "interface_places.hpp"

#include <string_view>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/pointer_map.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"
#include "firstgen/ops/exec_state.hpp"

namespace npu::d100 {

std::vector<firstgen::Operator*> interface_inputs(const std::vector<firstgen::Operator*>& listed,
                                                  const std::vector<std::string>& order) {
    std::unordered_map<std::string_view, firstgen::Operator*> first;  // each input name's first operator
    for (const std::string& name : order) first.emplace(name, nullptr);
    size_t left = first.size();
    for (firstgen::Operator* op : listed) {
        if (left == 0) break;
        auto it = first.find(op->name_);
        if (it != first.end() && !it->second) {
            it->second = op;
            --left;
        }
    }
    std::vector<firstgen::Operator*> out;
    for (const std::string& name : order)
        if (firstgen::Operator* op = first.at(name)) out.push_back(op);
    return out;
}

firstgen::Operator& memory_owner(firstgen::Operator& op) {
    PointerSet<const firstgen::Operator> seen;
    firstgen::Operator* at = &op;
    while (firstgen::Operator* next = at->ref_op()) {
        if (!seen.insert(at)) fail("[BUG] the aliases of " + op.name_ + " form a cycle through " + at->name_);
        at = next;
    }
    return *at;
}

namespace {

// Whether `op` writes a tensor of its own into `cpu_type`'s area when it runs.
bool writes_into(const firstgen::Operator& op, int64_t cpu_type) {
    return op.addr_para_.cpu_type == cpu_type && op.size_ > 0 && !op.is_content_prepared_ &&
           op.exe_info_ != firstgen::NO_EXE;
}

void reserve(firstgen::AddressBook& book, firstgen::Operator& op, int64_t cpu_type) {
    if (op.addr_para_.planned.planned() || !writes_into(op, cpu_type)) return;
    const auto area = cpu_type == native::CPU_IN_ADDR ? firstgen::InterfaceArea::Inputs : firstgen::InterfaceArea::Outputs;
    op.addr_para_.planned = firstgen::reserve_place(book, area, op.placed_size());
}

}  // namespace

void place_interface(CompileRecord& r, const std::vector<firstgen::Operator*>& inputs, firstgen::AddressBook& book) {
    for (firstgen::Operator* input : inputs) reserve(book, *input, native::CPU_IN_ADDR);
    for (ir::Operator* holder : r.outputs.holders())
        if (holder) reserve(book, memory_owner(firstgen::firstgen_operator(*holder)), native::CPU_OUT_ADDR);
}

}  // namespace npu::d100
