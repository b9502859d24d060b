#include "graph_validation.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/errors.hpp"
#include "ir/tensor_decode.hpp"

namespace npu::graphdef_driver::validation {
namespace {

struct DtypeInfo {
    int code;
    int bytes;            // bytes of one element in TensorFlow's memory
    int values;           // values per element in its repeated field
    const char* field;    // the repeated field that holds its values
};

// TensorFlow's element types (types.proto), named by ir::tensor::tf_type_name. Strings,
// resources and variants are counted at the size of a handle; reference types do not occur
// in frozen graphs.
const DtypeInfo DTYPES[] = {
    {1, 4, 1, "float_val"},   {2, 8, 1, "double_val"},   {3, 4, 1, "int_val"},
    {4, 1, 1, "int_val"},     {5, 2, 1, "int_val"},      {6, 1, 1, "int_val"},
    {7, 8, 1, "string_val"},  {8, 8, 2, "scomplex_val"}, {9, 8, 1, "int64_val"},
    {10, 1, 1, "bool_val"},   {11, 1, 1, "int_val"},     {12, 1, 1, "int_val"},
    {13, 4, 1, "int_val"},    {14, 2, 1, "half_val"},    {15, 2, 1, "int_val"},
    {16, 2, 1, "int_val"},    {17, 2, 1, "int_val"},     {18, 16, 2, "dcomplex_val"},
    {19, 2, 1, "half_val"},   {20, 8, 1, "resource_handle_val"}, {21, 8, 1, "variant_val"},
    {22, 4, 1, "uint32_val"}, {23, 8, 1, "uint64_val"},
};

const DtypeInfo* dtype_info(int code) {
    for (const DtypeInfo& d : DTYPES)
        if (d.code == code) return &d;
    return nullptr;
}

std::string quoted(const std::string& s) { return "'" + escaped(s, '\'') + "'"; }

// Operation type names: [A-Za-z_][A-Za-z0-9_>]*
bool valid_op_name(const std::string& s) {
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                        (i > 0 && ((c >= '0' && c <= '9') || c == '>'));
        if (!ok) return false;
    }
    return true;
}

// Nodes by name, viewing the names of the nodes it was made of.
using NameIndex = std::unordered_map<std::string_view, size_t>;

NameIndex index_of(const std::vector<GraphNode>& nodes) {
    NameIndex index;
    index.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].name, i);
    return index;
}

// ---- sizes -------------------------------------------------------------------------------

