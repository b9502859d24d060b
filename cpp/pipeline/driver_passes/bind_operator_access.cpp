#include "bind_operator_access.hpp"

#include "bind_host_support.hpp"
#include "host/bulk_values_host.hpp"
#include "host/value_slot_host.hpp"

namespace npu::driver {
namespace {

// Integers of a list (fast path) or any other iterable; none gives nothing.
std::vector<int64_t> ints_of(py::handle values, const char* what) {
    std::vector<int64_t> out;
    if (values.is_none()) return out;
    if (PyList_Check(values.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_int(PyList_GET_ITEM(values.ptr(), i), what));
        return out;
    }
    for (py::handle v : values) out.push_back(to_int(v, what));
    return out;
}

// A view of a contiguous numpy array of element type T, when `a` is one.
template <class T>
bool view_array(const py::array& a, HeldCodes& out) {
    if (!a.dtype().equal(py::dtype::of<T>()) || !(a.flags() & py::array::c_style)) return false;
    out = HeldCodes(a, CodeSpan(static_cast<const T*>(a.data()), static_cast<size_t>(a.size())));
    return true;
}

// The integers of a bulk field without widening them: our buffers and integer arrays
// are viewed where they lie (another integer array is converted once, by numpy); a host
// list or other iterable is read once.
HeldCodes held_ints(py::handle values, const char* what) {
    if (values.is_none()) return {};
    py::object keeper = py::reinterpret_borrow<py::object>(values);
    if (const auto* words = buffer_of<int32_t>(values)) return {keeper, CodeSpan(words->data(), words->size())};
    if (const auto* codes = buffer_of<uint16_t>(values)) return {keeper, CodeSpan(codes->data(), codes->size())};
    if (py::isinstance<py::array>(values)) {
        const auto a = py::reinterpret_borrow<py::array>(values);
        const char kind = a.dtype().kind();
        HeldCodes held;
        if (view_array<uint16_t>(a, held) || view_array<int16_t>(a, held) || view_array<int32_t>(a, held) ||
            view_array<int64_t>(a, held) || view_array<int8_t>(a, held))
            return held;
        if (kind == 'i' || (kind == 'u' && a.dtype().itemsize() < 8)) {
            const auto wide = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
            if (wide) return {wide, CodeSpan(wide.data(), static_cast<size_t>(wide.size()))};
            throw py::error_already_set();
        }
    }
    return HeldCodes(ints_of(values, what));
}

// The integers of a typed field where they lie: a 16-, 32- or 64-bit integer buffer is
// viewed in place (the view holds a copy of the buffer that shares its elements), other
// integers (bytes, integers held as doubles) are copied once; numbers that are not
// integers are refused as a host list of them is. A field that holds a host object without
// numbers is read through that object.
HeldCodes held_ints(const ir::ValueSlot& slot, const char* what) {
    if (slot.is_none()) return {};
    const ir::Bulk* b = slot.get();
    if (!b) return held_ints(view_object(slot.view()), what);
    if (ir::is_floating(b->element_type())) fail_type(std::string(what) + " must be an integer, not 'float'");
    return b->visit([&](const auto& v) -> HeldCodes {
        using T = std::decay_t<decltype(*v.data())>;
        if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
            // Elements a buffer owns would be copied with it: those are viewed in a copy
            // of the field, which shares them, and never let go (held_alone).
            if (v.owns_elements())
                return {std::make_shared<const ir::ValueSlot>(slot), nullptr, CodeSpan(v.data(), v.size())};
            auto kept = std::make_shared<const ir::Bulk>(*b);
            const ir::Bulk* buffer = kept.get();
            const auto* elements = buffer->template as<T>();
            return {std::move(kept), buffer, CodeSpan(elements->data(), elements->size())};
        } else {
            return HeldCodes(std::vector<int64_t>(v.begin(), v.end()));
        }
    });
}

RefKind kind_of(ir::RefMode mode) {
    switch (mode) {
        case ir::RefMode::NoRef: return RefKind::NoRef;
        case ir::RefMode::ShapeValueRef: return RefKind::ShapeValueRef;
        case ir::RefMode::ValueRef: return RefKind::ValueRef;
        case ir::RefMode::OptiValueRef: return RefKind::OptiValueRef;
    }
    return RefKind::ShapeValueRef;
}

}  // namespace

bool HeldCodes::held_alone() const {
    if (copied_) return true;
    if (held_) return buffer_ && buffer_->visit([](const auto& v) { return v.held_alone(); });
    if (!keeper_ || keeper_.ref_count() != 1) return false;
    bool alone = false;
    visit_buffer(keeper_, [&](const auto& b) { alone = b.held_alone(); });
    return alone;
}

