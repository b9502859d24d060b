#include "graph_writer.hpp"

#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "common/errors.hpp"
#include "tensor_packing.hpp"
#include "ir/node_def_record.hpp"
#include "common/wire_format.hpp"

namespace npu::graphdef_rewrite {

using namespace npu::graphdef;
namespace {

using wire::Fields;

// One entry of a NodeDef's attribute map: its key and its value's bytes.
std::pair<std::string_view, std::string_view> read_entry(std::string_view entry) {
    std::pair<std::string_view, std::string_view> out;
    Fields f(entry);
    while (f.next()) {
        if (f.is(ENTRY_KEY, wire::LENGTH)) out.first = f.bytes();
        else if (f.is(ENTRY_VALUE, wire::LENGTH)) out.second = f.bytes();
        else f.skip();
    }
    return out;
}

// A node's attribute map as it is written: in the order first set, a key set again taking
// its new value where it stands (a map's last entry of a key is the one read). A value is
// a view of a source node's bytes or one of its own.
class AttrEntries {
public:
    void set(std::string_view key, std::string_view value) { slot(key) = Entry{std::string(key), value, {}, {}}; }
    void set_own(std::string_view key, std::string value) {
        slot(key) = Entry{std::string(key), {}, {}, std::move(value)};
        slot(key).own = true;
    }
    // An AttrValue holding the TensorProto `tensor`, which is written as it lies, never
    // copied into a message of its own first (a new weight's values).
    void set_tensor(std::string_view key, std::string tensor) {
        Entry& e = slot(key);
        e = Entry{std::string(key), {}, {}, std::move(tensor)};
        wire::put_tag(e.head, ATTR_TENSOR, wire::LENGTH);
        wire::put_varint(e.head, e.owned.size());
        e.own = true;
    }
    void erase(std::string_view key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->key == key) {
                entries_.erase(it);
                return;
            }
    }
    std::optional<std::string_view> find(std::string_view key) const {
        for (const Entry& e : entries_) {
            if (e.key != key) continue;
            if (!e.head.empty()) fail("[BUG] attribute " + e.key + " is read after its tensor was packed");
            return e.body();
        }
        return std::nullopt;
    }
    void write(std::string& out) const {
        size_t total = 0;
        for (const Entry& e : entries_) total += 2 * wire::MAX_VARINT_BYTES + e.size();
        out.reserve(out.size() + total);
        for (const Entry& e : entries_) {
            const size_t value = e.head.size() + e.body().size();
            const size_t entry = 1 + wire::varint_size(e.key.size()) + e.key.size() + 1 + wire::varint_size(value) + value;
            wire::put_tag(out, NODE_ATTR, wire::LENGTH);
            wire::put_varint(out, entry);
            wire::put_bytes_field(out, ENTRY_KEY, e.key);
            wire::put_tag(out, ENTRY_VALUE, wire::LENGTH);
            wire::put_varint(out, value);
            out += e.head;
            out += e.body();
        }
    }

private:
    struct Entry {
        std::string key;
        std::string_view view;
        std::string head;  // bytes of the value before its body, for a packed tensor
        std::string owned;
        bool own = false;
        std::string_view body() const { return own ? std::string_view(owned) : view; }
        size_t size() const { return key.size() + head.size() + body().size(); }
    };
    Entry& slot(std::string_view key) {
        for (Entry& e : entries_)
            if (e.key == key) return e;
        return entries_.emplace_back();
    }
    std::vector<Entry> entries_;
};

// The attribute entries of a source node.
AttrEntries entries_of(std::string_view node) {
    AttrEntries out;
    Fields f(node);
    while (f.next()) {
        if (f.is(NODE_ATTR, wire::LENGTH)) {
            auto [key, value] = read_entry(f.bytes());
            out.set(key, value);
        } else {
            f.skip();
        }
    }
    return out;
}

// An attribute of the typed graph as an AttrValue: its one value always written, a zero
// or false too (a oneof's member is present once set).
std::string attr_bytes(const Attr& a) {
    std::string out;
    switch (a.kind) {
        case 't': wire::put_varint_field(out, ATTR_TYPE, static_cast<uint64_t>(a.i)); break;
        case 'b': wire::put_varint_field(out, ATTR_B, a.i != 0); break;
        case 'f': wire::put_float_field(out, ATTR_F, static_cast<float>(a.f)); break;
        case 's': wire::put_bytes_field(out, ATTR_S, a.s); break;
        case 'l': {
            std::string list, packed;
            for (int64_t v : a.list) wire::put_varint(packed, static_cast<uint64_t>(v));
            if (!packed.empty()) wire::put_bytes_field(list, LIST_I, packed);
            if (!list.empty()) wire::put_bytes_field(out, ATTR_LIST, list);
            break;
        }
        default: wire::put_varint_field(out, ATTR_I, static_cast<uint64_t>(a.i)); break;
    }
    return out;
}

std::string tensor_attr(std::string_view tensor) {
    std::string out;
    wire::put_bytes_field(out, ATTR_TENSOR, tensor);
    return out;
}

// The AttrValue with its tensor's dimensions written as `dims` (a value holding no tensor
// takes one of that shape, as a host's `attr["value"].tensor.tensor_shape` makes it).
std::string attr_with_dims(std::string_view attr, const std::vector<int64_t>& dims) {
    const AttrValueRead v = read_attr_value(attr);
    std::string out;
    Fields f(attr);
    while (f.next()) {
        const std::string_view field = f.whole();
        if (f.number() != ATTR_TENSOR) out.append(field.data(), field.size());
    }
    wire::put_bytes_field(out, ATTR_TENSOR, with_dims(v.holds == ATTR_TENSOR ? v.body : std::string_view(), dims));
    return out;
}

// A new constant's own value: packed as the host packs an array (int32, float32), or
// element by element (`listed`); with `hold`, a float32 value of more than
// CUT_CONTENT_BYTES goes into the store and the tensor takes its handle.
std::string own_tensor(const Tensor& t, contents::ContentStore* hold) {
    if (!t.record.empty()) return t.record;
    if (t.listed) return listed_tensor(t.dtype, t.shape, t.ints);
    const auto count = static_cast<size_t>(t.count());
    if (t.dtype == DT_INT32) {
        std::vector<int32_t> ints(count, 0);
        for (size_t k = 0; k < count && k < t.ints.size(); ++k) ints[k] = static_cast<int32_t>(t.ints[k]);
        return pack_tensor(DT_INT32, t.shape, {reinterpret_cast<const char*>(ints.data()), 4 * count});
    }
    std::vector<float> padded;
    const float* data = nullptr;
    if (t.floats.size() == count) {
        data = t.floats.data();
    } else {  // fewer values than elements: the rest are zeros, never bytes of no value
        padded.assign(count, 0.0f);
        std::copy(t.floats.begin(), t.floats.begin() + static_cast<std::ptrdiff_t>(std::min(count, t.floats.size())),
                  padded.begin());
        data = padded.data();
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), 4 * count);
    if (hold && bytes.size() > contents::CUT_CONTENT_BYTES)
        return float_content_tensor(t.shape, hold->hold(contents::copied_content(bytes.data(), bytes.size())));
    return pack_tensor(DT_FLOAT, t.shape, bytes);
}