// Decimal text of a non-negative 128-bit count.
std::string decimal(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

std::string dims_text(const std::vector<int64_t>& dims) {
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

// Known elements of a shape (unknown dimensions left out), saturating far above any limit.
unsigned __int128 element_count(const std::vector<int64_t>& dims) {
    const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 100;
    unsigned __int128 count = 1;
    for (int64_t d : dims) {
        if (d < 0) continue;
        count *= static_cast<unsigned __int128>(d);
        if (count > cap) return cap;  // each factor is below 2^63: no wrap before the cap
    }
    return count;
}

void check_dims(const GraphNode& n, const ShapeDecl& s, bool unknown_allowed) {
    for (int64_t d : s.dims)
        if (d < -1 || (d == -1 && !unknown_allowed))
            fail("[ERROR] " + node_text(n) + " declares the dimension " + std::to_string(d) + " in attribute " +
                 quoted(s.attr));
    // TensorFlow multiplies a shape's dimensions in order, up to its first unknown one, and
    // refuses a shape whose product passes 2^63 - 1 on the way, though a 0 after would
    // make it 0
    int64_t product = 1;
    for (int64_t d : s.dims) {
        if (d < 0) break;
        if (product != 0 && d > INT64_MAX / product)
            fail("[ERROR] " + node_text(n) + " declares a tensor of shape " + dims_text(s.dims) + " in attribute " +
                 quoted(s.attr) + " whose dimensions, multiplied in order, pass 2**63 - 1 elements, which "
                 "TensorFlow refuses");
        product *= d;
    }
}

void check_bytes(const GraphNode& n, const ShapeDecl& s, unsigned __int128 count, int element_bytes) {
    const unsigned __int128 bytes = count * static_cast<unsigned __int128>(element_bytes);
    if (bytes > static_cast<unsigned __int128>(MAX_TENSOR_BYTES))
        fail("[ERROR] " + node_text(n) + " declares a tensor of shape " + dims_text(s.dims) + " in attribute " +
             quoted(s.attr) + ": " + decimal(bytes) + " bytes, more than the " + std::to_string(MAX_TENSOR_BYTES) +
             " bytes of an NPU address space");
}

// The element type a node's shapes are in: its "dtype" or "T" attribute, else float.
int node_dtype(const GraphNode& n) {
    for (const char* key : {"dtype", "T"})
        for (const AttrDecl& a : n.attrs)
            if (a.name == key && a.kind == "type" && !a.types.empty()) return a.types[0];
    return 1;
}

// A type TensorFlow defines but the compile reads no graph of (its 8- and 4-bit types) in
// TensorFlow's spelling; a number it does not define as the other lines write it.
std::string type_text(int code) {
    return ir::tensor::tf_type_defined(code) ? ir::tensor::tf_type_name(code) : dtype_name(code);
}
std::string undefined_or_unread(int code) {
    return ir::tensor::tf_type_defined(code) ? ", a type whose values the NPU does not compute"
                                             : ", not a type of TensorFlow graphs";
}

int sized(int tf_bytes) { return std::max<int>(tf_bytes, static_cast<int>(NPU_ELEMENT_BYTES)); }

void check_tensor(const GraphNode& n, const TensorDecl& t) {
    const DtypeInfo* info = dtype_info(t.dtype);
    if (!info)
        fail("[ERROR] " + node_text(n) + " holds a value of " + type_text(t.dtype) + " in attribute " +
             quoted(t.attr) + undefined_or_unread(t.dtype));
    if (t.shape.unknown_rank) fail("[ERROR] " + node_text(n) + " holds a value of unknown rank in attribute " + quoted(t.attr));
    check_dims(n, t.shape, false);
    const unsigned __int128 count = element_count(t.shape.dims);
    check_bytes(n, t.shape, count, sized(info->bytes));
    const unsigned __int128 needed = count * static_cast<unsigned __int128>(info->bytes);
    if (t.content_bytes != 0 && info->code != 7 && static_cast<unsigned __int128>(t.content_bytes) != needed)
        fail("[ERROR] " + node_text(n) + " holds " + std::to_string(t.content_bytes) + " bytes of content in attribute " +
             quoted(t.attr) + " where its shape " + dims_text(t.shape.dims) + " of " + ir::tensor::tf_type_name(info->code) + " needs " +
             decimal(needed));
    if (static_cast<unsigned __int128>(t.typed_values) > count * static_cast<unsigned __int128>(info->values))
        fail("[ERROR] " + node_text(n) + " holds " + std::to_string(t.typed_values) + " values in attribute " +
             quoted(t.attr) + " for a shape " + dims_text(t.shape.dims) + " of " + decimal(count) + " elements");
}

// ---- signatures --------------------------------------------------------------------------

const char* attr_kind_of(const std::string& signature_kind) {
    if (signature_kind.rfind("list(", 0) == 0) return "list";
    static const std::pair<const char*, const char*> KINDS[] = {
        {"type", "type"}, {"shape", "shape"}, {"tensor", "tensor"}, {"int", "i"},
        {"float", "f"},   {"bool", "b"},      {"string", "s"},      {"func", "func"},
    };
    for (const auto& k : KINDS)
        if (signature_kind == k.first) return k.second;
    return "";
}

// The field of an AttrValue's list that a signature's "list(<kind>)" holds its values in.
std::string list_field_of(const std::string& signature_kind) {
    const std::string inner = signature_kind.size() > 6 ? signature_kind.substr(5, signature_kind.size() - 6) : "";
    if (inner == "int") return "i";
    if (inner == "string") return "s";
    if (inner == "float") return "f";
    if (inner == "bool") return "b";
    return inner;  // "type", "shape", "tensor", "func"
}

const AttrDecl* find_attr(const GraphNode& n, const std::string& name) {
    for (const AttrDecl& a : n.attrs)
        if (a.name == name) return &a;
    return nullptr;
}

// The element type of an argument for this node, or 0 when the signature leaves it open:
// its fixed type, the type its type attribute names, or where the node lacks that
// attribute the signature's default (which the load writes in: a Sum without "Tidx"
// reads int32 indices).
int arg_type(const GraphNode& n, const ArgSignature& arg, const OpSignature& sig) {
    if (arg.type) return arg.type;
    if (arg.type_attr.empty()) return 0;
    if (const AttrDecl* a = find_attr(n, arg.type_attr)) return a->kind == "type" && !a->types.empty() ? a->types[0] : 0;
    for (const AttrSignature& s : sig.attrs)
        if (s.name == arg.type_attr) return s.default_type;
    return 0;
}


template <typename T, typename Text>
std::string one_of(const std::vector<T>& values, Text text) {
    std::string s;
    for (size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + text(values[i]);
    return s;
}

// The value of an attribute within what the signature allows: listed strings and types,
// an integer or a list length at least its minimum.
void check_attr_value(const GraphNode& n, const AttrDecl& a, const AttrSignature& sig) {
    auto where = [&] { return "[ERROR] " + node_text(n) + ": attribute " + quoted(a.name) + " holds "; };
    if (a.kind == "s" && !sig.allowed_strings.empty() &&
        std::find(sig.allowed_strings.begin(), sig.allowed_strings.end(), a.s) == sig.allowed_strings.end())
        fail(where() + quoted(a.s) + ", not one of " + one_of(sig.allowed_strings, quoted));
    if (a.kind == "type" && !sig.allowed_types.empty() && !a.types.empty() &&
        std::find(sig.allowed_types.begin(), sig.allowed_types.end(), a.types[0]) == sig.allowed_types.end())
        fail(where() + dtype_name(a.types[0]) + ", not one of " + one_of(sig.allowed_types, dtype_name));
    if (a.kind == "i" && sig.has_minimum && a.i < sig.minimum)
        fail(where() + std::to_string(a.i) + ", less than the least " + n.op + " takes, " + std::to_string(sig.minimum));
    if (a.kind == "list" && sig.has_minimum && a.list_size < sig.minimum)
        fail(where() + std::to_string(a.list_size) + (a.list_size == 1 ? " value" : " values") + ", fewer than the least " +
             n.op + " takes, " + std::to_string(sig.minimum));
}

// The data inputs a node takes: one per single argument, and for an argument of several
// tensors the count its number attribute holds or the length of its type list. Names
// those attributes in `counted_by` (" with 'N' = 3"). Attributes are checked before.
int64_t input_count(const GraphNode& n, const std::vector<ArgSignature>& args, std::string& counted_by) {
    int64_t total = 0;
    for (const ArgSignature& arg : args) {
        int64_t count = 1;
        if (!arg.number_attr.empty()) {
            const AttrDecl* a = find_attr(n, arg.number_attr);
            count = a ? a->i : 0;
            counted_by += std::string(counted_by.empty() ? " with " : " and ") + quoted(arg.number_attr) + " = " +
                          std::to_string(count);
        } else if (!arg.type_list_attr.empty()) {
            const AttrDecl* a = find_attr(n, arg.type_list_attr);
            count = a ? static_cast<int64_t>(a->types.size()) : 0;
            counted_by += std::string(counted_by.empty() ? " with " : " and ") + quoted(arg.type_list_attr) +
                          " listing " + std::to_string(count) + " types";
        }
        // Counts are at least the signature's minimum (0 or more); a sum past 2^62 is no
        // input list any graph can hold.
        total = std::min<int64_t>(total + std::max<int64_t>(count, 0), int64_t{1} << 62);
    }
    return total;
}

// What a signature says of tensor k of a node's inputs or outputs, counted over all its
// arguments: whether there is one, and its element type (0: the signature leaves it open).
// `known` is false when a count or type-list attribute the node lacks leaves it undecided.
struct PortSignature {
    bool known = true;
    bool exists = false;
    int type = 0;
};

// Walks the arguments without unrolling them: a count attribute may hold billions.
PortSignature port_signature(const GraphNode& n, const OpSignature& sig, const std::vector<ArgSignature>& args,
                             int64_t k) {
    for (const ArgSignature& arg : args) {
        int64_t count = 1;
        const AttrDecl* list = nullptr;
        if (!arg.number_attr.empty()) {
            const AttrDecl* a = find_attr(n, arg.number_attr);
            if (!a || a->kind != "i") return {false, false, 0};
            count = std::max<int64_t>(a->i, 0);
        } else if (!arg.type_list_attr.empty()) {
            list = find_attr(n, arg.type_list_attr);
            if (!list || list->kind != "list") return {false, false, 0};
            count = static_cast<int64_t>(list->types.size());
        }
        if (k < count) return {true, true, list ? list->types[static_cast<size_t>(k)] : arg_type(n, arg, sig)};
        k -= count;
    }
    return {true, false, 0};
}

// The number of tensors the arguments hold, as a message gives it.
std::string port_count_text(const GraphNode& n, const std::vector<ArgSignature>& args) {
    std::string ignored;
    const int64_t count = input_count(n, args, ignored);
    return std::to_string(count) + " output" + (count == 1 ? "" : "s");
}

// An "_output_shapes" attribute of shapes gives one for each output at least: TensorFlow's
// import refuses a node with fewer (and passes over shapes past its outputs).
void check_output_shapes_count(const GraphNode& n, const OpSignature& sig) {
    const AttrDecl* a = find_attr(n, "_output_shapes");
    if (!a || a->kind != "list" || (a->list_field != "shape" && a->list_size != 0)) return;
    std::string ignored;
    const int64_t outputs = input_count(n, sig.outputs, ignored);
    if (a->list_size < outputs)
        fail("[ERROR] " + node_text(n) + " has " + std::to_string(outputs) + (outputs == 1 ? " output" : " outputs") +
             ", but its attribute '_output_shapes' gives shapes for " + std::to_string(a->list_size) +
             " (TensorFlow's import refuses a graph whose _output_shapes disagrees with it)");
}

void check_attrs(const GraphNode& n, const OpSignature& sig) {
    for (const AttrDecl& a : n.attrs) {
        for (int t : a.types)
            if (!dtype_info(t))
                fail("[ERROR] " + node_text(n) + " names " + type_text(t) + " in attribute " + quoted(a.name) +
                     undefined_or_unread(t));
        if (!a.name.empty() && a.name[0] == '_') continue;  // annotations TensorFlow ignores
        auto it = std::find_if(sig.attrs.begin(), sig.attrs.end(), [&](const AttrSignature& s) { return s.name == a.name; });
        if (it == sig.attrs.end())
            fail("[ERROR] " + node_text(n) + " has the attribute " + quoted(a.name) + ", which " + n.op + " does not take");
        if (a.kind != attr_kind_of(it->kind) || (a.kind == "list" && !a.list_field.empty() &&
                                                 a.list_field != list_field_of(it->kind)))
            fail("[ERROR] " + node_text(n) + ": attribute " + quoted(a.name) + " must hold a " + it->kind +
                 (a.kind.empty() ? " but holds nothing" : ""));
        check_attr_value(n, a, *it);
    }
    for (const AttrSignature& s : sig.attrs)
        if (s.required && !find_attr(n, s.name))
            fail("[ERROR] " + node_text(n) + " lacks the attribute " + quoted(s.name));
}

}  // namespace

std::string node_text(const GraphNode& n) { return "node " + quoted(n.name) + " (" + n.op + ")"; }

std::string dtype_name(int dtype) {
    return ir::tensor::tf_type_name(dtype);
}

const char* dtype_value_field(int dtype) {
    const DtypeInfo* info = dtype_info(dtype);
    return info ? info->field : nullptr;
}

void check_flow_outputs(const std::vector<GraphNode>& nodes, const std::vector<std::string>& outputs) {
    const NameIndex index = index_of(nodes);
    auto flow_of = [&](const GraphNode& n, int64_t port) {
        const std::string& op = n.op;
        return (port == 0 && (op == "TensorArrayWriteV3" || op == "TensorArrayScatterV3" || op == "TensorArraySplitV3")) ||
               (port == 1 && op == "TensorArrayV3");
    };
    for (const std::string& name : outputs) {
        auto at = index.find(name);
        if (at == index.end()) continue;
        const GraphNode& named = nodes[at->second];
        // the named node's own value, then what each Identity on the way reads
        const GraphNode* n = &named;
        int64_t port = 0;
        for (size_t step = 0; step <= nodes.size(); ++step) {
            if (flow_of(*n, port))
                fail("[ERROR] " + named.name + " " + named.op + " is the flow of the TensorArray access " + n->name +
                     " (" + n->op + "), a token that orders the array's reads and writes and holds no data the "
                     "NPU computes: name a value the model computes as the output instead");
            if (n->op != "Identity") break;
            std::optional<InputRef> data;
            for (size_t k = 0; k < n->inputs.size() && !data; ++k)
                if (!input_of(*n, k).control) data = input_of(*n, k);
            auto next = data ? index.find(data->node) : index.end();
            if (next == index.end()) break;
            n = &nodes[next->second];
            port = data->port;
        }
    }
}

void check_switch_outputs(const std::vector<GraphNode>& nodes, const std::vector<std::string>& outputs) {
    const NameIndex index = index_of(nodes);
    std::vector<size_t> switches;
    for (const std::string& name : outputs) {
        auto at = index.find(name);
        if (at != index.end() && nodes[at->second].op == "Switch") switches.push_back(at->second);
    }
    if (switches.empty()) return;
    // each node's readers, by data and control links
    std::vector<std::vector<size_t>> readers(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i)
        for (size_t k = 0; k < nodes[i].inputs.size(); ++k) {
            auto at = index.find(input_of(nodes[i], k).node);
            if (at != index.end()) readers[at->second].push_back(i);
        }
    auto predicate = [&](size_t s) -> std::optional<InputRef> {
        const GraphNode& n = nodes[s];
        size_t data = 0;
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            const InputRef& ref = input_of(n, k);
            if (ref.control) continue;
            if (data++ == 1) return ref;
        }
        return std::nullopt;
    };
    for (size_t named : switches) {
        const std::optional<InputRef> pred = predicate(named);
        std::vector<size_t> work{named};
        for (size_t i = 0; pred && i < nodes.size(); ++i)
            if (i != named && nodes[i].op == "Switch" && predicate(i) == pred) work.push_back(i);
        std::vector<bool> seen(nodes.size(), false);
        for (size_t s : work) seen[s] = true;
        std::vector<size_t> merges;
        bool loop = false;
        while (!work.empty() && !loop) {
            const size_t at = work.back();
            work.pop_back();
            for (size_t r : readers[at]) {
                if (seen[r]) continue;
                seen[r] = true;
                const std::string& op = nodes[r].op;
                if (op == "Exit" || op == "NextIteration") loop = true;
                else if (op == "Merge") merges.push_back(r);
                else work.push_back(r);
            }
        }
        if (loop) continue;
        std::sort(merges.begin(), merges.end());
        std::string instead;
        for (size_t m : merges) instead += (instead.empty() ? "" : ", ") + nodes[m].name;
        fail("[ERROR] " + nodes[named].name + " Switch cannot be a model output: it hands its input to the branch "
             "its predicate takes and holds no value of its own; " +
             (merges.empty() ? std::string("no Merge joins its conditional's branches: name a node they compute instead")
                             : "name the conditional's output instead: " + instead));
    }
}

const InputRef& input_of(const GraphNode& n, size_t k) {
    const std::optional<InputRef>& ref = n.inputs.ref(k);
    if (!ref) fail("[ERROR] node " + quoted(n.name) + " has the malformed input " + quoted(n.inputs[k]));
    return *ref;
}

void check_structure(const std::vector<GraphNode>& nodes) {
    NameIndex index;
    index.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        const GraphNode& n = nodes[i];
        // a node whose name is no name (empty, say) is found by its place and type
        if (!valid_node_name(n.name))
            fail("[ERROR] the graph has a node named " + quoted(n.name) + " (node " + std::to_string(i + 1) + " of " +
                 std::to_string(nodes.size()) + ", of type " + quoted(n.op) + "), not a valid node name");
        if (!index.emplace(n.name, i).second) fail("[ERROR] the graph has two nodes named " + quoted(n.name));
        if (!valid_op_name(n.op)) fail("[ERROR] node " + quoted(n.name) + " has the operation type " + quoted(n.op) +
                                       ", not a valid type name");
    }
    for (const GraphNode& n : nodes) {
        bool control_seen = false;
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            const std::string& text = n.inputs[k];
            const InputRef& ref = input_of(n, k);
            if (!ref.control && control_seen)
                fail("[ERROR] " + node_text(n) + " lists the data input " + quoted(text) + " after a control input");
            control_seen = control_seen || ref.control;
            if (!index.count(ref.node))
                fail("[ERROR] " + node_text(n) + " reads " + quoted(text) + ", but the graph has no node " +
                     quoted(ref.node));
        }
    }
}

