// OpsBase on the host: the fields of the operator model under the names the host
// reads, the reference-forwarding properties, the members every operator has, and
// the bulk-value buffers and the compression record.
#include "bind_operator_base.hpp"

#include <string>

#include "bind_op_class.hpp"
#include "host/command_views_host.hpp"
#include "ir/debug_dump.hpp"
#include "lowering/compile_context.hpp"
#include "bind_module_names.hpp"

namespace npu::ops {
namespace {

using ir::DumpFields;
using ir::render_dump;

constexpr int64_t WORD_BYTES = 4;  // bytes of one command word

std::string text_of(py::handle obj) { return str_of(obj); }

// A link field: reading gives the live view of the operator's links, assigning takes the
// operators of any sequence (each checked before the links change).
// The value as shown: at most five elements, then '...'.
std::string shown_value(py::handle value) {
    if (value.is_none()) return "None";
    const py::ssize_t n = PyObject_Length(value.ptr());
    if (n < 0) {
        PyErr_Clear();
        return text_of(value);
    }
    if (n <= 5) return text_of(value);
    py::list shown;
    for (py::ssize_t i = 0; i < 5; ++i) shown.append(value[py::int_(i)]);
    shown.append(py::str("..."));
    return text_of(shown);
}

std::string shape_text(const std::optional<Shape>& shape) {
    if (!shape) return "None";
    std::string out = "[";
    for (size_t i = 0; i < shape->size(); ++i) out += (i ? ", " : "") + std::to_string((*shape)[i]);
    return out + "]";
}

std::vector<std::pair<int64_t, std::string>> neighbours(const std::vector<Operator*>& ops) {
    std::vector<std::pair<int64_t, std::string>> out;
    for (const Operator* op : ops) out.emplace_back(op->uid, op->name_);
    return out;
}

std::string dump(Operator& op) {
    DumpFields f;
    f.uid = op.uid;
    f.name = op.name_;
    f.ref_mode = static_cast<int64_t>(op.ref_mode.get());
    f.type = op.type_;
    f.io_type = op.io_type_;
    f.prepared = op.is_content_prepared_ ? "True" : "False";
    f.resident = op.is_resident_ ? "True" : "False";
    f.value = shown_value(host_view(op.value_state.value()));
    f.shape = shape_text(op.shape());
    f.device = op.device_;
    f.inputs = neighbours(op.inputs());
    f.outputs = neighbours(op.outputs());
    f.priv_attr = to_int_vector(op.priv_attr_.read(), "attr entry");
    f.extra_info = op.extra_info_;
    f.data_addr = op.data_addr;
    f.tmp_addr = op.tmp_addr;
    f.cmd_addr = op.cmd_addr;
    f.data_size = op.size();
    f.tmp_size = op.tmp_size;
    f.cmd_size = checked_mul(static_cast<int64_t>(op.cmd_words.size()), WORD_BYTES);
    f.weights_num = op.get_weights_num();
    f.flops = op.get_flops();
    return render_dump(f);
}

}  // namespace

bool every_prepared(py::handle ops) {
    for (py::handle op : ops)
        if (!operator_of(op).is_content_prepared()) return false;
    return true;
}

namespace {

// ---- the bulk-value buffers on the host -----------------------------------------------

template <class T>
py::object element(T v) {
    if constexpr (std::is_floating_point_v<T>) return py::float_(v);
    else return py::int_(v);
}

template <class T>
py::list to_host(const Values<T>& v) {
    py::list out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = element(v[i]);
    return out;
}

template <class T>
void bind_values(py::module_& m, const char* name) {
    using V = Values<T>;
    py::class_<V> cls(m, name, py::buffer_protocol());
    cls.def("__len__", [](const V& v) { return v.size(); });
    cls.def("__getitem__", [](const V& v, int64_t i) {
        const int64_t n = static_cast<int64_t>(v.size());
        if (i < 0) i += n;
        if (i < 0 || i >= n) fail_index("index out of range");
        return element(v[static_cast<size_t>(i)]);
    });
    cls.def("__getitem__", [](const V& v, py::slice range) {
        py::list all = to_host(v);
        return py::object(all[range]);
    });
    cls.def("__iter__", [](const V& v) { return py::iter(to_host(v)); });
    cls.def("tolist", [](const V& v) { return to_host(v); });
    // equal to any sequence with equal elements, as a list is
    cls.def("__eq__", [](const V& v, py::object other) -> py::object {
        if (py::isinstance<V>(other)) return py::bool_(v == other.cast<const V&>());
        if (is_str_like(other) || !PySequence_Check(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(to_host(v).equal(py::list(other)));
    });
    cls.attr("__hash__") = py::none();
    cls.def("__repr__", [](const V& v) { return repr_of(to_host(v)); });
    // Read-only: an adopted buffer (a constant's tensor bytes) must never change.
    cls.def_buffer([](V& v) {
        return py::buffer_info(const_cast<T*>(v.data()), static_cast<py::ssize_t>(sizeof(T)),
                               py::format_descriptor<T>::format(), 1, {static_cast<py::ssize_t>(v.size())},
                               {static_cast<py::ssize_t>(sizeof(T))}, /*readonly=*/true);
    });
}

}  // namespace

void bind_bulk_values(py::module_& m) {
    bind_values<double>(m, "FloatValues");
    bind_values<float>(m, "Float32Values");
    bind_values<int32_t>(m, "WordValues");
    bind_values<uint16_t>(m, "Word16Values");
}

namespace {

// `self` is taken as an Operator, the registered class, also for hooks that a C++ base declares.
template <class Hook>
void def_hook(py::object& cls, const char* name, Hook member) {
    py::cpp_function hook(py::method_adaptor<Operator>(member), py::name(name), py::is_method(cls),
                          py::sibling(py::getattr(cls, name, py::none())));
    py::detail::add_class_method(cls, name, hook);
}

// A list field the host reads and assigns as a plain attribute, made at its first read.
template <class Cls>
void def_lazy_list(Cls& cls, const char* name, LazyList Operator::*field) {
    cls.def_property(name, [field](Operator& op) { return (op.*field).host(); },
                     [field](Operator& op, py::object v) { (op.*field).set(std::move(v)); });
}

}  // namespace

void def_construct(py::handle cls, py::object raw) {
    PyTypeObject* own_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::setattr(cls, "__init__", py::cpp_function(
        [raw, own_type](py::object self, py::object name, py::object attrs, py::object tracker) {
            // A C++ object is built whole, by its own class: a subclass's instance
            // cannot be built by a base's constructor.
            if (!built_by_own_class(self, own_type))
                fail_type(std::string(own_type->tp_name) + ".__init__ cannot build a '" + type_name(self) +
                          "'; construct it through its own class");
            // the number comes from OpsBase's counter, never from a subclass's own UID
            const int64_t uid = operator_counter()++;
            raw(self, name, attrs, tracker);
            Operator& op = operator_of(self);
            op.uid = uid;
            op.bind_host(self.ptr());
        },
        // named apart from "__init__", which pybind11 would take for a constructor of
        // its own and check `self` against before this check could refuse it
        py::name("construct"), py::is_method(cls), py::arg("name"), py::arg("attrs"), py::arg("reference_tracker")));
}

void def_hooks(py::object cls, std::initializer_list<const char*> names) {
    // OpsBase binds every hook first; a class that lists a hook takes OpsBase's function
    // object itself. Binding it again would make the same function anew for each class
    // (its record, signature and documentation strings, its method object).
    PyObject* base_table = reinterpret_cast<PyTypeObject*>(py::type::of<Operator>().ptr())->tp_dict;
    for (const char* name : names) {
        if (PyObject* shared = PyDict_GetItemString(base_table, name)) {
            cls.attr(name) = py::reinterpret_borrow<py::object>(shared);
            continue;
        }
        const std::string n = name;
        if (n == "gen_shape") def_hook(cls, name, &Operator::gen_shape);
        else if (n == "prepare_content") def_hook(cls, name, &Operator::prepare_content);
        else if (n == "write_op_cmd") def_hook(cls, name, &Operator::write_op_cmd);
        else if (n == "update_weights") def_hook(cls, name, &Operator::update_weights);
        else if (n == "acquire_tmp_size") def_hook(cls, name, &Operator::acquire_tmp_size);
        else if (n == "acquire_mcu_struct_content") def_hook(cls, name, &Operator::acquire_mcu_struct_content);
        else if (n == "get_weights_num") def_hook(cls, name, &Operator::get_weights_num);
        else if (n == "get_flops") def_hook(cls, name, &Operator::get_flops);
        else fail("[BUG] " + n + " is no operator hook");
    }
}

void bind_operator_base(py::module_& m) {
    import_module("reference_tracker");  // registers the IR operator, OpsBase's base
    py::class_<Operator, ir::Operator, HostHooks<Operator>> cls(m, "OpsBase", py::dynamic_attr(),
                                                                py::custom_type_setup(collect_operator_fields));
    def_operator_counter(cls);
    def_constructor(cls);
    cls.def("__str__", &dump);

    // ---- properties, in class order
    cls.def_property_readonly("name", [](Operator& op) { return op.name_; });
    cls.def_property_readonly("attrs", [](Operator& op) { return op.attrs_; });
    cls.def_property_readonly("uid", [](Operator& op) { return op.uid; });
    cls.def_property_readonly("device", [](Operator& op) { return op.device_; });
    cls.def_property_readonly("input_num", [](Operator& op) { return op.input_num_; });
    cls.def_property("hard_value", &Operator::hard_value, &Operator::set_hard_value);
    cls.def_property("value", &Operator::value, &Operator::set_value);
    cls.def_property("size", &Operator::size, &Operator::set_size);
    cls.def_property_readonly("shape", [](Operator& op) { return op.shape(); });
    cls.def_property("io_type", &Operator::io_type, [](Operator& op, std::string v) { op.io_type_ = std::move(v); });
    cls.def_property_readonly("is_content_prepared", &Operator::is_content_prepared);
    cls.def_property_readonly("is_resident", &Operator::is_resident);
    def_link_view(cls, "input_ops", ir::LinkSide::Inputs);
    def_link_view(cls, "output_ops", ir::LinkSide::Outputs);
    cls.def_property("group_id", [](Operator& op) { return op.group_id_; },
                     [](Operator& op, int64_t index) { op.group_id_ = index; });
    cls.def_property_readonly("type", [](Operator& op) { return op.type_; });
    cls.def_property_readonly("need_fw", [](Operator& op) { return op.need_fw_; });

    // ---- methods, in class order; hooks reach the C++ override or a host subclass's
    cls.def("extra_attr", [](Operator& op, py::object name) { return op.extra_attr_.attr("get")(name); },
            py::arg("name"));
    // `arg` omitted (or None) gives a new empty list on every call, so nothing a
    // function appends carries over to the next call.
    cls.def("do_extra_func", [](Operator& op, py::object func_name, py::object arg) {
        if (arg.is_none()) arg = py::list();
        if (!PyList_Check(arg.ptr())) fail("[BUG] do_extra_func type of second argument must be list");
        py::object fn = op.extra_func_.attr("get")(func_name);
        fn(arg);
    }, py::arg("func_name"), py::arg("arg") = py::none());
    cls.def("init", [](Operator& op, py::object, py::object, py::object, py::object) {
        op.gen_shape();
        op.prepare_content();
    }, py::arg("input_ops"), py::arg("output_ops"), py::arg("relative_op"), py::arg("position"));
    def_hooks(cls, {"gen_shape"});
    cls.def("_input_op_shape_prepared", [](Operator& op) { return every_input_shaped(op); });
    def_hooks(cls, {"prepare_content"});
    cls.def("_update_prepared_info", [](Operator& op) { op.is_content_prepared_ = op.is_resident_ = true; });
    def_hooks(cls, {"write_op_cmd", "update_weights", "acquire_tmp_size", "acquire_mcu_struct_content"});
    cls.def("input_content_prepared", [](Operator&, py::object input_ops) { return every_prepared(input_ops); },
            py::arg("input_ops"));
    cls.def("remove_unused_ops", [](Operator&) { return py::list(); });
    def_hooks(cls, {"get_weights_num", "get_flops"});

    // ---- members the compile drivers call on every operator
    cls.def("acquire_cache_size", &Operator::acquire_cache_size);
    cls.def("update_bits", [](Operator& op) {
        if (op.bits != 8 && op.bits != 16) op.bits = 16;
    });
    // The element format a scale calibration gives the operator's tensor: int8 on the 8-bit
    // data path (the compile's data compression switch), else int16.
    cls.def("update_format", [](Operator& op) { op.format = lower::hook_settings(op).data_compress ? "int8" : "int16"; });
    cls.def("profiler", [](Operator& op) { return op.get_flops(); });

    // ---- the fields, under the names the host reads and sets
    cls.def_readwrite("_uid", &Operator::uid);
    cls.def_readwrite("_name", &Operator::name_);
    cls.def_readwrite("_attrs", &Operator::attrs_);
    cls.def_readwrite("_type", &Operator::type_);
    cls.def_readwrite("_device", &Operator::device_);
    cls.def_property("_io_type", [](Operator& op) { return op.io_type_.text(); },
                     [](Operator& op, std::string v) { op.io_type_ = std::move(v); });
    cls.def_readwrite("_extra_info", &Operator::extra_info_);
    def_lazy_list(cls, "_priv_attr", &Operator::priv_attr_);
    cls.def_property("ref_mode", [](Operator& op) { return ref_mode_member(op.ref_mode); },
                     [](Operator& op, py::object mode) { op.ref_mode = ref_mode_of(mode); });
    cls.def_readwrite("cmd_op", &Operator::cmd_op);
    def_request_record<host_view>(cls);
    cls.def_readwrite("_reference_tracker", &Operator::reference_tracker_);
    def_link_view(cls, "_input_ops", ir::LinkSide::Inputs);
    def_link_view(cls, "_output_ops", ir::LinkSide::Outputs);
    // the raw field: nothing follows a write of it
    cls.def_property("_value", [](Operator& op) { return host_view(op.value_state.value()); },
                     [](Operator& op, py::object v) { ir::write_value_field(op.value_state, slot_from_host(v)); });
    cls.def_property("_hard_value", &Operator::own_hard_value, &Operator::set_own_hard_value);
    def_optional(cls, "_shape", &Operator::shape_);
    cls.def_readwrite("_input_num", &Operator::input_num_);
    def_flag(cls, "_is_content_prepared", &Operator::is_content_prepared_);
    cls.def_readwrite("_group_id", &Operator::group_id_);
    cls.def_readwrite("_size", &Operator::size_);
    cls.def_readwrite("_extra_attr", &Operator::extra_attr_);
    cls.def_readwrite("_extra_func", &Operator::extra_func_);
    def_flag(cls, "_is_resident", &Operator::is_resident_);
    cls.def_readwrite("_need_fw", &Operator::need_fw_);
    cls.def_readwrite("_weights_processed", &Operator::weights_processed_);
    cls.def_property("_weights_compress_info", [](Operator& op) { return compression_host(op.weights_compression_, module_name("CompressInfo")); },
                     [](Operator& op, py::object v) { op.weights_compression_ = compression_of(v); });
    def_command_views(cls);
    cls.def_readwrite("cmd_addr", &Operator::cmd_addr);
    cls.def_readwrite("data_addr", &Operator::data_addr);
    cls.def_readwrite("tmp_addr", &Operator::tmp_addr);
    cls.def_readwrite("tmp_size", &Operator::tmp_size);
    cls.def_readwrite("ref_addr_offset", &Operator::ref_addr_offset);
    cls.def_readwrite("ro_type", &Operator::ro_type);
    cls.def_readwrite("ro_addr", &Operator::ro_addr);
    cls.def_readwrite("ro_size", &Operator::ro_size);
    cls.def_property("ro_value", [](Operator& op) { return host_view(op.value_state.ro_value()); },
                     [](Operator& op, py::object v) { op.value_state.ro_value() = slot_from_host(v); });
    cls.def_property("ro_hard_value", [](Operator& op) { return host_view(op.value_state.ro_hard_value()); },
                     [](Operator& op, py::object v) { op.value_state.ro_hard_value() = slot_from_host(v); });
    cls.def_readwrite("mcu_struct_addr", &Operator::mcu_struct_addr);
    cls.def_readwrite("mcu_type_id", &Operator::mcu_type_id);
    cls.def_readwrite("format", &Operator::format);
    cls.def_readwrite("bits", &Operator::bits);
    cls.def_property("Q", [](Operator& op) { return op.q_ ? py::object(py::int_(*op.q_)) : py::object(py::none()); },
                     [](Operator& op, py::object v) {
                         op.q_ = v.is_none() ? std::nullopt : std::optional<int64_t>(to_int(v, "Q"));
                     });
    def_lazy_list(cls, "inner_ops", &Operator::inner_ops);
    cls.def_readwrite("cache_size", &Operator::cache_size);
    cls.def_readwrite("act_table_size", &Operator::act_table_size);
    def_lazy_list(cls, "act_table", &Operator::act_table);
    cls.def_readwrite("act_table_addr", &Operator::act_table_addr);
}

}  // namespace npu::ops
