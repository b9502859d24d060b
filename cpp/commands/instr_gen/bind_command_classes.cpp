/*
 * Builds the generator's Python classes by walking the registered command descriptors in order and
 * placing three helper classes in the gaps between them. Each command class takes its attributes,
 * constructor, field setter and bound methods from its descriptor. Base classes, and the count
 * behind a negative word count, are looked up by name on the module, so whatever a class depends
 * on must have been created before it. The table look-ups at the end draw on the same descriptors.
 */
#include "bind_command_classes.hpp"

#include <string>

#include "bind_cmd_assist.hpp"

#include "bind_op_cmd.hpp"
#include "bind_op_request.hpp"

namespace npu::instr {
namespace {

// Places of the helper classes among the command kinds' classes.
constexpr int CMD_ASSIST_ORDER = 0;
constexpr int BASE_CMD_ORDER = 1;
// A descriptor with a negative word count and a count attribute reads OPCmd from the module, so
// its order must be above this one.
constexpr int OP_CMD_ORDER = 7;

// The documentation text of a command class: its words in prose, from its table.
std::string words_doc(const FieldTable& table, int count) {
    // Word 0 gets a fixed text, so fields that a table places there are not listed. A field x in
    // word 1 with end 15 and begin 0 gives "word1:  x(15:0)", and a word without fields reads
    // "reserved".
    std::string doc = "word0:  public\n";
    for (int word = 1; word < count; ++word) {
        std::string line;
        for (const Field& f : table) {
            if (f.word != word) continue;
            if (!line.empty()) line += ", ";
            line += std::string(f.name) + "(" + std::to_string(f.end) + ":" + std::to_string(f.begin) + ")";
        }
        doc += "word" + std::to_string(word) + ":  " + (line.empty() ? "reserved" : line) + "\n";
    }
    return doc;
}

py::object create_command_class(py::module_& m, const CommandDescriptor& def) {
    py::dict ns;
    int count = def.ins_num;
    if (!def.count_attr.empty()) {
        // The resolved count replaces the negative one for the attribute, the documentation text
        // and the zero-filled constructor alike.
        if (count < 0) count = to_int(m.attr("OPCmd").attr("OP_INS_NUM"), "OPCmd.OP_INS_NUM");
        ns[py::str(std::string(def.count_attr))] = count;
    }
    if (def.table) ns[py::str(std::string(def.table->attr))] = table_dict(*def.table);
    py::object doc = def.table ? py::object(py::str(words_doc(*def.table, count))) : py::object(py::none());
    const std::string name(def.class_name);
    py::object cls = make_class(m, name.c_str(), m.attr(std::string(def.base).c_str()), ns, doc);

    switch (def.init) {
        case Init::Zeros:
            // The count is captured by value because the descriptor is not consulted again when
            // instances are made. Each instance gets a fresh list.
            def_method(cls, "__init__", [count](py::object self) {
                py::list words(count);
                for (int i = 0; i < count; ++i) words[i] = py::int_(0);
                op::keep_words(self, words);
            });
            break;
        case Init::Empty:
            def_method(cls, "__init__", [](py::object self) { op::keep_words(self, py::list()); });
            break;
        case Init::Nothing:
            def_method(cls, "__init__", [](py::object) {});
            break;
        // No constructor is defined here, so the class inherits its base's, whereas Nothing
        // defines one that stores no words.
        case Init::None:
            break;
    }
    if (def.table) {
        const py::str table_attr(std::string(def.table->attr));
        if (def.domain == Domain::Held) {
            def_method(cls, "_set_cmd_domain", [table_attr](py::object self, py::object domain_name, py::object value) {
                // The table is read through self at each call, so a table replaced on the class or
                // the instance takes effect. Held writes to the instance's own words, while Passed
                // writes to the list the caller hands in.
                set_cmd_domain(self.attr(table_attr), domain_name, value, op::words_of(self));
            }, py::arg("domain_name"), py::arg("value"));
        } else if (def.domain == Domain::Passed) {
            def_method(cls, "_set_cmd_domain",
                       [table_attr](py::object self, py::object domain_name, py::object value, py::object cmd) {
                           set_cmd_domain(self.attr(table_attr), domain_name, value, cmd);
                       },
                       py::arg("domain_name"), py::arg("value"), py::arg("cmd"));
        }
    }
    // Every command class gets its methods from the generator source that registered it.
    if (!def.bind) fail("[BUG] no command generator registered for " + name);
    def.bind(cls);
    return cls;
}

void create_helper(py::module_& m, int order) {
    // Places that belong to no helper do nothing, so gaps in the numbering are harmless.
    switch (order) {
        case CMD_ASSIST_ORDER: create_cmd_assist(m); break;
        case BASE_CMD_ORDER: make_class(m, "BaseCmd", py::handle(), py::dict(), py::none()); break;
        case OP_CMD_ORDER: tiling::create_op_cmd(m); break;
        default: break;
    }
}

}  // namespace

void create_classes(py::module_& m) {
    int next = 0;  // the next place to fill
    auto helpers_until = [&](int order) {
        for (; next < order; ++next) create_helper(m, next);
    };
    // The kinds must come in ascending order. With Conv2D at 3, places 0 to 2 are filled first,
    // which creates CmdAssist and BaseCmd, and next becomes 4. A kind at 0, 1 or 7 would make the
    // walk step over that helper.
    for (const CommandDescriptor* def : all_kinds()) {
        helpers_until(def->order);
        create_command_class(m, *def);
        next = def->order + 1;
    }
    // Creates OPCmd when no kind lies beyond its place; otherwise next is already past it and the
    // loop does nothing.
    helpers_until(OP_CMD_ORDER + 1);
}

const std::vector<const FieldTable*>& all_tables() {
    // Filled once, on the first call, so kinds registered after that would not appear. The
    // pointers are borrowed from the descriptors.
    static const std::vector<const FieldTable*> tables = [] {
        std::vector<const FieldTable*> out;
        for (const CommandDescriptor* def : all_kinds())
            if (def->table) out.push_back(def->table);
        return out;
    }();
    return tables;
}

const FieldTable* table_by_attr(std::string_view attr) {
    // The first exact match wins.
    for (const FieldTable* t : all_tables())
        if (t->attr == attr) return t;
    return nullptr;
}

}  // namespace npu::instr