bool spell_inputs(std::vector<GraphNode>& nodes) {
    bool changed = false;
    for (GraphNode& n : nodes)
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            // input_of refuses, naming the node, a form TensorFlow refuses
            std::string spelled = spelled_ref(n.inputs[k], input_of(n, k));
            if (spelled == n.inputs[k]) continue;
            n.inputs.set(k, std::move(spelled));
            changed = true;
        }
    return changed;
}

bool drop_no_ops(std::vector<GraphNode>& nodes) {
    std::set<std::string, std::less<>> no_ops;
    for (const GraphNode& n : nodes) {
        if (n.op != "NoOp") continue;
        // a NoOp's signature has no inputs: it waits on others by control inputs alone
        for (size_t k = 0; k < n.inputs.size(); ++k)
            if (!input_of(n, k).control)
                fail("[ERROR] " + node_text(n) + " takes no data input, but reads " + quoted(n.inputs[k]) +
                     "; a NoOp waits on other nodes by control inputs alone");
        no_ops.insert(n.name);
    }
    if (no_ops.empty()) return false;
    std::vector<GraphNode> kept;
    kept.reserve(nodes.size());
    for (GraphNode& n : nodes) {
        if (no_ops.count(n.name)) continue;
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            const InputRef& ref = input_of(n, k);
            if (no_ops.count(ref.node) && !ref.control)
                fail("[ERROR] " + node_text(n) + " reads data from " + quoted(ref.node) +
                     ", a NoOp, which has no outputs");
        }
        n.inputs.keep_if([&](const std::string&, const std::optional<InputRef>& ref) { return !no_ops.count(ref->node); });
        kept.push_back(std::move(n));
    }
    nodes = std::move(kept);
    return true;
}