// Whether a new node's value is its own, packed here.
bool own_value(const Node& n) {
    return n.source < 0 && n.value_source < 0 && n.host_value < 0 && n.value && n.value->has_values;
}

constexpr int DT_HALF = 19;

// (type, dimensions) of a source node that is a weight: a well-formed float Const of
// more than SHAPE_ONLY_ELEMENTS elements whose content (or the entry its handle names)
// holds them all.
std::optional<std::pair<int64_t, std::vector<int64_t>>> weight_of(std::string_view node,
                                                                  const contents::ContentStore* store) {
    if (node_op(node) != "Const") return std::nullopt;
    const AttrEntries attrs = entries_of(node);
    const auto value = attrs.find("value");
    const auto dtype = attrs.find("dtype");
    if (!value || !dtype) return std::nullopt;
    const AttrValueRead v = read_attr_value(*value);
    const TensorHeader t = read_tensor_header(v.holds == ATTR_TENSOR ? v.body : std::string_view());
    int64_t count = t.dims.empty() ? 0 : 1;
    for (int64_t d : t.dims) {
        if (d < 0 || (d && count > (int64_t(1) << 40) / d)) return std::nullopt;
        count *= d;
    }
    const int64_t width = t.dtype == DT_FLOAT ? 4 : t.dtype == DT_HALF ? 2 : 0;
    const uint64_t size = store ? store->content_size(t.content.data(), t.content.size()) : t.content.size();
    const AttrValueRead type = read_attr_value(*dtype);
    if (!width || count <= SHAPE_ONLY_ELEMENTS || size != static_cast<uint64_t>(count * width) ||
        static_cast<int64_t>(type.holds == ATTR_TYPE ? static_cast<int32_t>(type.scalar) : 0) != t.dtype)
        return std::nullopt;
    return std::make_pair(t.dtype, t.dims);
}

