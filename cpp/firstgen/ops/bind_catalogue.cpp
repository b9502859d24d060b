// The operator classes of the catalogue on the host: one typed C++ class per row, its
// host class deriving from its base's, its constructor setting the row's input count,
// device, type string and type id. Until its family is built a class keeps the base hooks.
#include "bind_catalogue.hpp"

#include <string>

#include "bind_op_class.hpp"
#include "op_catalogue.hpp"

namespace npu::firstgen {
namespace catalogue {

using OpsBase = Operator;

#define NPU_DECLARE_OP(Cls, Base, type, device, inputs) \
    class Cls : public Base {                            \
    public:                                              \
        using Base::Base;                                \
    };
NPU_FIRSTGEN_OPS_PART_ONE(NPU_DECLARE_OP)
#undef NPU_DECLARE_OP

}  // namespace catalogue

namespace {

// An activation runs on the NPU when the settings ask for it, else on the CPU.
constexpr const char* ACT_DEVICE = nullptr;

struct Row {
    const char *type, *device;
    int64_t inputs;
};

// The frame of a loop operator: its name up to the last "/", the whole name without one.
std::string frame_of(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(0, slash);
}

void set_row(py::handle self, Operator& op, const Row& row) {
    if (row.inputs >= 0) op.input_num_ = row.inputs;
    if (*row.type) {
        op.device_ = row.device ? row.device
                                : (py::bool_(config().attr("ACT_FUNC_USE_NPU")) ? std::string("npu") : std::string("cpu"));
        op.type_ = row.type;
        py::object id = import_module("optype_table").attr("OptypeTable").attr("get_op_type_id")(row.type);
        op.type_id_ = id.is_none() ? -1 : to_int(id, "type id");
    }
    if (dynamic_cast<catalogue::OpsPadBase*>(&op))
        for (const char* pad : {"_pad_top", "_pad_left", "_pad_bottom", "_pad_right"}) self.attr(pad) = 0;
    if (op.type_ == "Placeholder") self.attr("_const") = false;
    py::dict frames = import_module("ops").attr("OpsBase").attr("FRAMES");
    if (op.type_ == "Enter") frames[py::str(frame_of(op.name_))] = self;
    if (op.type_ == "Exit") {
        py::str frame(frame_of(op.name_));
        if (!frames.contains(frame)) fail("[BUG] Exit enter op and exit op are mismatch");
        self.attr("_enter_op") = frames[frame];
    }
}

template <class T, class Parent>
void bind_class(py::module_& m, const char* name, Row row) {
    OpClass<T, Parent> cls(m, name, py::dynamic_attr(), py::custom_type_setup(collect_host_fields<Operator>));
    keep_own_members(cls);
    def_constructor(cls, m.attr("OpsBase"), [row](py::handle self, Operator& op) { set_row(self, op, row); });
}

}  // namespace

void bind_catalogue(py::module_& m) {
#define NPU_BIND_OP(Cls, Base, type, device, inputs) \
    bind_class<catalogue::Cls, catalogue::Base>(m, #Cls, Row{type, device, inputs});
    NPU_FIRSTGEN_OPS_PART_ONE(NPU_BIND_OP)
#undef NPU_BIND_OP
}

}  // namespace npu::firstgen