namespace {

// An input as written and as TensorFlow reads it.
struct Input {
    std::string text;
    InputRef ref;
};

// What an IdentityN is read through, resolved to the nodes behind it: its data inputs by
// port, and the control inputs its readers take over.
struct PassThrough {
    std::vector<Input> data;
    std::vector<Input> control;
};

// The input `in` of `reader` once every IdentityN on the way is dropped: the data input it
// stands for (a control input: none), with the control inputs it brings along.
void resolve_input(const GraphNode& reader, const Input& in, const std::map<std::string, PassThrough>& through,
                   std::vector<std::string>& data, std::vector<std::string>& control, size_t depth) {
    const std::string& text = in.text;
    const InputRef& ref = in.ref;
    auto it = through.find(ref.node);
    if (it == through.end()) {
        (ref.control ? control : data).push_back(text);
        return;
    }
    if (depth > through.size())
        fail("[ERROR] " + node_text(reader) + " reads " + quoted(text) + " through a cycle of IdentityN nodes");
    const PassThrough& p = it->second;
    std::vector<std::string> ignored;
    if (ref.control) {
        // a control input on the IdentityN waits for everything it read
        for (const Input& d : p.data)
            resolve_input(reader, {"^" + d.ref.node, {d.ref.node, 0, true}}, through, ignored, control, depth + 1);
    } else {
        if (ref.port < 0 || ref.port >= static_cast<int64_t>(p.data.size()))
            fail("[ERROR] " + node_text(reader) + " reads " + quoted(text) + ", but the IdentityN " + quoted(ref.node) +
                 " has " + std::to_string(p.data.size()) + " inputs");
        resolve_input(reader, p.data[static_cast<size_t>(ref.port)], through, data, control, depth + 1);
    }
    for (const Input& c : p.control) resolve_input(reader, c, through, ignored, control, depth + 1);
}

}  // namespace

