/*
 * Registers the operator base class and the compression record with Python, keeping their state in
 * the instance's attribute dictionary. Construction takes a number from a shared counter and then
 * fills in default fields. Value, size, shape, io type and the two state flags look at ref_mode
 * first: an operator that holds its own data answers from its field, an aliasing one asks its
 * reference tracker which operator to read. Hooks start with neutral defaults, except the weight
 * and flop counts, which raise until a subclass overrides them. The text dump draws on all of
 * these.
 */
#include "operator_base.hpp"

#include <string>

#include "debug_dump.hpp"
#include "module_names.hpp"

namespace npu::graphdef {
namespace {

constexpr int64_t WORD_BYTES = 4; // bytes of one command word

// The fields every operator starts with, in the order they are set.
void set_default_fields(py::handle self, py::object name, py::object attrs, py::object reference_tracker) {
    // Writes go to the underscored fields, not to the properties over them: the value and size
    // setters read ref_mode and may query the tracker, neither of which need be set yet. Each call
    // builds new lists and dicts, so two operators share none of them.
    auto set = [&](const char* field, py::object value) { py::setattr(self, field, value); };
    set("_name", name);
    set("_attrs", attrs);
    set("_type", py::str(""));
    set("_device", py::str(""));
    set("_io_type", py::str(""));
    set("_extra_info", py::str(""));
    set("_priv_attr", py::list());
    set("ref_mode", ref_modes().no_ref);
    set("cmd_op", py::str(""));
    set("_cmd_attrs", py::dict());
    set("_reference_tracker", reference_tracker);
    set("_input_ops", py::list());
    set("_output_ops", py::list());
    set("_value", py::none());
    set("_hard_value", py::none());
    set("_shape", py::none());
    set("_input_num", py::int_(0));
    set("_is_content_prepared", py::bool_(false));
    set("_group_id", py::int_(-1));
    set("_size", py::int_(0));
    set("_extra_attr", py::dict());
    set("_extra_func", py::dict());
    set("_is_resident", py::bool_(false));
    set("_need_fw", py::bool_(false));
    set("_weights_processed", py::bool_(false));
    set("_weights_compress_info", py::none());
    set("cmd", py::list());
    set("cmd_type", py::list());
    set("cmd_addr", py::int_(-1));
    set("data_addr", py::int_(-1));
    set("tmp_addr", py::int_(-1));
    set("tmp_size", py::int_(0));
    set("ref_addr_offset", py::int_(0));
    set("ro_type", py::str(""));
    set("ro_addr", py::int_(-1));
    set("ro_size", py::int_(0));
    set("ro_value", py::none());
    set("ro_hard_value", py::none());
    set("mcu_struct_addr", py::int_(-1));
    set("mcu_type_id", py::int_(-1));
    // Members the compile drivers, quantisers and fusion patterns use on every operator.
    set("format", py::str("fp16"));      // data format of the output tensor
    set("bits", py::int_(16));           // data width when quantised: 8 or 16
    set("Q", py::none());                // fixed-point fraction length, once calibrated
    set("inner_ops", py::list());        // what a fusion pattern absorbed into this operator
    set("cache_size", py::int_(0));      // bytes of weight cache the commands need
    set("act_table_size", py::int_(0));  // bytes of the activation lookup table
    set("act_table", py::list());
    set("act_table_addr", py::int_(-1));
}

// ---- reference forwarding -------------------------------------------------------

py::object tracker_query(py::handle self, const char* query) {
    // The query is a method name on the tracker, called with this operator as its argument; the
    // result is the operator to read from or write to.
    return self.attr("_reference_tracker").attr(query)(self);
}

// value, hard_value and size keep their own copy in NoRef and OptiValueRef.
bool owns_value(py::handle self) {
    // Any mode other than these two sends reads and writes of the three properties to a target
    // operator.
    py::object mode = self.attr("ref_mode");
    const RefModes& modes = ref_modes();
    return same_mode(mode, modes.no_ref) || same_mode(mode, modes.opti_value_ref);
}

// Narrower than owns_value: an operator in OptiValueRef owns its value but still counts as
// aliasing here.
bool is_no_ref(py::handle self) { return same_mode(self.attr("ref_mode"), ref_modes().no_ref); }

// Element count of a value list (of a numpy array: all its elements).
int64_t count_of(py::handle values) {
    // A 2 x 3 numpy array counts as 6 here, where len would give 2. Any other sequence is measured
    // by its outer length, so a plain list has to be flat for the count to be its elements.
    if (py::hasattr(values, "size") && py::isinstance<py::array>(values)) return to_int(values.attr("size"), "size");
    return static_cast<int64_t>(py::len(values));
}

// None is tested first because it has no length.
bool empty_or_none(py::handle values) { return values.is_none() || count_of(values) == 0; }

// The target is read through its property, not its field, so the target's own ref_mode is honoured
// as well.
py::object get_value(py::handle self) {
    if (owns_value(self)) return self.attr("_value");
    return tracker_query(self, "get_target_value_op").attr("value");
}

// Value, fp16 form and byte size change together: ten elements give a size of 20. The size is
// taken from the converted values, and _shape is left alone.
void set_value(py::handle self, py::object v) {
    if (owns_value(self)) {
        py::setattr(self, "_value", v);
        py::setattr(self, "_hard_value", float32_to_float16(v));
        py::setattr(self, "_size", py::int_(count_of(self.attr("_hard_value")) * F16_BYTES));
        return;
    }
    // In an aliasing mode the three writes land on the tracker's value target, and this operator's
    // own _value, _hard_value and _size stay as they were.
    py::object target = tracker_query(self, "get_target_value_op");
    py::setattr(target, "value", v);
    py::setattr(target, "hard_value", float32_to_float16(v));
    py::setattr(target, "size", py::int_(count_of(target.attr("hard_value")) * F16_BYTES));
}

// Uses the same tracker query as get_value, so both forms of the value come from one operator.
py::object get_hard_value(py::handle self) {
    if (owns_value(self)) return self.attr("_hard_value");
    return tracker_query(self, "get_target_value_op").attr("hard_value");
}

// Replaces the fp16 form alone; _value is not recomputed from it.
void set_hard_value(py::handle self, py::object v) {
    if (owns_value(self)) {
        py::setattr(self, "_hard_value", v);
        // An empty or None value leaves the size as it was, so a size worked out earlier from the
        // shape survives clearing the value.
        if (!empty_or_none(v)) py::setattr(self, "_size", py::int_(count_of(self.attr("_hard_value")) * F16_BYTES));
        return;
    }
    py::object target = tracker_query(self, "get_target_value_op");
    py::setattr(target, "hard_value", v);
    if (!empty_or_none(v)) py::setattr(target, "size", py::int_(count_of(target.attr("hard_value")) * F16_BYTES));
}

// Size has a tracker query of its own, so its target may be a different operator from the one that
// supplies the value.
py::object get_size(py::handle self) {
    if (owns_value(self)) return self.attr("_size");
    return tracker_query(self, "get_target_size_op").attr("size");
}

void set_size(py::handle self, py::object v) {
    if (owns_value(self)) py::setattr(self, "_size", v);
    else py::setattr(tracker_query(self, "get_target_size_op"), "size", v);
}

// Only ShapeValueRef borrows the shape. In the other modes the operator answers with its own
// _shape, which is None until something sets it.
py::object get_shape(py::handle self) {
    if (same_mode(self.attr("ref_mode"), ref_modes().shape_value_ref))
        return tracker_query(self, "get_target_shape_op").attr("shape");
    return self.attr("_shape");
}

// io_type, is_content_prepared and is_resident come from the chain's root in every aliasing mode.
py::object root_or_own(py::handle self, const char* property, const char* field) {
    // The test is is_no_ref and not owns_value, so an OptiValueRef operator reads these from the
    // root although its value is its own. `field` names the local attribute, `property` the public
    // one on the root.
    if (is_no_ref(self)) return self.attr(field);
    return tracker_query(self, "get_target_op").attr(property);
}

// ---- text form -----------------------------------------------------------------

std::string text_of(py::handle obj) { return str_of(obj); }

// The value as shown: at most five elements, then '...'.
std::string shown_value(py::handle value) {
    if (value.is_none()) return "None";
    // A value without a length, such as a plain number, makes PyObject_Length return -1 with a
    // Python error set. That error must be cleared before the value is turned into text, or it
    // would stay pending and disturb later Python calls.
    const py::ssize_t n = PyObject_Length(value.ptr());
    if (n < 0) {
        PyErr_Clear();
        return text_of(value);
    }
    // Five elements or fewer print whole; a value of six prints its first five and then the dots.
    if (n <= 5) return text_of(value);
    py::list shown;
    for (py::ssize_t i = 0; i < 5; ++i) shown.append(value[py::int_(i)]);
    shown.append(py::str("..."));
    return text_of(shown);
}

// The mode may be an enum member, whose number is in its value attribute, or already a plain
// integer.
int64_t mode_number(py::handle mode) {
    if (py::hasattr(mode, "value")) return to_int(mode.attr("value"), "ref_mode");
    return to_int(mode, "ref_mode");
}

// Uid and name of each operator, in the order of the list.
std::vector<std::pair<int64_t, std::string>> neighbours(py::handle ops) {
    std::vector<std::pair<int64_t, std::string>> out;
    for (py::handle op : ops) out.emplace_back(to_int(op.attr("uid"), "uid"), text_of(op.attr("name")));
    return out;
}

// Shape and size are read through the properties, so an aliasing operator shows its target's. The
// value, io type and both flags come from the operator's own fields and may differ from what the
// properties answer.
std::string dump(py::handle self) {
    DumpFields f;
    f.uid = to_int(self.attr("_uid"), "_uid");
    f.name = text_of(self.attr("_name"));
    f.ref_mode = mode_number(self.attr("ref_mode"));
    f.type = text_of(self.attr("_type"));
    f.io_type = text_of(self.attr("_io_type"));
    f.prepared = text_of(self.attr("_is_content_prepared"));
    f.resident = text_of(self.attr("_is_resident"));
    f.value = shown_value(self.attr("_value"));
    f.shape = text_of(self.attr("shape"));
    f.device = text_of(self.attr("_device"));
    f.inputs = neighbours(self.attr("_input_ops"));
    f.outputs = neighbours(self.attr("_output_ops"));
    for (py::handle a : self.attr("_priv_attr")) f.priv_attr.push_back(to_int(a, "attr entry"));
    py::object extra = self.attr("_extra_info");
    // Checked by hand so that a wrong type is reported with the field's name and the type found.
    if (!PyUnicode_Check(extra.ptr())) fail_type("extra_info must be a string, not '" + type_name(extra) + "'");
    f.extra_info = extra.cast<std::string>();
    f.data_addr = to_int(self.attr("data_addr"), "data_addr");
    f.tmp_addr = to_int(self.attr("tmp_addr"), "tmp_addr");
    f.cmd_addr = to_int(self.attr("cmd_addr"), "cmd_addr");
    f.data_size = to_int(self.attr("size"), "size");
    f.tmp_size = to_int(self.attr("tmp_size"), "tmp_size");
    // The command list holds one entry per word, so 6 entries are reported as 24 bytes.
    f.cmd_size = static_cast<int64_t>(py::len(self.attr("cmd"))) * WORD_BYTES;
    // Both counts are hooks that raise in the base class, so str() works on an operator only when
    // its class overrides get_weights_num and get_flops.
    f.weights_num = to_int(self.attr("get_weights_num")(), "get_weights_num()");
    f.flops = to_int(self.attr("get_flops")(), "get_flops()");
    return render_dump(f);
}

// ---- hooks and helpers -----------------------------------------------------------

bool every_input_shaped(py::handle self) {
    // True for an operator without inputs. The shape property is read, so an input that borrows
    // its shape is judged by its target's.
    for (py::handle op : self.attr("_input_ops"))
        if (op.attr("shape").is_none()) return false;
    return true;
}

// An empty list counts as prepared.
bool every_prepared(py::handle ops) {
    for (py::handle op : ops)
        if (!py::bool_(op.attr("is_content_prepared"))) return false;
    return true;
}

}  // namespace

void bind_compress_info(py::module_& m) {
    // dynamic_attr gives instances a __dict__; the C++ struct is empty, so the four values have
    // nowhere else to live.
    py::class_<CompressRecord> cls(m, "CompressInfo", py::dynamic_attr());
    cls.def(py::init<>());
    // The constructor pybind11 generated is kept and called first by the replacement below. It
    // creates the C++ object behind the instance, and pybind11 refuses an instance whose __init__
    // has not done so.
    py::object raw_init = cls.attr("__init__");
    cls.attr("__init__") = py::cpp_function(
        [raw_init](py::object self, py::object mask_len, py::object compress_len, py::object scale_f16,
                   py::object bias_f16) {
            raw_init(self);
            py::setattr(self, "mask_len", mask_len);
            py::setattr(self, "compress_len", compress_len);
            py::setattr(self, "scale_f16", scale_f16);
            py::setattr(self, "bias_f16", bias_f16);
        },
        py::name("__init__"), py::is_method(cls), py::arg("mask_len"), py::arg("compress_len"), py::arg("scale_f16"),
        py::arg("bias_f16"));
}

void bind_operator_base(py::module_& m) {
    py::class_<OperatorBase> cls(m, "OpsBase", py::dynamic_attr());
    cls.attr("UID") = 0;  // the process-wide operator counter

    cls.def(py::init<>());
    // Same arrangement as for CompressInfo: the generated constructor is saved, then wrapped by
    // one that also fills in the Python attributes. A subclass with its own __init__ has to call
    // this one.
    py::object raw_init = cls.attr("__init__");
    py::object base_class = cls;
    cls.attr("__init__") = py::cpp_function(
        [raw_init, base_class](py::object self, py::object name, py::object attrs, py::object reference_tracker) {
            raw_init(self);
            // Numbers come from OpsBase itself, never from a subclass's own UID.
            py::object uid = base_class.attr("UID");
            py::setattr(self, "_uid", uid);
            // The counter moves on as soon as the number is taken, so uids follow construction
            // order, starting at 0.
            base_class.attr("UID") = uid + py::int_(1);
            set_default_fields(self, name, attrs, reference_tracker);
        },
        py::name("__init__"), py::is_method(cls), py::arg("name"), py::arg("attrs"), py::arg("reference_tracker"));
    cls.def("__str__", [](py::object self) { return dump(self); });

    // ---- properties, in class order
    auto field_reader = [](const char* field) {
        // The returned function keeps the bare pointer, so `field` must outlive the class; string
        // literals do. The field is looked up at each read, and a list or dict comes back as the
        // stored object itself, so the host can change it in place.
        return py::cpp_function([field](py::object self) { return self.attr(field); });
    };
    cls.def_property_readonly("name", field_reader("_name"));
    cls.def_property_readonly("attrs", field_reader("_attrs"));
    cls.def_property_readonly("uid", field_reader("_uid"));
    cls.def_property_readonly("device", field_reader("_device"));
    cls.def_property_readonly("input_num", field_reader("_input_num"));
    cls.def_property("hard_value", [](py::object self) { return get_hard_value(self); },
                     [](py::object self, py::object v) { set_hard_value(self, v); });
    cls.def_property("value", [](py::object self) { return get_value(self); },
                     [](py::object self, py::object v) { set_value(self, v); });
    cls.def_property("size", [](py::object self) { return get_size(self); },
                     [](py::object self, py::object v) { set_size(self, v); });
    cls.def_property_readonly("shape", [](py::object self) { return get_shape(self); });
    // The setter writes the operator's own field in every mode, while the getter answers from the
    // root for an aliasing operator.
    cls.def_property("io_type", [](py::object self) { return root_or_own(self, "io_type", "_io_type"); },
                     [](py::object self, py::object v) { py::setattr(self, "_io_type", v); });
    // Has no setter; _update_prepared_info below raises the field behind it.
    cls.def_property_readonly("is_content_prepared", [](py::object self) {
        return root_or_own(self, "is_content_prepared", "_is_content_prepared");
    });
    cls.def_property_readonly("is_resident",
                              [](py::object self) { return root_or_own(self, "is_resident", "_is_resident"); });
    cls.def_property("input_ops", field_reader("_input_ops"),
                     py::cpp_function([](py::object self, py::object ops) { py::setattr(self, "_input_ops", ops); }));
    cls.def_property("output_ops", field_reader("_output_ops"),
                     py::cpp_function([](py::object self, py::object ops) { py::setattr(self, "_output_ops", ops); }));
    cls.def_property("group_id", field_reader("_group_id"), py::cpp_function([](py::object self, py::object index) {
                         py::setattr(self, "_group_id", index);
                     }));
    cls.def_property_readonly("type", field_reader("_type"));
    cls.def_property_readonly("need_fw", field_reader("_need_fw"));

    // ---- methods, in class order; hooks are looked up on the instance, so overrides win
    cls.def("extra_attr", [](py::object self, py::object name) {
        // An absent name gives None, not an error.
        return self.attr("_extra_attr").attr("get")(name);
    }, py::arg("name"));
    // `arg` omitted (or None) gives a new empty list on every call, so nothing a
    // function appends carries over to the next call.
    cls.def("do_extra_func", [](py::object self, py::object func_name, py::object arg) {
        if (arg.is_none()) arg = py::list();
        if (!PyList_Check(arg.ptr())) fail("[BUG] do_extra_func type of second argument must be list");
        // The name must be present in _extra_func. The function's return value is dropped, so
        // results come back through the list passed in.
        py::object fn = self.attr("_extra_func").attr("get")(func_name);
        fn(arg);
    }, py::arg("func_name"), py::arg("arg") = py::none());
    cls.def("init", [](py::object self, py::object, py::object, py::object, py::object) {
        // Shape before content, since preparing content may rely on the shape. Both go through the
        // instance so that overrides run. The four arguments are ignored and the result of
        // gen_shape is not looked at.
        self.attr("gen_shape")();
        self.attr("prepare_content")();
    }, py::arg("input_ops"), py::arg("output_ops"), py::arg("relative_op"), py::arg("position"));
    cls.def("gen_shape", [](py::object) { return true; });
    cls.def("_input_op_shape_prepared", [](py::object self) { return every_input_shaped(self); });
    cls.def("prepare_content", [](py::object) {});
    // Sets both flags on the operator's own fields; an aliasing operator's properties go on
    // reading the root's.
    cls.def("_update_prepared_info", [](py::object self) {
        py::setattr(self, "_is_content_prepared", py::bool_(true));
        py::setattr(self, "_is_resident", py::bool_(true));
    });
    cls.def("write_op_cmd", [](py::object) {});
    cls.def("update_weights", [](py::object) {});
    cls.def("acquire_tmp_size", [](py::object) {});
    cls.def("acquire_mcu_struct_content", [](py::object) { return py::make_tuple(py::str(""), py::str("")); });
    // Judges the list it is given, not the operator's own inputs.
    cls.def("input_content_prepared", [](py::object, py::object input_ops) { return every_prepared(input_ops); },
            py::arg("input_ops"));
    cls.def("remove_unused_ops", [](py::object) { return py::list(); });
    // Raises until overridden: with no default of 0, a class that forgets its count is noticed.
    cls.def("get_weights_num", [](py::object) -> py::object { fail_not_implemented(""); });
    cls.def("get_flops", [](py::object) -> py::object { fail_not_implemented(""); });

    // ---- members the compile drivers call on every operator
    cls.def("acquire_cache_size", [](py::object self) { py::setattr(self, "cache_size", py::int_(0)); });
    // Only 8 and 16 are kept; a width of 4, or None, becomes 16.
    cls.def("update_bits", [](py::object self) {
        py::object bits = self.attr("bits");
        if (!bits.equal(py::int_(8)) && !bits.equal(py::int_(16))) py::setattr(self, "bits", py::int_(16));
    });
    // Goes through the instance, so it returns the subclass's flop count.
    cls.def("profiler", [](py::object self) { return self.attr("get_flops")(); });
}

}  // namespace npu::graphdef
