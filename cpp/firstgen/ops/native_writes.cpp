#include "native_writes.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "address_requests.hpp"
#include "common/shape_math.hpp"
#include "op_protocol.hpp"
#include "op_services.hpp"
#include "operator_writes.hpp"

namespace npu::firstgen {
namespace {

int64_t cpu_type(Operator& op) {
    const int64_t v = op.addr_para_.cpu_type;
    check_cpu_type(v, std::to_string(v));
    return v;
}

void record(Operator& op, const AddressRecord& r) {
    op.addr_para_.record(r.cpu_offs, r.common_offs, r.npu_offs, r.cpu_size, r.common_size, r.npu_size);
}

// Whether the operator is placed at the areas' ends: resident, the legacy method, or read
// inside a loop body.
bool placed_resident(Operator& op) {
    if (op.is_resident_) return true;
    std::vector<std::string> consumers;
    for (const ir::OpRef& consumer : op.output_links()) consumers.push_back(consumer->name_);
    return placed_at_ends(false, parts_of(op).settings().legacy_space_method.get(), consumers);
}

int32_t& tail_cell(Operator& op) { return op.tail_cmd_offset_; }

// A consumer that takes `leaf` as its weight input needs no constant data of it.
bool takes_as_weight(const Operator& consumer, const Operator& leaf) {
    const std::string& type = consumer.type_;
    static const char* const WEIGHTED[] = {"MatMul", "BatchMatMul", "Conv2D", "DilatedConv2D",
                                           "DepthwiseConv2dNative", "Conv2DBackpropInput", "Conv2DAdd"};
    bool weighted = false;
    for (const char* t : WEIGHTED) weighted = weighted || type == t;
    if (!weighted) return false;
    const std::vector<ir::OpRef>& inputs = consumer.input_links();
    auto is_leaf = [&](size_t i) { return i < inputs.size() && inputs[i] == &leaf; };
    return is_leaf(1) || (type == "Conv2DAdd" && is_leaf(2));
}

// `op` and every operator that aliases it, through aliases of aliases, depth first.
void collect_alias_tree(Operator& op, std::vector<Operator*>& out, std::vector<Operator*>& path) {
    refuse_alias_cycle(path, op);
    out.push_back(&op);
    path.push_back(&op);
    for (Operator* alias : op.aliases()) collect_alias_tree(*alias, out, path);
    path.pop_back();
}

// Whether anybody reads the operator's value as data: a graph output among its alias
// leaves, or a reader of it or of any of its aliases (other than an alias itself) that does
// not take it as its weight. A constant read as data beside its alias (a loop's Enter that
// a convolution reads as its filter, with an operation outside the loop reading the
// constant itself) holds its data for that reader.
bool data_needed(Operator& op) {
    std::vector<Operator*> members, path;
    collect_alias_tree(op, members, path);
    for (Operator* member : members)
        if (member->aliases().empty() && (member->io_type_.text() == "out" || member->io_type_.text() == "fake_out"))
            return true;
    for (Operator* member : members) {
        const std::vector<Operator*> aliases = member->aliases();
        for (Operator* consumer : member->outputs()) {
            if (std::find(aliases.begin(), aliases.end(), consumer) != aliases.end()) continue;
            if (!takes_as_weight(*consumer, *member)) return true;
        }
    }
    return false;
}

void collect_leaves(Operator& op, std::vector<Operator*>& out, std::vector<Operator*>& path) {
    refuse_alias_cycle(path, op);
    const std::vector<Operator*> aliases = op.aliases();
    if (aliases.empty()) {
        out.push_back(&op);
        return;
    }
    path.push_back(&op);
    for (Operator* alias : aliases) collect_leaves(*alias, out, path);
    path.pop_back();
}

}  // namespace


AddressBook& address_book(const Operator& op) { return parts_of(op).ledger(); }

CommandWriter command_writer(Operator& op, bool need_append) {
    CommandWriter w;
    w.cpu_type = cpu_type(op);
    w.planned = op.addr_para_.planned;
    w.resident = placed_resident(op);
    w.size = op.size_;
    w.append = need_append ? 1 : 0;
    w.tail = &tail_cell(op);
    return w;
}

Region output_region(Operator& op) { return Region{cpu_type(op), op.addr_para_.cpu_offs}; }

void keep_record(Operator& op, const AddressRecord& r) { record(op, r); }

namespace {

void write_output_copy(Operator& op, const PlannedPlace& to) {
    const int64_t element = float_size(op);
    CommandWriter w;
    w.cpu_type = native::CPU_OUT_ADDR;
    w.planned = to;
    w.size = to.size;
    w.append = op.writes_commands() ? 1 : 0;
    w.tail = &tail_cell(op);
    const bool had_commands = op.writes_commands();
    const AddressRecord copy = write_chunk_copies(parts_of(op).writer(), address_book(op), w, output_region(op),
                                                  {ChunkCopy{0, 0, to.size / element}}, CopyCommand::Vector, element,
                                                  "[BUG] the copy of " + op.name_ + " does not fill its output place");
    AddrPara& a = op.addr_para_;
    if (!had_commands || a.npu_offs < 0) {
        a.npu_offs = copy.npu_offs;
        a.npu_size = copy.npu_size;
    } else {
        a.npu_size = checked_add(a.npu_size, copy.npu_size);
    }
}

}  // namespace

void write_output_copies(Operator& op) {
    for (const PlannedPlace& to : op.output_copies_) write_output_copy(op, to);
    op.output_copied_ = true;
}

void refuse_alias_cycle(const std::vector<Operator*>& path, Operator& op) {
    for (Operator* seen : path)
        if (seen == &op) {
            std::string chain;
            for (Operator* p : path) chain += p->name_ + " -> ";
            fail("[BUG] the aliases of " + path.front()->name_ + " form a cycle: " + chain + op.name_);
        }
}

namespace {

// The operators the alias hooks run at on this thread, outermost first.
std::vector<Operator*>& visiting() {
    thread_local std::vector<Operator*> path;
    return path;
}

}  // namespace

AliasVisit::AliasVisit(Operator& op) {
    refuse_alias_cycle(visiting(), op);
    visiting().push_back(&op);
}

AliasVisit::~AliasVisit() { visiting().pop_back(); }

Operator* alias_step(std::vector<Operator*>& path, Operator& op) {
    refuse_alias_cycle(path, op);
    path.push_back(&op);
    return op.ref_op();
}

std::vector<Operator*> alias_leaves(Operator& op) {
    std::vector<Operator*> out, path;
    collect_leaves(op, out, path);
    return out;
}

void confirm_cpu_addr_type_of(Operator& op) { op.addr_para_.set_cpu_type(cpu_type_of_io(op.io_type_.text())); }

AddressTriple resident_address_of(Operator& op, int64_t common_size) {
    return place(address_book(op), cpu_type(op), op.addr_para_.planned, true, common_size, op.size_);
}

AddressTriple variable_address_of(Operator& op, int64_t common_size) {
    return place(address_book(op), cpu_type(op), op.addr_para_.planned, false, common_size, op.size_);
}

AddressTriple address_of(Operator& op, int64_t common_size) {
    return placed_resident(op) ? resident_address_of(op, common_size) : variable_address_of(op, common_size);
}

void report_addr(Operator& op, int64_t cpu_size, int64_t common_size, int64_t npu_size, int64_t common_offs) {
    report_sizes(address_book(op), cpu_type(op), op.addr_para_.planned, cpu_size, common_size, npu_size, common_offs);
}

void Operator::write_record() { write_record_naming(*this, inputs()); }

void write_record_naming(Operator& op, const std::vector<Operator*>& inputs) {
    check_record_inputs(op.name_, static_cast<int64_t>(inputs.size()));
    if (!op.shape_) fail("[ERROR] " + op.name_ + " has no shape; its operator record cannot be written");
    InfoRecord rec;
    rec.name = op.name_;
    rec.input_ids.reserve(inputs.size());
    for (Operator* input : inputs) rec.input_ids.push_back(index_in_order(*input));
    rec.attrs = op.priv_attr_;
    rec.op_id = index_in_order(op);
    rec.type_id = op.type_id_;
    rec.output_addr = op.addr_para_.cpu_offs;
    rec.shape = *op.shape_;
    rec.cmd_addr = op.addr_para_.npu_offs;
    rec.cpu_type = op.addr_para_.cpu_type;
    firstgen::write_info_record(parts_of(op).writer(), rec, op.vacancy_info_);
}

void Operator::write_prepared_data() {
    if (!data_needed(*this)) {
        record(*this, AddressRecord{});
        return;
    }
    // an output's data lives in the output area, never as constant data: refused before
    // anything is placed or converted
    if (cpu_type(*this) != native::CPU_COMMON_ADDR) fail("[ERROR] " + name_ + " Prepared OP should not be output OP");
    is_resident_ = true;
    // The codes are formed for this call alone: the library copies them into the image's
    // data, which then holds them, and the operator keeps none beside it (a later read of
    // `hard_value` forms them again from the value).
    const HardwareFloat element = parts_of(*this).settings().hardware_float;
    const ir::ValueSlot formed = hardware_form(value_state.value(), element);
    if (!formed.get())
        fail_type(name_ + " constant data must be a sequence of numbers, not '" + op_services().host_type_name(formed) +
                  "'");
    value_state.hard.reset();
    const ir::Bulk& codes = *formed;
    const size_t width = codes.visit([](const auto& v) { return sizeof(v[0]); });
    const bool half = element == HardwareFloat::Fp16Codes;
    if (width != (half ? sizeof(uint16_t) : sizeof(float)))
        fail("[BUG] " + name_ + " constant data of " + std::to_string(width) + "-byte elements for " +
             (half ? "ctypes.c_uint16" : "ctypes.c_float"));
    const void* first = codes.visit([](const auto& v) -> const void* { return v.data(); });
    static const native::Element no_element = 0;  // an empty constant still names its (empty) data
    record(*this, write_constant_data(parts_of(*this).writer(), address_book(*this), size_, codes.size() ? first : &no_element,
                                      static_cast<int64_t>(codes.size())));
}

void calc_mcu_addr(Operator& op, bool need_append) {
    McuWrite write;
    write.cpu_type = cpu_type(op);
    write.planned = op.addr_para_.planned;
    write.resident = placed_resident(op);
    write.size = op.size_;
    write.type_id = op.type_id_;
    write.append = need_append ? 1 : 0;
    write.tail = &tail_cell(op);
    op.need_fw_ = true;
    record(op, write_mcu_command(parts_of(op).writer(), address_book(op), write));
}

void fill_vacancy_data_of(Operator& op, bool need_fill) { fill_vacancy_data_of(op, need_fill, op.input_num_); }

void fill_vacancy_data_of(Operator& op, bool need_fill, int64_t slots) {
    check_record_inputs(op.name_, slots);
    // the inputs' record offsets on the stack for a record's inputs (32 at most), which
    // nearly every operator has: a fill runs for every operator of the compile
    const std::vector<ir::OpRef>& inputs = op.input_links();
    std::array<int32_t, MAX_RECORD_INPUTS> held;
    std::vector<int32_t> more;
    int32_t* records = held.data();
    if (inputs.size() > held.size()) {
        more.resize(inputs.size());
        records = more.data();
    }
    for (size_t i = 0; i < inputs.size(); ++i) records[i] = firstgen_operator(*inputs[i]).vacancy_info_.op_offset;
    fill_vacancies(parts_of(op).writer(), op.name_, op.vacancy_info_, slots, records, inputs.size(), op.vacancy_data_,
                   need_fill);
}

void Operator::link_next_command(const Operator* next_op, std::optional<int64_t> next_addr) {
    const int32_t& tail = tail_cell(*this);
    if (tail == -1) return;
    int64_t target = -1;
    if (next_addr) target = *next_addr;
    else if (next_op) target = next_op->addr_para_.npu_offs;
    firstgen::link_next_command(parts_of(*this).writer(), tail, target);
    next_cmd_offset_ = target;
}

}  // namespace npu::firstgen