bool drop_identity_n(std::vector<GraphNode>& nodes) {
    std::map<std::string, PassThrough> through;
    for (const GraphNode& n : nodes) {
        if (n.op != "IdentityN") continue;
        PassThrough& p = through[n.name];
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            const InputRef& ref = input_of(n, k);
            (ref.control ? p.control : p.data).push_back({n.inputs[k], ref});
        }
    }
    if (through.empty()) return false;
    std::vector<GraphNode> kept;
    for (GraphNode& n : nodes) {
        if (through.count(n.name)) continue;
        std::vector<std::string> data, control;
        for (size_t k = 0; k < n.inputs.size(); ++k) resolve_input(n, {n.inputs[k], input_of(n, k)}, through, data, control, 0);
        // data inputs first, then each control input once
        std::set<std::string> seen;
        for (const std::string& c : control)
            if (seen.insert(c).second) data.push_back(c);
        n.inputs = std::move(data);
        kept.push_back(std::move(n));
    }
    nodes = std::move(kept);
    return true;
}

std::vector<std::string> unsupported_types(const std::vector<GraphNode>& nodes,
                                           const std::function<bool(const std::string&)>& supported) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const GraphNode& n : nodes)
        if (seen.insert(n.op).second && !supported(n.op)) out.push_back(n.op);
    return out;
}

