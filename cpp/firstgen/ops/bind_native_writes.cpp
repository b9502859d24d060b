/*
 * Gives operators their addresses and writes their records, constant data and commands through the
 * native library, with the planner and the ctypes wrappers looked up in one host module that
 * set_native_namespace must install first. An address function reads the planner's area ends and
 * computes offsets from them; after the native call, record stores offsets and sizes on the
 * operator and set_addr reports the sizes to the planner. write_record hands the operator's
 * vacancy_info_ to the library, and fill_vacancy_data later reads it, both the operator's own and
 * those of its inputs.
 */
#include "bind_native_writes.hpp"

#include <string>
#include <vector>

#include "address_requests.hpp"
#include "common/native_status.hpp"
#include "op_protocol.hpp"

namespace npu::firstgen {
namespace {

py::module_& names() {
    // Allocated once and never deleted, so no destructor drops a Python reference while the
    // process exits, when the interpreter may already be gone. It holds no module until
    // set_native_namespace assigns one.
    static py::module_* m = new py::module_();
    return *m;
}

// Looked up afresh on each call, so an attribute replaced in the host module takes effect at the
// next use.
py::object name(const char* n) { return names().attr(n); }

// Calls a bound native entry and passes its result through the one result check.
int64_t native_call(const char* entry, py::tuple args) {
    return checked_native_result(entry, to_int(name(entry)(*args), entry));
}

py::object planner() { return name("MemoryPlanner"); }
py::object ctypes_module() { return name("ctypes"); }

int64_t cpu_type(Operator& op) {
    py::object t = op.addr_para_.attr("cpu_type");
    // The text is taken before the value is checked, so both refusals, a non-integer here and an
    // integer outside the known types in check_cpu_type, can show what the host actually held.
    const std::string shown = str_of(t);
    if (!PyLong_Check(t.ptr())) fail("[BUG] Unsupported address type \"" + shown + "\"");
    const int64_t v = to_int(t, "cpu_type");
    check_cpu_type(v, shown);
    return v;
}

AreaEnds area_ends() {
    py::object ends = planner().attr("get_all_addr")();
    return {to_int(ends["CPU_IN_OFFS"], "CPU_IN_OFFS"), to_int(ends["CPU_OUT_OFFS"], "CPU_OUT_OFFS"),
            to_int(ends["CPU_COMMON_OFFS"], "CPU_COMMON_OFFS"), to_int(ends["NPU_OFFS"], "NPU_OFFS")};
}

py::tuple triple(const AddressTriple& t) { return py::make_tuple(t.cpu_offs, t.common_offs, t.npu_offs); }

AddressTriple triple_of(py::handle t) {
    py::tuple v = py::reinterpret_borrow<py::tuple>(t);
    return {to_int(v[0], "cpu_offs"), to_int(v[1], "common_offs"), to_int(v[2], "npu_offs")};
}

// Stores the result on the operator's own address record only; the planner learns the sizes
// separately, through set_addr. Callers pass -1 for an offset that does not apply, with size 0
// beside it.
void record(Operator& op, int64_t cpu_offs, int64_t common_offs, int64_t npu_offs, int64_t cpu_size,
            int64_t common_size, int64_t npu_size) {
    op.addr_para_.attr("record")(cpu_offs, common_offs, npu_offs, cpu_size, common_size, npu_size);
}

// A native array of `type` holding `values` in order.
template <class T>
py::object native_array(const char* type, const std::vector<T>& values) {
    // The ctypes spelling of an array type is element times length: for c_int32 and the values 3,
    // 5 this makes c_int32 * 2, then calls it with 3 and 5 as separate arguments. No values give a
    // zero-length array.
    py::object array_type = ctypes_module().attr(type).attr("__mul__")(values.size());
    py::list items;
    for (T v : values) items.append(v);
    return array_type(*items);
}

py::object content(Operator& op, int64_t offset, py::object need_append) {
    // The pointer refers to the operator's own tail_cmd_offset_ object, not to a copy, so a write
    // through it lands in the operator.
    return name("CmdContent")(offset, need_append, ctypes_module().attr("pointer")(op.tail_cmd_offset_));
}

// A consumer that takes `leaf` as its weight input needs no constant data of it.
bool takes_as_weight(const Operator& consumer, const Operator& leaf) {
    const std::string& type = consumer.type_;
    static const char* const WEIGHTED[] = {"MatMul", "BatchMatMul", "Conv2D", "DilatedConv2D",
                                           "DepthwiseConv2dNative", "Conv2DBackpropInput", "Conv2DAdd"};
    bool weighted = false;
    for (const char* t : WEIGHTED) weighted = weighted || type == t;
    if (!weighted) return false;
    const std::vector<ir::OpRef>& inputs = consumer.input_links();
    // Compares identity, not names, and the bound check lets a consumer with fewer inputs simply
    // answer no.
    auto is_leaf = [&](size_t i) { return i < inputs.size() && inputs[i] == &leaf; };
    return is_leaf(1) || (type == "Conv2DAdd" && is_leaf(2));
}

// Whether anybody reads the operator's value as data: a graph output among its alias
// leaves, or a consumer of a leaf that does not take that leaf as its weight.
bool data_needed(Operator& op) {
    // An operator with aliases is judged by its leaves, since those are what consumers link to. A
    // leaf with no consumer that is no graph output asks for nothing, so if all are like that the
    // answer is false and write_prepared_data places no data.
    const std::vector<Operator*> leaves = alias_leaves(op);
    for (Operator* leaf : leaves)
        if (leaf->io_type_.text() == "out" || leaf->io_type_.text() == "fake_out") return true;
    for (Operator* leaf : leaves)
        for (Operator* consumer : leaf->outputs())
            if (!takes_as_weight(*consumer, *leaf)) return true;
    return false;
}

void collect_leaves(Operator& op, std::vector<Operator*>& out, std::vector<Operator*>& path) {
    // The path holds only the chain from the starting operator down to here, hence the pop after
    // the loop. With A aliased by B and C, and both aliased by D, D is reached twice without error
    // and appears twice in the result; only coming back to an operator still on the path is a
    // cycle. Without this check the recursion would not end.
    refuse_alias_cycle(path, op);
    py::list aliases = op.ref_self_list();
    if (aliases.size() == 0) {
        out.push_back(&op);
        return;
    }
    path.push_back(&op);
    for (py::handle alias : aliases) collect_leaves(operator_of(alias), out, path);
    path.pop_back();
}

}  // namespace

void set_native_namespace(py::module_ m) { names() = std::move(m); }

void refuse_alias_cycle(const std::vector<Operator*>& path, Operator& op) {
    for (Operator* seen : path)
        if (seen == &op) {
            // For the path A, B and a return to A the chain reads A -> B -> A. The path cannot be
            // empty here, because a match was found in it.
            std::string chain;
            for (Operator* p : path) chain += p->name_ + " -> ";
            fail("[BUG] the aliases of " + path.front()->name_ + " form a cycle: " + chain + op.name_);
        }
}

std::vector<Operator*> alias_leaves(Operator& op) {
    std::vector<Operator*> out, path;
    collect_leaves(op, out, path);
    return out;
}

void confirm_cpu_addr_type(Operator& op) { op.addr_para_.attr("set_cpu_type")(cpu_type_of_io(op.io_type_.text())); }

py::tuple get_resident_addr(Operator& op, int64_t common_size) {
    const AreaEnds ends = area_ends();
    return triple(resident_addresses(cpu_type(op), ends, common_size));
}

py::tuple get_variable_addr(Operator& op, int64_t common_size) {
    const int64_t type = cpu_type(op);
    // The block size depends on the address type, the scratch size and the operator's output size,
    // and must be known before the planner can be asked for a free block of that size.
    const int64_t bytes = variable_block_bytes(type, common_size, op.size_);
    const AreaEnds ends = area_ends();
    const int64_t free_block = to_int(planner().attr("get_common_free_addr")(bytes), "common free block");
    return triple(variable_addresses(type, ends, common_size, free_block));
}

py::tuple get_addr(Operator& op, int64_t common_size) {
    // Any one of three conditions makes the address resident: the operator's own flag, the
    // configuration switch, or a consumer whose name marks it as part of a loop body. The
    // consumers are scanned only when the first two do not decide it.
    bool resident = op.is_resident_ || py::bool_(config().attr("LEGACY_SPACE_METHOD"));
    if (!resident)
        for (const ir::OpRef& consumer : op.output_links())
            if (names_loop_body(consumer->name_)) {
                resident = true;
                break;
            }
    return resident ? get_resident_addr(op, common_size) : get_variable_addr(op, common_size);
}

void set_addr(Operator& op, py::object cpu_size, py::object common_size, py::object npu_size,
              py::object common_offs) {
    const SizeRequest r = size_request(cpu_type(op), to_int(cpu_size, "cpu_size"), to_int(common_size, "common_size"),
                                       to_int(npu_size, "npu_size"), to_int(common_offs, "common_offs"));
    py::dict request;
    request["CPU_IN_SIZE"] = r.cpu_in_size;
    request["CPU_OUT_SIZE"] = r.cpu_out_size;
    request["CPU_COMMON_SIZE"] = r.cpu_common_size;
    request["NPU_SIZE"] = r.npu_size;
    // The key is left out when size_request gives no offset, so the planner can tell an absent
    // offset from an offset of 0.
    if (r.cpu_common_offs) request["CPU_COMMON_OFFS"] = *r.cpu_common_offs;
    planner().attr("assign_size")(request, op.host());
}

void Operator::write_record() {
    const std::vector<Operator*> linked = inputs();
    check_record_inputs(name_, static_cast<int64_t>(linked.size()));
    if (!shape_) fail("[ERROR] " + name_ + " has no shape; its operator record cannot be written");
    std::vector<int64_t> ids;
    ids.reserve(linked.size());
    for (Operator* input : linked) ids.push_back(index_in_order(*input));
    const std::vector<uint32_t> words = attribute_words(to_int_vector(priv_attr_, "attr word"));
    const int64_t index = index_in_order(*this);
    py::object attrs = words.empty() ? py::object(py::none()) : native_array("c_uint32", words);
    // The attribute length is passed in bytes, 4 for each word, so three words give 12; with no
    // words the length is 0 and the pointer is None. Input ids and the index are positions in the
    // operator order, so that order must be settled before records are written.
    py::object rec = name("CmdCommonOp")(
        index, type_id_, ids.size(), native_array("c_int32", ids), addr_para_.attr("cpu_offs"), shape_->size(),
        native_array("c_int32", *shape_), checked_mul(int64_t{4}, static_cast<int64_t>(words.size())), attrs,
        addr_para_.attr("npu_offs"), addr_para_.attr("cpu_type"));
    native_call("tessel_writeop", py::make_tuple(ctypes_module().attr("byref")(rec)));
    // Must follow the write of the record, as it asks about the record just written.
    // fill_vacancy_data depends on this object for the slot flags, the base offset and each
    // input's op_offset.
    native_call("tessel_cmd_get_vacancy_info", py::make_tuple(ctypes_module().attr("byref")(vacancy_info_)));
}

void Operator::write_prepared_data() {
    if (!data_needed(*this)) {
        record(*this, -1, -1, -1, 0, 0, 0);
        return;
    }
    // an output's data lives in the output area, never as constant data: refused before
    // anything is placed or converted
    if (cpu_type(*this) != native::CPU_COMMON_ADDR) fail("[ERROR] " + name_ + " Prepared OP should not be output OP");
    // Set before the address is requested, because get_addr reads this flag: constant data thereby
    // takes a resident address, never a block from the planner's free space.
    is_resident_ = true;
    const AddressTriple at = triple_of(get_addr(*this, 0));
    // The codes are formed for this call alone: the library copies them into the image's
    // data, which then holds them, and the operator keeps none beside it (a later read of
    // `hard_value` forms them again from the value).
    const ValueField formed = hardware_form(value_);
    if (!formed.bulk)
        fail_type(name_ + " constant data must be a sequence of numbers, not '" + type_name(formed.host) + "'");
    hard_value_ = ValueField();
    // The native array is the buffer itself, seen through ctypes: a constant can hold
    // millions of elements, and the library copies them into the image during the call.
    const BulkValue& codes = *formed.bulk;
    const size_t count = codes.size();
    py::object element = name("Config").attr("CTYPES_FLOAT");
    const size_t width = codes.visit([](const auto& v) { return sizeof(v[0]); });
    // The library gets an element count and a bare buffer, so the configured ctypes element must
    // be as wide as the codes. With 2-byte codes and a 4-byte element, 100 elements would be read
    // as 400 bytes from a 200-byte buffer.
    if (to_int(ctypes_module().attr("sizeof")(element), "element size") != static_cast<int64_t>(width))
        fail("[BUG] " + name_ + " constant data of " + std::to_string(width) + "-byte elements for " + str_of(element));
    py::object array_type = element.attr("__mul__")(count);
    const void* first = codes.visit([](const auto& v) -> const void* { return v.data(); });
    // from_address borrows the memory without owning it, so `formed` must stay alive and unchanged
    // until tessel_const returns. An empty vector may have a null data pointer, so a count of 0
    // uses a fresh empty array instead.
    py::object data = count ? array_type.attr("from_address")(reinterpret_cast<uintptr_t>(first)) : array_type();
    py::object vector = name("CmdVector")(int64_t{native::CPU_COMMON_ADDR}, at.cpu_offs, count, data);
    native_call("tessel_const", py::make_tuple(ctypes_module().attr("byref")(vector)));
    record(*this, at.cpu_offs, -1, -1, size_, 0, 0);
    set_addr(*this, py::int_(size_), py::int_(0), py::int_(0), py::int_(at.common_offs));
}

void calc_mcu_addr(Operator& op, py::object need_append) {
    const AddressTriple at = triple_of(get_addr(op, 0));
    const int64_t cpu_size = op.size_;
    op.need_fw_ = true;
    // The command is placed at the NPU offset obtained above, and the call's result is the NPU
    // size. That is why recording and booking come after it: a result of 64 is both recorded on
    // the operator and reported to the planner, and if the call throws, neither happens.
    const int64_t npu_size = native_call(
        "tessel_mcu", py::make_tuple(op.type_id_, ctypes_module().attr("byref")(content(op, at.npu_offs, need_append)), 0));
    record(op, at.cpu_offs, -1, at.npu_offs, cpu_size, 0, npu_size);
    set_addr(op, py::int_(cpu_size), py::int_(0), py::int_(npu_size), py::int_(at.common_offs));
}

void fill_vacancy_data(Operator& op, bool need_fill) {
    check_record_inputs(op.name_, op.input_num_);
    py::object data = op.vacancy_data_;
    py::object info = op.vacancy_info_;
    data.attr("op_input_ops_num") = op.input_num_;
    const std::vector<int64_t> flags = to_int_vector(info.attr("op_input_ops_index"), "vacancy flag");
    const int64_t base = to_int(info.attr("op_input_ops_base_offset"), "op_input_ops_base_offset");
    const std::vector<Operator*> inputs = op.inputs();
    py::object addrs = data.attr("op_offset_addr"), offsets = data.attr("op_input_ops_offset");
    // Only the slots that vacant_slots returns are touched. For each, the position to patch and
    // the input's own op_offset go in at the same index i, so the two arrays stay paired. The slot
    // count comes from input_num_ while the inputs come from the links, hence the index check.
    for (const SlotFill& fill : vacant_slots(flags, op.input_num_, base)) {
        const size_t i = static_cast<size_t>(fill.slot);
        if (i >= inputs.size()) fail_index("[ERROR] " + op.name_ + " has no input " + std::to_string(i));
        addrs[py::int_(i)] = fill.position;
        offsets[py::int_(i)] = inputs[i]->vacancy_info_.attr("op_offset");
        // One vacant slot is enough to require the native call; a caller passing true gets it even
        // when no slot is vacant.
        need_fill = true;
    }
    if (need_fill) native_call("tessel_cmd_fill_vacancy_data", py::make_tuple(ctypes_module().attr("byref")(data)));
}

}  // namespace npu::firstgen