// A Placeholder of `dtype` and `dims` in a weight's place.
std::string placeholder(const Node& n, int64_t dtype, const std::vector<int64_t>& dims) {
    std::string out;
    if (!n.name.empty()) wire::put_bytes_field(out, NODE_NAME, n.name);
    wire::put_bytes_field(out, NODE_OP, "Placeholder");
    for (const std::string& input : n.inputs) wire::put_bytes_field(out, NODE_INPUT, input);
    if (!n.device.empty()) wire::put_bytes_field(out, NODE_DEVICE, n.device);
    AttrEntries attrs;
    attrs.set_own("dtype", attr_bytes(Attr::type(static_cast<int>(dtype))));
    std::string shape, attr;
    for (int64_t d : dims) {
        std::string dim;
        if (d) wire::put_varint_field(dim, DIM_SIZE, static_cast<uint64_t>(d));
        wire::put_bytes_field(shape, SHAPE_DIM, dim);
    }
    wire::put_bytes_field(attr, ATTR_SHAPE, shape);
    attrs.set_own("shape", std::move(attr));
    attrs.write(out);
    return out;
}

// The light form's Placeholder of a weight, or none for a node written as it is.
std::optional<std::string> light_placeholder(const Node& n, const SourceNodes& source,
                                             const contents::ContentStore* store) {
    const int64_t from = n.value_source >= 0 ? n.value_source : n.source;
    if (from >= 0) {
        const SourceNode node = source(from);
        if (auto weight = weight_of(node.bytes, store)) {
            const bool reshaped = n.reshaped && n.value && !n.value->shape.empty();
            return placeholder(n, weight->first, reshaped ? n.value->shape : weight->second);
        }
    } else if (own_value(n) && !n.value->listed && n.value->dtype != DT_INT32 &&
               n.value->count() > SHAPE_ONLY_ELEMENTS) {
        return placeholder(n, n.value->record.empty() ? DT_FLOAT : n.value->dtype, n.value->shape);
    }
    return std::nullopt;
}

// The node's attributes (without its "value" unless `form` keeps it) and inputs after
// the fields written so far.
std::string finish_node(std::string& out, AttrEntries& attrs, const Node& n, NodeForm form) {
    if (!form.with_value) attrs.erase("value");
    attrs.write(out);
    for (const std::string& input : n.inputs) wire::put_bytes_field(out, NODE_INPUT, input);
    return std::move(out);
}

// The TensorShapeProto of `dims`.
std::string shape_bytes(const std::vector<int64_t>& dims) {
    std::string shape;
    for (int64_t d : dims) {
        std::string dim;
        if (d) wire::put_varint_field(dim, DIM_SIZE, static_cast<uint64_t>(d));
        wire::put_bytes_field(shape, SHAPE_DIM, dim);
    }
    return shape;
}

}  // namespace

std::string_view node_op(std::string_view node) {
    std::string_view op;
    Fields f(node);
    while (f.next()) {
        if (f.is(NODE_OP, wire::LENGTH)) op = f.bytes();
        else f.skip();
    }
    return op;
}