namespace {

// A cycle as the messages show it, each node reading the next and the last the first: the
// first eight links, then the count of nodes.
std::string cycle_text(const std::vector<GraphNode>& nodes, const std::vector<size_t>& cycle) {
    std::string text;
    for (size_t k = 0; k < cycle.size(); ++k) {
        if (k == 8) return text + ", ... (" + std::to_string(cycle.size()) + " nodes)";
        const size_t read = cycle[k + 1 == cycle.size() ? 0 : k + 1];
        text += (k ? ", " : "") + quoted(nodes[cycle[k]].name) + " reads " + quoted(nodes[read].name);
    }
    return text;
}

bool is_loop_node(const GraphNode& n) { return n.op == "NextIteration" || n.op == "Merge"; }

// The frame of the while loop whose Merge is `merge`: the frame_name of an Enter it reads,
// or the Merge's own name where it reads none.
std::string loop_frame(const std::vector<GraphNode>& nodes, const NameIndex& index, const GraphNode& merge) {
    for (size_t k = 0; k < merge.inputs.size(); ++k) {
        const GraphNode& source = nodes[index.at(input_of(merge, k).node)];
        if (source.op != "Enter") continue;
        for (const AttrDecl& a : source.attrs)
            if (a.name == "frame_name" && a.kind == "s" && !a.s.empty()) return a.s;
    }
    return merge.name;
}

// Whether the graph keeps values in TensorList nodes, as a Keras recurrent layer's loop keeps
// its steps (and a loop of TensorArrays in TensorFlow 2): the first generation refuses them.
bool holds_tensor_lists(const std::vector<GraphNode>& nodes) {
    for (const GraphNode& n : nodes)
        if (n.op.rfind("TensorList", 0) == 0) return true;
    return false;
}

// The refusal of a while loop, with what the loop can become: a loop of plain tensors
// compiles on the first generation or unrolled by hand; a recurrent layer's loop, whose
// TensorList nodes the first generation refuses, unrolled by Keras.
[[noreturn]] void refuse_while_loop(const std::vector<GraphNode>& nodes, const NameIndex& index,
                                    const std::vector<size_t>& cycle, const std::string& target) {
    const GraphNode* merge = nullptr;
    for (size_t i : cycle)
        if (nodes[i].op == "Merge") merge = merge ? merge : &nodes[i];
    const std::string frame = merge ? loop_frame(nodes, index, *merge) : nodes[cycle.front()].name;
    const std::string keras = "a Keras recurrent layer built with unroll=True gives a graph without one";
    const std::string ways = holds_tensor_lists(nodes)
                                 ? keras + "; unroll a loop of your own by hand, its steps written out one after "
                                           "another (--target d100 compiles a while loop, but not the TensorList "
                                           "nodes this one keeps its values in)"
                                 : "--target d100 compiles it, or unroll it by hand, its steps written out one after "
                                   "another; " + keras;
    // the loop's Merge names where it stands (the frame is no node's name)
    const std::string at = merge ? ", its Merge " + quoted(merge->name) : ", node " + quoted(nodes[cycle.front()].name);
    fail("[ERROR] the graph holds a TensorFlow while loop (frame " + quoted(frame) + at + "), which the " + target +
         " target does not compile: " + ways);
}

// The inputs of `n` as a list of names, each named once in the order it first comes, with
// its count where it is read more than once: a mutated graph may repeat one input many times.
std::string inputs_once(const GraphNode& n, const std::vector<const GraphNode*>& read) {
    std::vector<std::pair<size_t, size_t>> firsts;  // (input index, times read)
    for (size_t i = 0; i < n.inputs.size(); ++i) {
        auto same = std::find_if(firsts.begin(), firsts.end(),
                                 [&](const auto& f) { return n.inputs[f.first] == n.inputs[i]; });
        if (same == firsts.end())
            firsts.emplace_back(i, 1);
        else
            ++same->second;
    }
    std::string names;
    for (size_t k = 0; k < firsts.size(); ++k) {
        const auto [i, times] = firsts[k];
        names += (k ? (k + 1 == firsts.size() ? " and " : ", ") : "") + quoted(n.inputs[i]) + " (" + read[i]->op + ")" +
                 (times > 1 ? " " + std::to_string(times) + " times" : "");
    }
    return names;
}

}  // namespace

