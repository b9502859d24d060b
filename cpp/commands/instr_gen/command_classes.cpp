/*
 * Builds the Python command classes on a module from one ordered catalogue. Before that, during
 * static initialisation, ClassMethods objects store each generator's binder under a class name.
 * create_classes then walks the catalogue and hands the helper classes to their own creators and
 * the others to create_command_class, which adds the word count, field table, constructor and
 * field setter and then runs the stored binders. The catalogue order matters, because a base
 * class, and the word count held by OPCmd, must exist before the classes that use them. The table
 * lookups at the end read the same catalogue.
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

// Tells create_classes which creation path a row takes; only Command rows go through
// create_command_class and need a registered binder.
enum class Role { Assist, EmptyBase, Tiler, Command };
enum class Init { None, Zeros, Empty, Nothing };  // no __init__, cmd = [0] * count, cmd = [], does nothing
enum class Domain { None, Held, Passed };         // _set_cmd_domain(name, value) / (name, value, cmd)

// One catalogue row. A null count_attr or table leaves out the matching class attribute, and
// without a table there is no field setter either, whatever `domain` says.
struct ClassSpec {
    const char* name;
    Role role;
    const char* base;        // "BaseCmd", "OPCmd" or nullptr
    const char* count_attr;  // word-count attribute, or nullptr
    int count;               // -1: copied from OPCmd.OP_INS_NUM when the class is created
    const FieldTable* table;
    Init init;
    Domain domain;
};

// A class with a fixed word count, whose instances start with that many zero words and whose
// setter writes into self.cmd.
ClassSpec mac(const char* name, const char* count_attr, int count, const FieldTable& table) {
    return {name, Role::Command, "BaseCmd", count_attr, count, &table, Init::Zeros, Domain::Held};
}

// A class that takes its word count from OPCmd, starts with an empty cmd list, and has a setter
// that writes into a list given by the caller.
ClassSpec op(const char* name, const char* count_attr, const FieldTable& table) {
    return {name, Role::Command, "BaseCmd", count_attr, -1, &table, Init::Empty, Domain::Passed};
}

// The classes in creation order.
const std::vector<ClassSpec>& catalogue() {
    // BaseCmd comes before its subclasses. OPCmd comes before the rows with count -1, which read
    // its OP_INS_NUM, and before ReduceCmd, which derives from it. Moving a row ahead of what it
    // needs makes the attribute lookup on the module fail.
    static const std::vector<ClassSpec> class_defs = {
        {"CmdAssist", Role::Assist, nullptr, nullptr, 0, nullptr, Init::None, Domain::None},
        {"BaseCmd", Role::EmptyBase, nullptr, nullptr, 0, nullptr, Init::None, Domain::None},
        mac("MatMulCmd", "MATMUL_INS_NUM", 9, tables::MATMUL),
        mac("Conv2DCmd", "CONV2D_INS_NUM", 12, tables::CONV2D),
        mac("DepthwiseConv2dCmd", "DS_CONV2D_INS_NUM", 14, tables::DS_CONV2D),
        mac("DeConvCmd", "DECONV_INS_NUM", 12, tables::DECONV),
        mac("TransposeCmd", "TRANSPOSE_INS_NUM", 7, tables::TRANSPOSE),
        {"OPCmd", Role::Tiler, nullptr, nullptr, 0, nullptr, Init::None, Domain::None},
        op("ElementWiseCmd", "ELEMENT_WISE_INS_NUM", tables::ELEMENT_WISE),
        op("TensorScalarCmd", "TENSOR_SCALAR_INS_NUM", tables::TENSOR_SCALAR),
        op("TensorVectorCmd", "TENSOR_VECTOR_INS_NUM", tables::TENSOR_VECTOR),
        op("TensorRScalarCmd", "TENSOR_TENSOR_INS_NUM", tables::TENSOR_TENSOR),
        op("ActiveCmd", "ACTIVE_INS_NUM", tables::ACTIVE),
        op("CopyCmd", "COPY_INS_NUM", tables::COPY),
        op("FillCmd", "FILL_INS_NUM", tables::FILL),
        {"ReduceCmd", Role::Command, "OPCmd", "REDUCE_INS_NUM", -1, &tables::REDUCE, Init::Empty, Domain::Passed},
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
        {"SquaredDifferenceCmd", Role::Command, "BaseCmd", nullptr, 0, nullptr, Init::None, Domain::None},
        {"MCUCmd", Role::Command, "BaseCmd", "MCU_INS_NUM", 4, &tables::MCU, Init::Nothing, Domain::Passed},
        {"TimeCmd", Role::Command, "BaseCmd", "TIME_INS_NUM", 3, &tables::TIME, Init::Nothing, Domain::Passed},
    };
    return class_defs;
}

// The map is a local static so that it exists on first use. ClassMethods objects in other sources
// run during static initialisation, in no fixed order between files, and may come first.
std::map<std::string, std::vector<ClassBinder>>& binders() {
    static std::map<std::string, std::vector<ClassBinder>> registry;
    return registry;
}

// The documentation text of a command class: its words in prose, from its table.
std::string words_doc(const FieldTable& table, int count) {
    // Word 0 gets the fixed text "public", so fields that the table places there are not listed.
    std::string doc = "word0:  public\n";
    for (int word = 1; word < count; ++word) {
        std::string line;
        for (const Field& f : table) {
            if (f.word != word) continue;
            if (!line.empty()) line += ", ";
            // Fields appear in table order with the high bit first: a field `f` in word 2 with
            // begin 0 and end 15 gives "word2:  f(15:0)". A word without fields is shown as
            // reserved.
            line += std::string(f.name) + "(" + std::to_string(f.end) + ":" + std::to_string(f.begin) + ")";
        }
        doc += "word" + std::to_string(word) + ":  " + (line.empty() ? "reserved" : line) + "\n";
    }
    return doc;
}

// Creates one class in a fixed order: attributes and doc text, the class object, constructor,
// field setter, and last the generator's methods, so a binder receives a class that already has
// the rest.
py::object create_command_class(py::module_& m, const ClassSpec& def) {
    py::dict ns;
    int count = def.count;
    if (def.count_attr) {
        // A count of -1 is replaced by the value on the live OPCmd class, so the op classes follow
        // that one attribute. The result is also the number of words in the doc text.
        if (count < 0) count = to_int(m.attr("OPCmd").attr("OP_INS_NUM"), "OPCmd.OP_INS_NUM");
        ns[def.count_attr] = count;
    }
    if (def.table) ns[py::str(std::string(def.table->attr))] = table_dict(*def.table);
    py::object doc = def.table ? py::object(py::str(words_doc(*def.table, count))) : py::object(py::none());
    py::object cls = make_class(m, def.name, m.attr(def.base), ns, doc);

    switch (def.init) {
        case Init::Zeros:
            // The count is captured by value because the lambda outlives this call. Each instance
            // gets its own list: a TransposeCmd starts with seven zeros that no other instance
            // shares.
            def_method(cls, "__init__", [count](py::object self) {
                py::list words(count);
                for (int i = 0; i < count; ++i) words[i] = py::int_(0);
                self.attr("cmd") = words;
            });
            break;
        case Init::Empty:
            def_method(cls, "__init__", [](py::object self) { self.attr("cmd") = py::list(); });
            break;
        case Init::Nothing:
            def_method(cls, "__init__", [](py::object) {});
            break;
        case Init::None:
            break;
    }
    if (def.table) {
        const py::str table_attr(std::string(def.table->attr));
        if (def.domain == Domain::Held) {
            // The table is looked up by name on self at each call, so a table set on a subclass or
            // an instance takes the place of the one created here.
            def_method(cls, "_set_cmd_domain", [table_attr](py::object self, py::object domain_name, py::object value) {
                set_cmd_domain(self.attr(table_attr), domain_name, value, self.attr("cmd"));
            }, py::arg("domain_name"), py::arg("value"));
        } else if (def.domain == Domain::Passed) {
            def_method(cls, "_set_cmd_domain",
                       [table_attr](py::object self, py::object domain_name, py::object value, py::object cmd) {
                           set_cmd_domain(self.attr(table_attr), domain_name, value, cmd);
                       },
                       py::arg("domain_name"), py::arg("value"), py::arg("cmd"));
        }
    }
    // Every command class gets its methods from the generator source that registered for it.
    auto found = binders().find(def.name);
    // A row without a binder stops class creation at once, so a generator source left out of the
    // build shows up at import and not at the first request.
    if (found == binders().end()) fail(std::string("[BUG] no command generator registered for ") + def.name);
    for (ClassBinder bind : found->second) bind(cls);
    return cls;
}

}  // namespace

// Appends, so several generator sources can add methods to one class; their binders run in the
// order of registration. The name must match the catalogue exactly, as an entry under another name
// is not looked up.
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

const std::vector<const FieldTable*>& all_tables() {
    // Built once, on the first call, by skipping rows without a table. The pointers refer to the
    // table objects named in the catalogue, not to copies.
    static const std::vector<const FieldTable*> tables = [] {
        std::vector<const FieldTable*> out;
        for (const ClassSpec& def : catalogue())
            if (def.table) out.push_back(def.table);
        return out;
    }();
    return tables;
}

const FieldTable* table_by_attr(std::string_view attr) {
    for (const FieldTable* t : all_tables())
        if (t->attr == attr) return t;
    return nullptr;
}

}  // namespace npu::instr
