// Every read and write of an operator's fields, and every call of its hooks, that the
// driver makes: the passes reach operators only through these functions, so the
// operator model they read is decided in this one file.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/pyhost.hpp"

namespace npu::graphdef_driver {

// An operator list in list order (the operators are the host's objects).
using OpList = std::vector<py::object>;

// Membership by identity: operators are compared by identity, never by equality.
class OpSet {
public:
    OpSet() = default;
    explicit OpSet(const OpList& ops) {
        for (const py::object& op : ops) add(op);
    }
    void add(py::handle op) { members_.insert(op.ptr()); }
    bool has(py::handle op) const { return members_.count(op.ptr()) != 0; }

private:
    std::unordered_set<PyObject*> members_;
};

enum class RefKind { NoRef, ShapeValueRef, ValueRef, OptiValueRef };

namespace op {

// ---- identity and roles
std::string name(py::handle op);
py::object name_object(py::handle op);  // the name as the host holds it
std::string type(py::handle op);
std::string io_type(py::handle op);
void set_io_type(py::handle op, const char* role);
RefKind ref_kind(py::handle op);
inline bool owns_tensor(py::handle op) { return ref_kind(op) == RefKind::NoRef; }
bool content_prepared(py::handle op);
std::string text(py::handle op);  // the operator's own description (str)

// ---- graph links
OpList input_ops(py::handle op);
OpList output_ops(py::handle op);

// ---- shapes and sizes (bytes)
py::object shape(py::handle op);
int64_t uid(py::handle op);
int64_t size(py::handle op);
int64_t tmp_size(py::handle op);
int64_t cache_size(py::handle op);
int64_t act_table_size(py::handle op);
bool is_resident(py::handle op);
int bits(py::handle op);

// ---- addresses (bytes inside their spaces)
int64_t data_addr(py::handle op);
int64_t tmp_addr(py::handle op);
int64_t act_table_addr(py::handle op);
int64_t ref_addr_offset(py::handle op);
void set_data_addr(py::handle op, int64_t addr);
void set_tmp_addr(py::handle op, int64_t addr);
void set_act_table_addr(py::handle op, int64_t addr);
void set_cmd_addr(py::handle op, int64_t addr);

// ---- contents
size_t command_count(py::handle op);
std::vector<int64_t> command_words(py::handle op);
py::object commands(py::handle op);       // the live word list, for the chain's end
py::object command_kinds(py::handle op);
int64_t cmd_addr(py::handle op);
std::vector<int64_t> constant_values(py::handle op);  // hard_value: fp16 patterns or bytes
std::vector<int64_t> activation_table(py::handle op);

// ---- hooks
bool gen_shape(py::handle op);
bool gen_shape(py::handle op, py::handle fed_shape);
void prepare_content(py::handle op);
void update_weights(py::handle op);
void acquire_tmp_size(py::handle op);
void acquire_cache_size(py::handle op);
void update_bits(py::handle op);
void write_commands(py::handle op);
int64_t flops(py::handle op);  // profiler()

}  // namespace op

// The operators of a host list, in order.
OpList op_list(py::handle ops);
py::list to_host_list(const OpList& ops);

}  // namespace npu::graphdef_driver
