// Every read and write of an operator's fields, and every call of its hooks, that the
// compile drivers make: their passes reach operators only through these functions, so
// the operator model they read is decided in this one file. Operators are the IR's,
// whichever front end built them (`HostOperator`, host/ir_host.hpp): fields are read
// through the IR operator's members, the host objects a front end shares through the host
// operator's accessors, hooks through the virtual methods (a host subclass's override
// runs through its front end's trampoline). No front end's header is included here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commands/instr_gen/traffic.hpp"
#include "host/ir_host.hpp"
#include "host/python_host.hpp"
#include "pipeline/driver_passes/parcel_bytes.hpp"

namespace npu::driver {

// One operator of the compile as the passes hold it: the host object and the C++ operator
// behind it, taken once. The passes only hand it to the functions below, compare it by
// identity (OpSet), and give host() to host calls. Anything but an operator of the model
// is refused (TypeError) where it enters.
class Op {
public:
    Op() = default;
    // None stands for no operator (a query that found none): it has no model.
    explicit Op(py::object host) : host_(std::move(host)), model_(host_.is_none() ? nullptr : &npu::host_operator(host_)) {}
    // An operator reached through a link: its host object is known.
    explicit Op(ir::Operator& op) : host_(host_of(op)), model_(&npu::host_operator(op)) {}
    const py::object& host() const { return host_; }
    HostOperator& model() const {
        if (!model_) fail_type("an operator is expected, not '" + type_name(host_) + "'");
        return *model_;
    }
    bool has_model() const { return model_ != nullptr; }
    PyObject* ptr() const { return host_.ptr(); }
    explicit operator bool() const { return static_cast<bool>(host_); }

private:
    py::object host_;
    HostOperator* model_ = nullptr;  // owned by host_
};
// Operators in list order.
using OpList = std::vector<Op>;

// Membership by identity: operators are compared by identity, never by equality.
class OpSet {
public:
    OpSet() = default;
    explicit OpSet(const OpList& ops) {
        for (const Op& op : ops) add(op);
    }
    void add(const Op& op) { members_.insert(op.ptr()); }
    bool has(const Op& op) const { return members_.count(op.ptr()) != 0; }

private:
    std::unordered_set<PyObject*> members_;
};

enum class RefKind { NoRef, ShapeValueRef, ValueRef, OptiValueRef };

// The integers of a bulk field: a view where they lie (the IR's integer buffers, the
// compiler's 16- and 32-bit host buffers, integer numpy arrays), or one copy of integers
// held otherwise. It keeps alive what the view points into.
class HeldCodes {
public:
    HeldCodes() = default;
    HeldCodes(py::object keeper, CodeSpan view) : keeper_(std::move(keeper)), view_(view) {}
    // A view into what `held` keeps (an IR buffer or field); `buffer`: the copy of an IR
    // buffer that `held` is, sharing its elements (null: the field itself, never let go).
    HeldCodes(std::shared_ptr<const void> held, const ir::Bulk* buffer, CodeSpan view)
        : held_(std::move(held)), buffer_(buffer), view_(view) {}
    explicit HeldCodes(std::vector<int64_t> copy) : copy_(std::move(copy)), copied_(true) {}
    CodeSpan span() const { return copied_ ? CodeSpan(copy_) : view_; }
    // Whether nothing but this holds the elements: a copy, or one of the compiler's
    // buffers that no other reference reaches, whose elements nothing else holds.
    bool held_alone() const;

private:
    py::object keeper_;
    std::shared_ptr<const void> held_;
    const ir::Bulk* buffer_ = nullptr;
    CodeSpan view_;
    std::vector<int64_t> copy_;
    bool copied_ = false;
};

namespace op {

// ---- identity and roles
std::string name(const Op& op);
py::object name_object(const Op& op);  // the name as the host holds it
std::string type(const Op& op);
std::string io_type(const Op& op);
void set_io_type(const Op& op, const char* role);
RefKind ref_kind(const Op& op);
inline bool owns_tensor(const Op& op) { return ref_kind(op) == RefKind::NoRef; }
bool content_prepared(const Op& op);
std::string text(const Op& op);  // the operator's own description (str)

// ---- graph links
OpList input_ops(const Op& op);
OpList output_ops(const Op& op);

// ---- shapes and sizes (bytes)
py::object shape(const Op& op);
int64_t uid(const Op& op);
int64_t size(const Op& op);
int64_t tmp_size(const Op& op);
int64_t cache_size(const Op& op);
int64_t act_table_size(const Op& op);
bool is_resident(const Op& op);
int bits(const Op& op);
std::string format(const Op& op);  // the output tensor's data format: "fp16", "int8", "int16"

// ---- addresses (bytes inside their spaces)
int64_t data_addr(const Op& op);
int64_t tmp_addr(const Op& op);
int64_t act_table_addr(const Op& op);
int64_t ref_addr_offset(const Op& op);
void set_data_addr(const Op& op, int64_t addr);
void set_tmp_addr(const Op& op, int64_t addr);
void set_act_table_addr(const Op& op, int64_t addr);
int64_t ro_size(const Op& op);
int64_t ro_addr(const Op& op);
// Places the read-only data: its offset and the role whose space holds it.
void set_read_only_place(const Op& op, int64_t addr, const char* role);
HeldCodes read_only_values(const Op& op);  // ro_hard_value: 16-bit words, read typed as constant_values

// ---- contents
size_t command_count(const Op& op);
// The bytes per space the operator's lowered commands move (none for commands it asked
// of the generator's host entry, which keeps its own totals).
const instr::traffic::Traffic& command_traffic(const Op& op);
HeldCodes command_words(const Op& op);  // the IR operator's 32-bit words, in place
int64_t cmd_addr(const Op& op);
// hard_value: fp16 patterns or bytes, read from the IR operator's typed field (a field
// that holds a host object without numbers is read through that object)
HeldCodes constant_values(const Op& op);
// the fp16 codes of the operator's own values (none where it holds none as a buffer)
HeldCodes value_codes(const Op& op);
void drop_constant_values(const Op& op);  // lets hard_value go: the image's bytes hold it
HeldCodes activation_table(const Op& op);

// ---- hooks
bool gen_shape(const Op& op);
bool feed_shape(const Op& op, const std::optional<ir::Shape>& shape);  // a model input's shape step
void prepare_content(const Op& op);
void set_ref_info(const Op& op);
void update_weights(const Op& op);
void acquire_tmp_size(const Op& op);
void acquire_cache_size(const Op& op);
void update_bits(const Op& op);
int64_t flops(const Op& op);  // profiler()
int64_t operation_count(const Op& op);  // get_flops()
int64_t weights_num(const Op& op);      // get_weights_num()

}  // namespace op

// The operators of a host list, in order.
OpList op_list(py::handle ops);
// The operators behind the IR's links, in order.
OpList linked_ops(const std::vector<ir::Operator*>& ops);
// The IR operators of `ops`, in order, as the plain passes take them.
std::vector<ir::Operator*> ir_operators(const OpList& ops);
py::list to_host_list(const OpList& ops);

}  // namespace npu::driver
