#include "interface_places.hpp"

#include <string_view>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/pointer_map.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"
#include "common/shape_math.hpp"
#include "firstgen/ops/exec_state.hpp"
#include "firstgen/ops/ops_join_split.hpp"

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

// A model output as the output area must hold it: its holder, the operator whose memory
// it shows and the byte offset it shows there, and its bytes (the output structure's
// member).
struct Shown {
    firstgen::Operator* holder = nullptr;
    firstgen::Operator* owner = nullptr;
    int64_t offset = 0, bytes = 0;
};

// The part `port` shows of its producer: the producer, and the part's byte offset in it.
template <class Port>
firstgen::Operator* part_of(firstgen::Operator& at, int64_t& offset) {
    auto* port = firstgen::dyn_cast<Port>(&at);
    if (!port) return nullptr;
    const std::vector<firstgen::Operator*> in = at.inputs();
    if (in.size() != 1) return nullptr;
    offset = checked_add(offset, checked_mul(port->aux_, at.size_));
    return in[0];
}

Shown shown(firstgen::Operator& holder, int64_t float_size) {
    Shown s;
    s.holder = &holder;
    s.bytes = holder.shape_ ? checked_mul(element_product(*holder.shape_), float_size) : 0;
    PointerSet<const firstgen::Operator> seen;
    firstgen::Operator* at = &holder;
    for (;;) {
        if (!seen.insert(at)) fail("[BUG] the aliases of " + holder.name_ + " form a cycle through " + at->name_);
        firstgen::Operator* next = part_of<firstgen::SplitPort>(*at, s.offset);
        if (!next) next = part_of<firstgen::UnpackPort>(*at, s.offset);
        if (!next) next = at->ref_op();
        if (!next) break;
        at = next;
    }
    s.owner = at;
    return s;
}

// Whether the owner of outputs[k] can take its place in the output area itself: it writes
// there, has no place yet, and outputs k, k+1, ... show its bytes from its start, back to
// back, up to its end (or up to the last output, where what it writes past them lies past
// the structure). `covered` is then the number of outputs it holds.
bool owner_takes_place(const std::vector<Shown>& outputs, size_t k, size_t& covered) {
    firstgen::Operator& owner = *outputs[k].owner;
    if (owner.addr_para_.planned.planned() || !writes_into(owner, native::CPU_OUT_ADDR)) return false;
    int64_t at = 0;
    size_t m = k;
    while (m < outputs.size() && outputs[m].owner == &owner && outputs[m].offset == at && outputs[m].bytes > 0 &&
           at < owner.size_) {
        at = checked_add(at, outputs[m].bytes);
        ++m;
    }
    covered = m - k;
    return covered > 0 && (m == outputs.size() || at == owner.placed_size());
}

// Whether the holder can write a copy of its tensor when it runs: it runs and writes
// commands, and its tensor is data of the run.
bool copies(const firstgen::Operator& holder) {
    return holder.exe_info_ != firstgen::NO_EXE && !holder.is_content_prepared_ &&
           (holder.cmd_level_ == "WRITE_OP_CMD" || holder.cmd_level_ == "WRITE_OP_DATA_AND_CMD");
}

// An output that neither takes its place nor can write a copy there would leave its bytes
// of the output area unwritten while the image still lists it: the compile is refused.
void refuse_unwritten(const firstgen::Operator& holder) {
    if (copies(holder)) return;
    // a value known while compiling is refused as its writing refuses it
    if (holder.is_content_prepared_ && holder.exe_info_ != firstgen::NO_EXE)
        fail("[ERROR] " + holder.name_ + " Prepared OP should not be output OP");
    const char* cause = holder.exe_info_ == firstgen::NO_EXE ? "it never runs" : "it writes no commands";
    fail("[ERROR] no output copy operator named " + holder.name_ + ": the output " + holder.name_ +
         " cannot be written into the output area, " + cause);
}

// Each output in OUTPUT_OPS order takes the next place of the output area: the tensor its
// owner writes when that owner can take the place itself (owner_takes_place), else a copy
// its holder writes there when it runs (an input, a tensor placed already or elsewhere, a
// part of a tensor, a tensor whose commands write past it), or the compile is refused. A
// holder named again writes a copy at each further place.
void place_outputs(const std::vector<Shown>& outputs, firstgen::AddressBook& book) {
    for (size_t k = 0; k < outputs.size();) {
        const Shown& out = outputs[k];
        size_t covered = 0;
        if (owner_takes_place(outputs, k, covered)) {
            reserve(book, *out.owner, native::CPU_OUT_ADDR);
            k += covered;
            continue;
        }
        ++k;
        if (out.bytes <= 0) continue;
        refuse_unwritten(*out.holder);
        out.holder->output_copies_.push_back(
            firstgen::reserve_place(book, firstgen::InterfaceArea::Outputs, out.bytes));
    }
}

}  // namespace

void place_interface(CompileRecord& r, const std::vector<firstgen::Operator*>& inputs, firstgen::AddressBook& book) {
    for (firstgen::Operator* input : inputs) reserve(book, *input, native::CPU_IN_ADDR);
    const int64_t float_size = r.firstgen.float_size.get();
    std::vector<Shown> outputs;
    const std::vector<ir::Operator*> holders = r.outputs.holders();
    for (size_t k = 0; k < holders.size(); ++k) {
        // an output whose operator the load took away (a filter a batch norm was folded
        // into) would leave its member of the output area unwritten
        if (!holders[k])
            fail("[ERROR] no output operator named " +
                 (k < r.settings.output_names.size() ? r.settings.output_names[k] : std::to_string(k)) +
                 ": the compile folded it into the operators that read it, and no command writes it");
        outputs.push_back(shown(firstgen::firstgen_operator(*holders[k]), float_size));
    }
    place_outputs(outputs, book);
}

}  // namespace npu::d100