std::string write_node(const Node& n, const SourceNodes& source, const std::vector<std::string>& host_values,
                       const WriteOptions& options, NodeForm form) {
    std::vector<SourceNode> read;  // the source nodes whose bytes the entries view
    std::string out;
    if (!n.name.empty()) wire::put_bytes_field(out, NODE_NAME, n.name);
    AttrEntries attrs;
    if (n.source >= 0) {
        // every field but the name, the inputs and the attributes as read
        read.push_back(source(n.source));
        Fields f(read.back().bytes);
        while (f.next()) {
            if (f.is(NODE_NAME, wire::LENGTH) || f.is(NODE_INPUT, wire::LENGTH)) {
                f.skip();
            } else if (f.is(NODE_ATTR, wire::LENGTH)) {
                auto [key, value] = read_entry(f.bytes());
                attrs.set(key, value);
            } else {
                const bool declared = f.number() <= NODE_FULL_TYPE;
                const std::string_view field = f.whole();
                if (declared || form.with_unknown) out.append(field.data(), field.size());
            }
        }
    } else {
        if (!n.op.empty()) wire::put_bytes_field(out, NODE_OP, n.op);
        if (!n.device.empty()) wire::put_bytes_field(out, NODE_DEVICE, n.device);
    }
    if (n.value_source >= 0) {
        // a Const taking another node's type and value, as they stand there
        if (!form.with_value) return finish_node(out, attrs, n, form);
        read.push_back(source(n.value_source));
        const AttrEntries from = entries_of(read.back().bytes);
        for (const char* key : {"dtype", "value"}) attrs.set(key, from.find(key).value_or(std::string_view()));
    } else {
        for (const auto& [name, a] : n.attrs)
            if (n.source < 0 || n.changed.count(name)) attrs.set_own(name, attr_bytes(a));
    }
    for (const auto& [key, index] : n.attrs_from) {
        std::optional<std::string_view> taken;
        if (index >= 0) {
            read.push_back(source(index));
            taken = entries_of(read.back().bytes).find(key);
        }
        if (taken) attrs.set(key, *taken);
        else attrs.erase(key);
    }
    if (n.source < 0) {
        if (n.host_value >= 0) {
            if (static_cast<size_t>(n.host_value) >= host_values.size())
                fail("[BUG] node " + n.name + " takes host value " + std::to_string(n.host_value) + " of " +
                     std::to_string(host_values.size()));
            attrs.set_own("value", tensor_attr(host_values[static_cast<size_t>(n.host_value)]));
        } else if (own_value(n)) {
            // packed under the tensor's shape as it stands: a reshaped value's already
            if (form.with_value) attrs.set_tensor("value", own_tensor(*n.value, options.hold));
        }
    }
    if (form.with_value && n.reshaped && n.value && !own_value(n))
        attrs.set_own("value", attr_with_dims(attrs.find("value").value_or(std::string_view()), n.value->shape));
    return finish_node(out, attrs, n, form);
}

std::string write_graph_def(const Graph& graph, const SourceNodes& source, const std::vector<std::string>& host_values,
                            const WriteOptions& options) {
    std::string out;
    for (const Node& n : graph) {
        std::optional<std::string> node;
        if (options.light) node = light_placeholder(n, source, options.store);
        if (!node) node = write_node(n, source, host_values, options);
        wire::put_bytes_field(out, GRAPH_NODE, *node);
    }
    if (options.with_shell) out.append(options.shell.data(), options.shell.size());
    return out;
}

std::vector<int64_t> in_place_claims(const Graph& graph, size_t sources) {
    std::vector<int64_t> claim(graph.size(), -1);
    std::vector<char> claimed(sources, 0);
    auto take = [&](size_t k, int64_t index) {
        if (index < 0 || static_cast<size_t>(index) >= sources || claimed[static_cast<size_t>(index)]) return;
        claimed[static_cast<size_t>(index)] = 1;
        claim[k] = index;
    };
    for (size_t k = 0; k < graph.size(); ++k)
        if (graph[k].source >= 0 && graph[k].value_source < 0) take(k, graph[k].source);
    // A new Const under its value's own shape claims before one under another shape: the
    // claimer's shape is written over the source node, which the others copy their value
    // from, so a value read under two shapes (a weight and a reshape of it) keeps its own.
    for (bool reshaped : {false, true})
        for (size_t k = 0; k < graph.size(); ++k)
            if (graph[k].source < 0 && graph[k].value_source >= 0 && graph[k].reshaped == reshaped)
                take(k, graph[k].value_source);
    return claim;
}

