/*
 * Builds the command classes of the host module from one static catalogue. create_classes walks it
 * in order, and create_command_class gives each command its word count, field table,
 * documentation, constructor, field setter and placeholder methods. Generators elsewhere register
 * binders through ClassMethods; these run last on the finished class and can replace the
 * placeholders. The catalogue order matters, because base classes and the word count of OPCmd are
 * read from the module while later classes are being created.
 */
#include "command_classes.hpp"

#include <map>
#include <string>

#include "cmd_assist.hpp"

#include "op_tiler.hpp"
#include "tables_conversion.hpp"
#include "tables_data_move.hpp"
#include "tables_mac.hpp"
#include "tables_mcu_time.hpp"
#include "tables_op.hpp"

namespace npu::instr {
namespace {

// Selects the creation routine in create_classes; only Command entries use the remaining fields of
// ClassSpec.
enum class Role { Assist, EmptyBase, Tiler, Command };
enum class Init { None, Zeros, Empty, Nothing };  // no __init__, cmd = [0] * count, cmd = [], does nothing
enum class Domain { None, Held, Passed };         // _set_cmd_domain(name, value) / (name, value, cmd)

struct MethodSpec {
    const char* name;
    std::vector<const char*> params;  // after self
};

// One catalogue row. A Command entry needs a non-null base, since it is looked up by name in the
// module. A count of -1 is resolved only when count_attr is set, so a row with a table and -1
// needs that attribute too, or its documentation would stop after word 0.
struct ClassSpec {
    const char* name;
    Role role;
    const char* base;        // "BaseCmd", "OPCmd" or nullptr
    const char* count_attr;  // word-count attribute, or nullptr
    int count;               // -1: copied from OPCmd.OP_INS_NUM when the class is created
    const FieldTable* table;
    Init init;
    Domain domain;
    std::vector<MethodSpec> methods;  // bodies supplied by the command generators
};

// catalogue() copies these lists on its first call, so that call must come after this file's
// globals are constructed.
const std::vector<MethodSpec> GEN = {{"gen_cmd", {"attrs"}}};
const std::vector<MethodSpec> WEIGHTS_GEN = {{"update_weights", {"attrs"}}, {"gen_cmd", {"attrs"}}};

// Commands with a fixed number of words: each instance holds a zeroed list of that length, and
// _set_cmd_domain writes into it.
ClassSpec mac(const char* name, const char* count_attr, int count, const FieldTable& table,
              std::vector<MethodSpec> methods) {
    return {name, Role::Command, "BaseCmd", count_attr, count, &table, Init::Zeros, Domain::Held, std::move(methods)};
}

// Commands sized by OPCmd: an instance starts with an empty list, and the words being filled are
// passed to _set_cmd_domain by the caller.
ClassSpec op(const char* name, const char* count_attr, const FieldTable& table) {
    return {name, Role::Command, "BaseCmd", count_attr, -1, &table, Init::Empty, Domain::Passed, GEN};
}

// The classes in creation order.
const std::vector<ClassSpec>& catalogue() {
    // BaseCmd must stay ahead of every class derived from it, and OPCmd ahead of ReduceCmd and of
    // each row whose count is -1. A row moved above its base would fail when the base is looked up
    // in the module.
    static const std::vector<ClassSpec> class_defs = {
        {"CmdAssist", Role::Assist, nullptr, nullptr, 0, nullptr, Init::None, Domain::None, {}},
        {"BaseCmd", Role::EmptyBase, nullptr, nullptr, 0, nullptr, Init::None, Domain::None, {}},
        mac("MatMulCmd", "MATMUL_INS_NUM", 9, tables::MATMUL,
            {{"update_weights", {"attrs"}}, {"get_tmp_size", {"attrs"}}, {"_gen_matmul_cmd", {"attrs"}},
             {"gen_cmd", {"attrs"}}}),
        mac("Conv2DCmd", "CONV2D_INS_NUM", 12, tables::CONV2D, WEIGHTS_GEN),
        mac("DepthwiseConv2dCmd", "DS_CONV2D_INS_NUM", 14, tables::DS_CONV2D, WEIGHTS_GEN),
        mac("DeConvCmd", "DECONV_INS_NUM", 12, tables::DECONV, WEIGHTS_GEN),
        mac("TransposeCmd", "TRANSPOSE_INS_NUM", 7, tables::TRANSPOSE, GEN),
        {"OPCmd", Role::Tiler, nullptr, nullptr, 0, nullptr, Init::None, Domain::None, {}},
        op("ElementWiseCmd", "ELEMENT_WISE_INS_NUM", tables::ELEMENT_WISE),
        op("TensorScalarCmd", "TENSOR_SCALAR_INS_NUM", tables::TENSOR_SCALAR),
        op("TensorVectorCmd", "TENSOR_VECTOR_INS_NUM", tables::TENSOR_VECTOR),
        op("TensorRScalarCmd", "TENSOR_TENSOR_INS_NUM", tables::TENSOR_TENSOR),
        op("ActiveCmd", "ACTIVE_INS_NUM", tables::ACTIVE),
        op("CopyCmd", "COPY_INS_NUM", tables::COPY),
        op("FillCmd", "FILL_INS_NUM", tables::FILL),
        {"ReduceCmd", Role::Command, "OPCmd", "REDUCE_INS_NUM", -1, &tables::REDUCE, Init::Empty, Domain::Passed,
         {{"_get_reduce_all_tmp_size", {"c"}},
          {"_get_reduce_channel_tmp_size", {"w", "c"}},
          {"_get_reduce_width_tmp_size", {"h", "w", "c"}},
          {"_get_reduce_dim_type", {"shape", "axis"}},
          {"_get_reduce_mode", {"type_"}},
          {"get_tmp_size", {"attrs"}},
          {"_gen_reduce_all_cmd", {"attrs", "channel"}},
          {"_gen_reduce_channel_cmd", {"attrs", "width", "channel"}},
          {"_gen_reduce_width_cmd", {"attrs", "height", "width", "channel"}},
          {"gen_cmd", {"attrs"}}}},
        op("PoolCmd", "POOL_INS_NUM", tables::POOL),
        op("Fp16ToFp32Cmd", "FP16TOFP32_INS_NUM", tables::FP16TOFP32),
        op("Fp32ToInt16Cmd", "FP32TOINT16_INS_NUM", tables::FP32TOINT16),
        op("Fp16ToInt16Cmd", "FP16TOINT16_INS_NUM", tables::FP16TOINT16),
        op("Int16ToFp16Cmd", "Int16TOFp16_INS_NUM", tables::INT16TOFP16),
        op("Int8ToFp16Cmd", "Int8TOFp16_INS_NUM", tables::INT8TOFP16),
        op("Fp32ToInt8Cmd", "FP32TOINT8_INS_NUM", tables::FP32TOINT8),
        op("Fp16ToInt8Cmd", "FP16TOINT8_INS_NUM", tables::FP16TOINT8),
        op("Int16ToFp32Cmd", "INT16TOFP32_INS_NUM", tables::INT16TOFP32),
        op("Int8ToFp32Cmd", "INT8TOFP32_INS_NUM", tables::INT8TOFP32),
        op("BNCmd", "BN_INS_NUM", tables::BN),
        {"SquaredDifferenceCmd", Role::Command, "BaseCmd", nullptr, 0, nullptr, Init::None, Domain::None, GEN},
        {"MCUCmd", Role::Command, "BaseCmd", "MCU_INS_NUM", 4, &tables::MCU, Init::Nothing, Domain::Passed, GEN},
        {"TimeCmd", Role::Command, "BaseCmd", "TIME_INS_NUM", 3, &tables::TIME, Init::Nothing, Domain::Passed, GEN},
    };
    return class_defs;
}

// The map is a function-local static so that it exists as soon as the first ClassMethods object
// registers, even when that object is a global in another source file constructed before this
// file's globals. Binders of one class keep their registration order.
std::map<std::string, std::vector<ClassBinder>>& binders() {
    static std::map<std::string, std::vector<ClassBinder>> registry;
    return registry;
}

// The documentation text of a command class: its words in prose, from its table.
std::string words_doc(const FieldTable& table, int count) {
    // Word 0 always gets this fixed line, so table fields placed in word 0 are not listed.
    std::string doc = "word0:  public\n";
    for (int word = 1; word < count; ++word) {
        std::string line;
        for (const Field& f : table) {
            // Scanning the whole table for each word means the table need not be sorted by word;
            // within a word, fields appear in table order. A field `x` with end 15 and begin 0 in
            // word 1 gives "word1:  x(15:0)", and a word without fields is shown as reserved.
            if (f.word != word) continue;
            if (!line.empty()) line += ", ";
            line += std::string(f.name) + "(" + std::to_string(f.end) + ":" + std::to_string(f.begin) + ")";
        }
        doc += "word" + std::to_string(word) + ":  " + (line.empty() ? "reserved" : line) + "\n";
    }
    return doc;
}

// A method whose body a command generator supplies: until then it says so.
py::cpp_function placeholder(py::handle cls, const std::string& cls_name, const MethodSpec& def) {
    const std::string message = cls_name + "." + def.name + " is not implemented";
    // The message is captured by value because the function outlives this call.
    auto missing = [message](auto&&...) -> py::object { fail_not_implemented(message); };
    const auto& p = def.params;
    // pybind11 derives the signature from the lambda's type, so each parameter count needs a
    // lambda of its own. The default branch reads p[0] to p[3], so a MethodSpec must name between
    // one and four parameters.
    switch (p.size()) {
        case 1:
            return py::cpp_function([missing](py::object, py::object a) { return missing(a); }, py::name(def.name),
                                    py::is_method(cls), py::arg(p[0]));
        case 2:
            return py::cpp_function([missing](py::object, py::object a, py::object b) { return missing(a, b); },
                                    py::name(def.name), py::is_method(cls), py::arg(p[0]), py::arg(p[1]));
        case 3:
            return py::cpp_function(
                [missing](py::object, py::object a, py::object b, py::object c) { return missing(a, b, c); },
                py::name(def.name), py::is_method(cls), py::arg(p[0]), py::arg(p[1]), py::arg(p[2]));
        default:
            return py::cpp_function(
                [missing](py::object, py::object a, py::object b, py::object c, py::object d) {
                    return missing(a, b, c, d);
                },
                py::name(def.name), py::is_method(cls), py::arg(p[0]), py::arg(p[1]), py::arg(p[2]), py::arg(p[3]));
    }
}

// Fills the class dict first, creates the class from it, then attaches the methods, which need the
// finished class for py::is_method.
py::object create_command_class(py::module_& m, const ClassSpec& def) {
    py::dict ns;
    int count = def.count;
    if (def.count_attr) {
        // Read from the class already in the module, so the value is the one OPCmd has at this
        // moment; a later change to OP_INS_NUM does not reach this class.
        if (count < 0) count = to_int(m.attr("OPCmd").attr("OP_INS_NUM"), "OPCmd.OP_INS_NUM");
        ns[def.count_attr] = count;
    }
    if (def.table) ns[py::str(std::string(def.table->attr))] = table_dict(*def.table);
    // Must follow the resolution of `count`, which sets how many words the text describes.
    py::object doc = def.table ? py::object(py::str(words_doc(*def.table, count))) : py::object(py::none());
    py::object cls = make_class(m, def.name, m.attr(def.base), ns, doc);

    switch (def.init) {
        case Init::Zeros:
            def_method(cls, "__init__", [count](py::object self) {
                // A new list per instance; a list shared through the class would let one command
                // overwrite the words of another.
                py::list words(count);
                for (int i = 0; i < count; ++i) words[i] = py::int_(0);
                self.attr("cmd") = words;
            });
            break;
        case Init::Empty:
            def_method(cls, "__init__", [](py::object self) { self.attr("cmd") = py::list(); });
            break;
        case Init::Nothing:
            // Takes only self and sets no `cmd`, so the words of these classes exist only where
            // the caller keeps them. Init::None differs in that it defines no constructor and
            // inherits the one of the base.
            def_method(cls, "__init__", [](py::object) {});
            break;
        case Init::None:
            break;
    }
    if (def.table) {
        // The table is looked up by name through self at each call, so the setter uses the dict
        // published on the class, including an override in a subclass or instance.
        const py::str table_attr(std::string(def.table->attr));
        if (def.domain == Domain::Held) {
            def_method(cls, "_set_cmd_domain", [table_attr](py::object self, py::object domain_name, py::object value) {
                // `cmd` is also fetched at call time, so replacing self.cmd redirects later
                // writes.
                set_cmd_domain(self.attr(table_attr), domain_name, value, self.attr("cmd"));
            }, py::arg("domain_name"), py::arg("value"));
        } else if (def.domain == Domain::Passed) {
            def_method(cls, "_set_cmd_domain",
                       [table_attr](py::object self, py::object domain_name, py::object value, py::object cmd) {
                           // The words come from the argument and self.cmd is not consulted, so
                           // one instance can fill several word lists.
                           set_cmd_domain(self.attr(table_attr), domain_name, value, cmd);
                       },
                       py::arg("domain_name"), py::arg("value"), py::arg("cmd"));
        }
    }
    for (const MethodSpec& method : def.methods) py::setattr(cls, method.name, placeholder(cls, def.name, method));
    // Binders run after the placeholders are set, so a method they define under the same name
    // replaces the placeholder; in the reverse order the placeholder would win. find is used
    // because operator[] would add an empty entry for each class without binders.
    auto found = binders().find(def.name);
    if (found != binders().end())
        for (ClassBinder bind : found->second) bind(cls);
    return cls;
}

}  // namespace

// Only stores the binder, so it must be constructed before create_classes runs. The entry is
// consulted for Command rows alone; a binder registered under another class name is never called.
ClassMethods::ClassMethods(const char* class_name, ClassBinder binder) { binders()[class_name].push_back(binder); }

void create_classes(py::module_& m) {
    for (const ClassSpec& def : catalogue()) {
        switch (def.role) {
            case Role::Assist: create_cmd_assist(m); break;
            case Role::EmptyBase: make_class(m, def.name, py::handle(), py::dict(), py::none()); break;
            case Role::Tiler: tiling::create_op_cmd(m); break;
            case Role::Command: create_command_class(m, def); break;
        }
    }
}

// Collected once, in catalogue order, skipping rows without a table. The pointers refer to the
// tables themselves, not to copies.
const std::vector<const FieldTable*>& all_tables() {
    static const std::vector<const FieldTable*> tables = [] {
        std::vector<const FieldTable*> out;
        for (const ClassSpec& def : catalogue())
            if (def.table) out.push_back(def.table);
        return out;
    }();
    return tables;
}

// Linear search that returns the first match, or null when no table has that attribute name, so
// callers must check the result.
const FieldTable* table_by_attr(std::string_view attr) {
    for (const FieldTable* t : all_tables())
        if (t->attr == attr) return t;
    return nullptr;
}

}  // namespace npu::instr