void check_loop_merges(const std::vector<GraphNode>& nodes) {
    const NameIndex index = index_of(nodes);
    for (const GraphNode& n : nodes) {
        if (n.op != "Merge") continue;
        std::vector<const GraphNode*> read;
        size_t controls = 0, counted = 0;
        bool back_edge = false;
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            const InputRef& ref = input_of(n, k);
            read.push_back(&nodes[index.at(ref.node)]);
            const bool next_iteration = read.back()->op == "NextIteration";
            controls += ref.control;
            counted += !next_iteration;
            back_edge = back_edge || (next_iteration && !ref.control);
        }
        // TensorFlow's import orders a Merge that reads a NextIteration after its control
        // inputs and one input more, any other after all its inputs, and never counts a
        // NextIteration's link to a Merge: one that counts fewer is never ordered (a cycle),
        // one that counts more ends the import
        const size_t waits_for = back_edge ? controls + 1 : n.inputs.size();
        if (counted == waits_for) continue;
        fail("[ERROR] " + node_text(n) + " reads " + inputs_once(n, read) +
             (back_edge ? ", where a while loop's Merge reads its control inputs and one input more beside its "
                          "NextIterations (its Enter)"
                        : ", where only a while loop's Merge reads a NextIteration, as a data input beside its Enter"));
    }
}