InPlaceNode in_place_node(const Node& n, int64_t claim, const SourceNodes& source, const SameLinks& same_links,
                          const std::vector<std::string>& host_values, const WriteOptions& options) {
    InPlaceNode out;
    out.keep = claim;
    if (claim < 0 && n.source < 0 && n.value_source >= 0) {
        // a new Const taking a value whose node another claims: the host copies it over
        out.bytes = write_node(n, source, host_values, options, NodeForm{false, true});
        out.value_from = n.value_source;
        if (n.reshaped && n.value) out.shape = shape_bytes(n.value->shape);
        return out;
    }
    if (claim < 0) {
        out.bytes = write_node(n, source, host_values, options);
        return out;
    }
    const bool unchanged = n.source == claim && n.changed.empty() && n.attrs_from.empty() && !n.reshaped &&
                           same_links(claim, n);
    if (unchanged) return out;
    if (n.source == claim) {
        // kept with changes: what changed alone, merged over the node as it stands
        std::vector<SourceNode> read{source(claim)};
        const AttrEntries original = entries_of(read.back().bytes);
        std::vector<std::string> dropped;
        std::set<std::string> gone;                    // keys the node no longer has
        std::map<std::string, std::string_view> taken;  // values taken from other nodes
        for (const auto& [key, from] : n.attrs_from) {
            if (from >= 0) {
                read.push_back(source(from));
                if (auto value = entries_of(read.back().bytes).find(key)) {
                    taken[key] = *value;
                    continue;
                }
            }
            if (original.find(key)) dropped.push_back(key);
            gone.insert(key);
        }
        wire::put_bytes_field(out.bytes, NODE_NAME, n.name);
        AttrEntries changes;
        for (const auto& [name, a] : n.attrs)
            if (n.changed.count(name) && !gone.count(name)) changes.set_own(name, attr_bytes(a));
        for (const auto& [key, value] : taken) changes.set(key, value);
        changes.write(out.bytes);
        for (const std::string& input : n.inputs) wire::put_bytes_field(out.bytes, NODE_INPUT, input);
        out.dropped = std::move(dropped);
    } else {
        out.bytes = write_node(n, source, host_values, options, NodeForm{false, false});
    }
    if (n.reshaped && n.value) out.shape = shape_bytes(n.value->shape);
    return out;
}

void held_handles(std::string_view node, const contents::ContentStore& store, std::set<std::string>& out) {
    if (!store.may_name_entries(node)) return;  // most nodes: no attribute is read
    Fields f(node);
    while (f.next()) {
        if (!f.is(NODE_ATTR, wire::LENGTH)) {
            f.skip();
            continue;
        }
        const AttrValueRead v = read_attr_value(read_entry(f.bytes()).second);
        if (v.holds != ATTR_TENSOR) continue;
        const std::string_view content = read_tensor_header(v.body).content;
        if (content.size() == contents::HANDLE_BYTES && store.find(content.data(), content.size()))
            out.emplace(content);
    }
}

void graph_held_handles(std::string_view graph, const contents::ContentStore& store, std::set<std::string>& out) {
    Fields f(graph, "[BUG] a GraphDef the rewrites wrote is no whole message");
    while (f.next()) {
        if (f.is(GRAPH_NODE, wire::LENGTH)) held_handles(f.bytes(), store, out);
        else f.skip();
    }
}

std::string without_attr(std::string_view node, std::string_view key, bool* dropped) {
    std::string out;
    *dropped = false;
    Fields f(node);
    while (f.next()) {
        const bool attr = f.is(NODE_ATTR, wire::LENGTH);
        const std::string_view field = f.whole();
        if (attr) {
            Fields entry(field);
            entry.next();
            if (read_entry(entry.bytes()).first == key) {
                *dropped = true;
                continue;
            }
        }
        out.append(field.data(), field.size());
    }
    return out;
}

}  // namespace npu::graphdef_rewrite