namespace op {

std::string name(const Op& op) { return op.model().name_; }
py::object name_object(const Op& op) { return py::str(op.model().name_); }
std::string type(const Op& op) { return op.model().type_; }
std::string io_type(const Op& op) { return op.model().io_type(); }
void set_io_type(const Op& op, const char* role) { op.model().io_type_ = role; }
RefKind ref_kind(const Op& op) { return kind_of(op.model().ref_mode); }
bool content_prepared(const Op& op) { return op.model().is_content_prepared(); }
std::string text(const Op& op) { return str_of(op.host()); }

OpList input_ops(const Op& op) { return linked_ops(op.model().input_operators()); }
OpList output_ops(const Op& op) { return linked_ops(op.model().output_operators()); }

py::object shape(const Op& op) {
    const std::optional<ir::Shape>& dims = op.model().shape();
    return dims ? py::object(py::cast(*dims)) : py::object(py::none());
}

int64_t uid(const Op& op) { return op.model().uid; }
int64_t size(const Op& op) { return op.model().size(); }
int64_t tmp_size(const Op& op) { return op.model().tmp_size; }
int64_t cache_size(const Op& op) { return op.model().cache_size; }
int64_t act_table_size(const Op& op) { return op.model().act_table_size; }
bool is_resident(const Op& op) { return op.model().is_resident(); }
std::string format(const Op& op) { return op.model().format; }
int bits(const Op& op) { return static_cast<int>(op.model().bits); }

int64_t data_addr(const Op& op) { return op.model().data_addr; }
int64_t tmp_addr(const Op& op) { return op.model().tmp_addr; }
int64_t act_table_addr(const Op& op) { return op.model().act_table_addr; }
int64_t ref_addr_offset(const Op& op) { return op.model().ref_addr_offset; }
int64_t cmd_addr(const Op& op) { return op.model().cmd_addr; }

void set_data_addr(const Op& op, int64_t addr) { op.model().data_addr = addr; }
void set_tmp_addr(const Op& op, int64_t addr) { op.model().tmp_addr = addr; }
void set_act_table_addr(const Op& op, int64_t addr) { op.model().act_table_addr = addr; }
int64_t ro_size(const Op& op) { return op.model().ro_size; }
int64_t ro_addr(const Op& op) { return op.model().ro_addr; }
void set_read_only_place(const Op& op, int64_t addr, const char* role) {
    op.model().ro_addr = addr;
    op.model().ro_type = role;
}
HeldCodes read_only_values(const Op& op) {
    return held_ints(std::as_const(op.model().value_state).ro_hard_value(), "ro_hard_value element");
}

size_t command_count(const Op& op) { return op.model().cmd_words.size(); }
const instr::traffic::Traffic& command_traffic(const Op& op) {
    static const instr::traffic::Traffic none;
    const instr::traffic::Traffic* counted = op.model().command_traffic();
    return counted ? *counted : none;
}
HeldCodes command_words(const Op& op) {
    const std::vector<uint32_t>& words = op.model().cmd_words;
    return {op.host(), CodeSpan(words.data(), words.size())};
}
HeldCodes constant_values(const Op& op) { return held_ints(op.model().hard_slot(), "hard_value element"); }
HeldCodes value_codes(const Op& op) {
    const ir::Bulk* values = op.model().value_slot().get();
    if (!values || values->count() == 0) return {};
    auto codes = std::make_shared<const ir::Bulk>(values->fp16_codes());
    const ir::Bulk* buffer = codes.get();
    const auto* elements = buffer->as<uint16_t>();
    return HeldCodes(std::move(codes), buffer, CodeSpan(elements->data(), elements->size()));
}
void drop_constant_values(const Op& op) { op.model().drop_hard_value(); }
HeldCodes activation_table(const Op& op) { return held_ints(op.model().act_table_field(), "act_table element"); }

// Hooks: the virtual hooks reach a family's C++ code or a host subclass's override.
bool gen_shape(const Op& op) { return op.model().gen_shape(); }
bool feed_shape(const Op& op, const std::optional<ir::Shape>& shape) { return op.model().feed_shape(shape); }
void prepare_content(const Op& op) { op.model().prepare_content(); }
void set_ref_info(const Op& op) { op.model().set_ref_info(); }
void update_weights(const Op& op) { op.model().update_weights(); }
void acquire_tmp_size(const Op& op) { op.model().acquire_tmp_size(); }
void acquire_cache_size(const Op& op) { op.model().acquire_cache_size(); }
// No hook of the C++ model: a host subclass may give its own.
void update_bits(const Op& op) { op.host().attr("update_bits")(); }
int64_t flops(const Op& op) { return op.model().get_flops(); }
int64_t operation_count(const Op& op) { return op.model().get_flops(); }
int64_t weights_num(const Op& op) { return op.model().get_weights_num(); }

}  // namespace op

OpList linked_ops(const std::vector<ir::Operator*>& ops) {
    OpList out;
    out.reserve(ops.size());
    for (ir::Operator* op : ops) out.emplace_back(*op);
    return out;
}

std::vector<ir::Operator*> ir_operators(const OpList& ops) {
    std::vector<ir::Operator*> out;
    out.reserve(ops.size());
    for (const Op& o : ops) out.push_back(&o.model());
    return out;
}

OpList op_list(py::handle ops) {
    OpList out;
    if (PyList_Check(ops.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(ops.ptr());
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) out.emplace_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(ops.ptr(), i)));
        return out;
    }
    for (py::handle x : ops) out.emplace_back(py::reinterpret_borrow<py::object>(x));
    return out;
}

py::list to_host_list(const OpList& ops) {
    py::list out(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) out[i] = ops[i].host();
    return out;
}

}  // namespace npu::driver