void check_acyclic(const std::vector<GraphNode>& nodes, const std::string& loop_target, bool while_loops) {
    // a loop's back edge is not followed below; with every Merge counting its inputs as
    // TensorFlow's import counts them, the links followed are those the import orders by,
    // so a cycle below is one it refuses too
    if (while_loops) check_loop_merges(nodes);
    const NameIndex index = index_of(nodes);
    std::vector<std::vector<size_t>> reads(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i)
        for (size_t k = 0; k < nodes[i].inputs.size(); ++k) {
            const size_t read = index.at(input_of(nodes[i], k).node);
            // a loop's back edge is a Merge's read of a NextIteration, as TensorFlow's import
            // takes it: a NextIteration read through any other node closes a plain cycle
            if (!(while_loops && nodes[read].op == "NextIteration" && nodes[i].op == "Merge")) reads[i].push_back(read);
        }
    enum : char { NEW, OPEN, DONE };
    std::vector<char> state(nodes.size(), NEW);
    // Depth-first over the links, on an explicit stack of (node, next link to follow).
    std::vector<std::pair<size_t, size_t>> stack;
    for (size_t root = 0; root < nodes.size(); ++root) {
        if (state[root] != NEW) continue;
        stack.emplace_back(root, 0);
        state[root] = OPEN;
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next == reads[node].size()) {
                state[node] = DONE;
                stack.pop_back();
                continue;
            }
            const size_t target = reads[node][next++];
            if (state[target] == NEW) {
                state[target] = OPEN;
                stack.emplace_back(target, 0);
            } else if (state[target] == OPEN) {
                auto from = std::find_if(stack.begin(), stack.end(), [&](const auto& e) { return e.first == target; });
                std::vector<size_t> cycle;
                for (auto it = from; it != stack.end(); ++it) cycle.push_back(it->first);
                if (!loop_target.empty() &&
                    std::any_of(cycle.begin(), cycle.end(), [&](size_t i) { return is_loop_node(nodes[i]); }))
                    refuse_while_loop(nodes, index, cycle, loop_target);
                fail("[ERROR] the graph has a cycle: " + cycle_text(nodes, cycle));
            }
        }
    }
}

void check_signatures(const std::vector<GraphNode>& nodes, const std::map<std::string, OpSignature>& signatures,
                      const std::function<bool(const GraphNode&)>& checked) {
    const NameIndex index = index_of(nodes);
    for (const GraphNode& n : nodes) {
        if (checked && !checked(n)) continue;
        auto sig = signatures.find(n.op);
        if (sig == signatures.end()) continue;
        check_attrs(n, sig->second);
        check_output_shapes_count(n, sig->second);
        std::vector<InputRef> data;
        for (size_t k = 0; k < n.inputs.size(); ++k)
            if (!input_of(n, k).control) data.push_back(input_of(n, k));
        const std::vector<ArgSignature>& args = sig->second.inputs;
        std::string counted_by;
        const int64_t taken = input_count(n, args, counted_by);
        if (static_cast<int64_t>(data.size()) != taken)
            fail("[ERROR] " + node_text(n) + " has " + std::to_string(data.size()) + " data inputs where " + n.op +
                 counted_by + " takes " + std::to_string(taken));
        for (size_t i = 0; i < data.size(); ++i) {
            const GraphNode& src = nodes[index.at(data[i].node)];
            auto src_sig = signatures.find(src.op);
            if (src_sig == signatures.end()) continue;
            const std::vector<ArgSignature>& outs = src_sig->second.outputs;
            const PortSignature out = port_signature(src, src_sig->second, outs, data[i].port);
            if (!out.known) continue;
            if (!out.exists)
                fail("[ERROR] " + node_text(n) + " reads output " + std::to_string(data[i].port) + " of " +
                     quoted(src.name) + ", which has " + port_count_text(src, outs));
            const int want = port_signature(n, sig->second, args, static_cast<int64_t>(i)).type;
            const int got = out.type;
            if (want && got && want != got)
                fail("[ERROR] " + node_text(n) + " takes " + dtype_name(want) + " as input " + std::to_string(i) +
                     " but " + quoted(src.name) + " gives " + dtype_name(got));
        }
    }
}

void check_sizes(const std::vector<GraphNode>& nodes) {
    for (const GraphNode& n : nodes) {
        const AttrDecl* dtype = n.op == "Const" ? find_attr(n, "dtype") : nullptr;
        if (dtype && !dtype->types.empty())
            for (const TensorDecl& t : n.tensors)
                if (t.attr == "value" && t.dtype != dtype->types[0])
                    fail("[ERROR] " + node_text(n) + " holds a value of " + dtype_name(t.dtype) + " in attribute " +
                         quoted(t.attr) + " where its 'dtype' names " + dtype_name(dtype->types[0]));
        const DtypeInfo* info = dtype_info(node_dtype(n));
        const int element_bytes = sized(info ? info->bytes : 4);
        for (const ShapeDecl& s : n.shapes) {
            if (s.unknown_rank && !s.dims.empty())
                fail("[ERROR] " + node_text(n) + " declares a shape of unknown rank with " + std::to_string(s.dims.size()) +
                     (s.dims.size() == 1 ? " dimension" : " dimensions") + " in attribute " + quoted(s.attr) +
                     "; a shape of unknown rank has none");
            if (s.unknown_rank) continue;
            check_dims(n, s, true);
            check_bytes(n, s, element_count(s.dims), element_bytes);
        }
        for (const TensorDecl& t : n.tensors) check_tensor(n, t);
    }
}

}  // namespace npu::graphdef_driver::validation
