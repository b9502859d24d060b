/*
 * Reads GraphDef bytes into node records and the rest of the graph, checking them against
 * TensorFlow's schema, and writes them back. GraphRecords::merge walks the top level with a
 * Reader, hands each node to read_node_record and checks the other known messages through
 * check_message, which recurses by the tables of fields_of. A node record keeps its parsed links
 * beside its full encoding, and the editing functions build a new record from that encoding
 * instead of changing it in place. Unknown fields travel as raw bytes and are written last, so
 * they survive a round trip. Malformed input throws DecodeError.
 */
#include "graph_records.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "common/errors.hpp"
#include "common/wire_format.hpp"
#include "graphdef_fields.hpp"
#include "node_def_record.hpp"

namespace npu::graphdef {
namespace {

// protobuf's limit of nested messages and groups below the GraphDef
constexpr int MAX_DEPTH = 100;

// How a field's value is checked. String and Bytes look alike on the wire, but a String must also
// be UTF-8; Varint, Fixed32 and Fixed64 are the number kinds, which may come packed when repeated.
enum class Kind : uint8_t { String, Bytes, Varint, Fixed32, Fixed64, Message };
// The messages of TensorFlow's GraphDef schema below a GraphDef (OPAQUE: one of no field
// known, every field of it read as unknown).
enum Schema : uint8_t {
    OPAQUE, ATTR_VALUE, LIST_VALUE, NAME_ATTR_LIST, ATTR_ENTRY, SHAPE, DIM, TENSOR, VERSIONS, NODE, ORIGINAL_NAMES,
    FULL_TYPE, RESOURCE_HANDLE, DTYPE_AND_SHAPE, VARIANT, LIBRARY, FUNCTION, OP_DEF, ARG_DEF, ATTR_DEF, DEPRECATION,
    ARG_ATTR_ENTRY, ARG_ATTRS, UNIQUE_ID_ENTRY, TEXT_PAIR, DEBUG_INFO, FRAMES_ENTRY, FILE_LINE_COL, TRACES_BY_ID_ENTRY,
    STACK_TRACE, TRACES_ENTRY, TRACE_ID_ENTRY
};

// One row of a message's table. The message member counts for Kind::Message alone; the other rows
// carry OPAQUE there as a filler.
struct SchemaField {
    uint32_t number;
    Kind kind;
    bool repeated;
    Schema message;
};

// The fields of every message a GraphDef holds, by TensorFlow's schema (graph.proto,
// node_def.proto, attr_value.proto, tensor.proto, tensor_shape.proto, resource_handle.proto,
// full_type.proto, versions.proto, function.proto, op_def.proto, graph_debug_info.proto):
// a field of each is checked as protobuf parses it, the metadata the compile never reads
// (the function library, the debug information) as much as the nodes.
const std::vector<SchemaField>& fields_of(Schema s) {
    using K = Kind;
    // The tables are static, built at the first call, and returned by reference: known_field hands
    // out pointers to their rows, which therefore stay valid.
    static const std::vector<SchemaField> none;
    static const std::vector<SchemaField> attr_value = {
        {1, K::Message, false, LIST_VALUE}, {2, K::Bytes, false, OPAQUE},   {3, K::Varint, false, OPAQUE},
        {4, K::Fixed32, false, OPAQUE},     {5, K::Varint, false, OPAQUE},  {6, K::Varint, false, OPAQUE},
        {7, K::Message, false, SHAPE},      {8, K::Message, false, TENSOR}, {9, K::String, false, OPAQUE},
        {10, K::Message, false, NAME_ATTR_LIST}};
    static const std::vector<SchemaField> list_value = {
        {2, K::Bytes, true, OPAQUE},  {3, K::Varint, true, OPAQUE}, {4, K::Fixed32, true, OPAQUE},
        {5, K::Varint, true, OPAQUE}, {6, K::Varint, true, OPAQUE}, {7, K::Message, true, SHAPE},
        {8, K::Message, true, TENSOR}, {9, K::Message, true, NAME_ATTR_LIST}};
    static const std::vector<SchemaField> name_attr_list = {{1, K::String, false, OPAQUE},
                                                          {2, K::Message, true, ATTR_ENTRY}};
    static const std::vector<SchemaField> attr_entry = {{1, K::String, false, OPAQUE}, {2, K::Message, false, ATTR_VALUE}};
    static const std::vector<SchemaField> shape = {{2, K::Message, true, DIM}, {3, K::Varint, false, OPAQUE}};
    static const std::vector<SchemaField> dim = {{1, K::Varint, false, OPAQUE}, {2, K::String, false, OPAQUE}};
    static const std::vector<SchemaField> tensor = {
        {1, K::Varint, false, OPAQUE},  {2, K::Message, false, SHAPE},  {3, K::Varint, false, OPAQUE},
        {4, K::Bytes, false, OPAQUE},   {5, K::Fixed32, true, OPAQUE},  {6, K::Fixed64, true, OPAQUE},
        {7, K::Varint, true, OPAQUE},   {8, K::Bytes, true, OPAQUE},    {9, K::Fixed32, true, OPAQUE},
        {10, K::Varint, true, OPAQUE},  {11, K::Varint, true, OPAQUE},  {12, K::Fixed64, true, OPAQUE},
        {13, K::Varint, true, OPAQUE},  {14, K::Message, true, RESOURCE_HANDLE}, {15, K::Message, true, VARIANT},
        {16, K::Varint, true, OPAQUE},  {17, K::Varint, true, OPAQUE},  {18, K::Bytes, false, OPAQUE}};
    static const std::vector<SchemaField> versions = {
        {1, K::Varint, false, OPAQUE}, {2, K::Varint, false, OPAQUE}, {3, K::Varint, true, OPAQUE}};
    static const std::vector<SchemaField> node = {
        {1, K::String, false, OPAQUE},  {2, K::String, false, OPAQUE},           {3, K::String, true, OPAQUE},
        {4, K::String, false, OPAQUE},  {5, K::Message, true, ATTR_ENTRY},       {6, K::Message, false, ORIGINAL_NAMES},
        {7, K::Message, false, FULL_TYPE}};
    static const std::vector<SchemaField> node_debug_info = {{1, K::String, true, OPAQUE}, {2, K::String, true, OPAQUE}};
    static const std::vector<SchemaField> full_type = {
        {1, K::Varint, false, OPAQUE}, {2, K::Message, true, FULL_TYPE}, {3, K::String, false, OPAQUE},
        {4, K::Varint, false, OPAQUE}};
    static const std::vector<SchemaField> resource_handle = {
        {1, K::String, false, OPAQUE}, {2, K::String, false, OPAQUE}, {3, K::String, false, OPAQUE},
        {4, K::Varint, false, OPAQUE}, {5, K::String, false, OPAQUE}, {6, K::Message, true, DTYPE_AND_SHAPE}};
    static const std::vector<SchemaField> dtype_and_shape = {{1, K::Varint, false, OPAQUE}, {2, K::Message, false, SHAPE}};
    static const std::vector<SchemaField> variant = {
        {1, K::String, false, OPAQUE}, {2, K::Bytes, false, OPAQUE}, {3, K::Message, true, TENSOR}};
    static const std::vector<SchemaField> library = {
        {1, K::Message, true, FUNCTION}, {2, K::Message, true, TEXT_PAIR}, {3, K::Message, true, TEXT_PAIR}};
    static const std::vector<SchemaField> function = {
        {1, K::Message, false, OP_DEF},     {3, K::Message, true, NODE},      {4, K::Message, true, TEXT_PAIR},
        {5, K::Message, true, ATTR_ENTRY},  {6, K::Message, true, TEXT_PAIR}, {7, K::Message, true, ARG_ATTR_ENTRY},
        {8, K::Message, true, UNIQUE_ID_ENTRY}};
    static const std::vector<SchemaField> op_def = {
        {1, K::String, false, OPAQUE},  {2, K::Message, true, ARG_DEF},       {3, K::Message, true, ARG_DEF},
        {4, K::Message, true, ATTR_DEF}, {5, K::String, false, OPAQUE},       {6, K::String, false, OPAQUE},
        {8, K::Message, false, DEPRECATION}, {16, K::Varint, false, OPAQUE},  {17, K::Varint, false, OPAQUE},
        {18, K::Varint, false, OPAQUE}, {19, K::Varint, false, OPAQUE},       {20, K::String, true, OPAQUE},
        {21, K::Varint, false, OPAQUE}};
    static const std::vector<SchemaField> arg_def = {
        {1, K::String, false, OPAQUE}, {2, K::String, false, OPAQUE},          {3, K::Varint, false, OPAQUE},
        {4, K::String, false, OPAQUE}, {5, K::String, false, OPAQUE},          {6, K::String, false, OPAQUE},
        {7, K::Message, true, DTYPE_AND_SHAPE}, {16, K::Varint, false, OPAQUE}, {17, K::Message, false, FULL_TYPE}};
    static const std::vector<SchemaField> attr_def = {
        {1, K::String, false, OPAQUE}, {2, K::String, false, OPAQUE}, {3, K::Message, false, ATTR_VALUE},
        {4, K::String, false, OPAQUE}, {5, K::Varint, false, OPAQUE}, {6, K::Varint, false, OPAQUE},
        {7, K::Message, false, ATTR_VALUE}};
    static const std::vector<SchemaField> deprecation = {{1, K::Varint, false, OPAQUE}, {2, K::String, false, OPAQUE}};
    static const std::vector<SchemaField> arg_attr_entry = {{1, K::Varint, false, OPAQUE}, {2, K::Message, false, ARG_ATTRS}};
    static const std::vector<SchemaField> arg_attrs = {{1, K::Message, true, ATTR_ENTRY}};
    static const std::vector<SchemaField> unique_id_entry = {{1, K::Varint, false, OPAQUE}, {2, K::Varint, false, OPAQUE}};
    // a map<string, string> entry, a GradientDef, a RegisteredGradient: two texts
    static const std::vector<SchemaField> text_pair = {{1, K::String, false, OPAQUE}, {2, K::String, false, OPAQUE}};
    // graph_debug_info.proto is of protobuf's second syntax, whose texts are not held to
    // UTF-8: they are read as bytes
    static const std::vector<SchemaField> debug_info = {
        {1, K::Bytes, true, OPAQUE}, {2, K::Message, true, TRACES_ENTRY}, {4, K::Message, true, FRAMES_ENTRY},
        {5, K::Message, true, TRACE_ID_ENTRY}, {6, K::Message, true, TRACES_BY_ID_ENTRY}};
    static const std::vector<SchemaField> frames_entry = {{1, K::Fixed64, false, OPAQUE}, {2, K::Message, false, FILE_LINE_COL}};
    static const std::vector<SchemaField> file_line_col = {
        {1, K::Varint, false, OPAQUE}, {2, K::Varint, false, OPAQUE}, {3, K::Varint, false, OPAQUE},
        {4, K::Bytes, false, OPAQUE}, {5, K::Bytes, false, OPAQUE}};
    static const std::vector<SchemaField> traces_by_id_entry = {{1, K::Fixed64, false, OPAQUE},
                                                              {2, K::Message, false, STACK_TRACE}};
    static const std::vector<SchemaField> stack_trace = {{1, K::Message, true, FILE_LINE_COL}, {2, K::Fixed64, true, OPAQUE}};
    static const std::vector<SchemaField> traces_entry = {{1, K::Bytes, false, OPAQUE}, {2, K::Message, false, STACK_TRACE}};
    static const std::vector<SchemaField> trace_id_entry = {{1, K::Bytes, false, OPAQUE}, {2, K::Fixed64, false, OPAQUE}};
    switch (s) {
        case ATTR_VALUE: return attr_value;
        case LIST_VALUE: return list_value;
        case NAME_ATTR_LIST: return name_attr_list;
        case ATTR_ENTRY: return attr_entry;
        case SHAPE: return shape;
        case DIM: return dim;
        case TENSOR: return tensor;
        case VERSIONS: return versions;
        case NODE: return node;
        case ORIGINAL_NAMES: return node_debug_info;
        case FULL_TYPE: return full_type;
        case RESOURCE_HANDLE: return resource_handle;
        case DTYPE_AND_SHAPE: return dtype_and_shape;
        case VARIANT: return variant;
        case LIBRARY: return library;
        case FUNCTION: return function;
        case OP_DEF: return op_def;
        case ARG_DEF: return arg_def;
        case ATTR_DEF: return attr_def;
        case DEPRECATION: return deprecation;
        case ARG_ATTR_ENTRY: return arg_attr_entry;
        case ARG_ATTRS: return arg_attrs;
        case UNIQUE_ID_ENTRY: return unique_id_entry;
        case TEXT_PAIR: return text_pair;
        case DEBUG_INFO: return debug_info;
        case FRAMES_ENTRY: return frames_entry;
        case FILE_LINE_COL: return file_line_col;
        case TRACES_BY_ID_ENTRY: return traces_by_id_entry;
        case STACK_TRACE: return stack_trace;
        case TRACES_ENTRY: return traces_entry;
        case TRACE_ID_ENTRY: return trace_id_entry;
        case OPAQUE: return none;
    }
    // Reached only by a value that is no enumerator; it reads as a message of unknown fields.
    return none;
}

[[noreturn]] void corrupt() { throw DecodeError(CORRUPT); }

// The wire type a field has when it is not packed. Strings, bytes and messages all share the
// length-delimited one.
int wire_of(Kind k) {
    switch (k) {
        case Kind::Varint: return wire::VARINT;
        case Kind::Fixed32: return wire::FIXED32;
        case Kind::Fixed64: return wire::FIXED64;
        default: return wire::LENGTH;
    }
}

// The wire types of protobuf's groups, which no table lists: a group can only be skipped as an
// unknown field.
constexpr int START_GROUP = 3, END_GROUP = 4;

// A message's bytes read as protobuf reads them: tags of at most five bytes naming a field
// above 0, varints of at most ten, lengths within the message, groups closed in order.
class Reader {
public:
    // `buffer_end`: the end of the bytes read, which a string's text is checked up to
    Reader(std::string_view bytes, int depth, const char* buffer_end = nullptr)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()), buffer_end_(buffer_end ? buffer_end : end_),
          depth_(depth) {}
    const char* buffer_end() const { return buffer_end_; }
    bool done() const { return p_ == end_; }
    const char* at() const { return p_; }

    // The next tag's field number and wire type (false: an end of group, with its number).
    bool tag(uint32_t& number, int& wire_type) {
        // The length is measured after the read, because varint itself allows ten bytes. Five
        // bytes carry 35 bits, so the value needs its own bound of 32. The byte 0x0a, for example,
        // splits into field 1 and wire type 2.
        const char* start = p_;
        const uint64_t t = varint();
        if (p_ - start > 5 || t > 0xffffffffu) corrupt();
        number = static_cast<uint32_t>(t >> 3);
        wire_type = static_cast<int>(t & 7);
        // Three bits can also spell 6 and 7, which are no wire types.
        if (number == 0 || wire_type > 5) corrupt();
        return wire_type != END_GROUP;
    }
    // The next field's number and wire type in a message (not a group): an end of group is
    // refused.
    void field(uint32_t& number, int& wire_type) {
        if (!tag(number, wire_type)) corrupt();
    }
    // Seven bits a byte, the lowest first, with the high bit set on all but the last: 0x96 0x01
    // gives 0x16 + (1 << 7) = 150.
    uint64_t varint() {
        uint64_t v = 0;
        // Ten rounds, with shifts 0 to 63. Of the tenth byte only the lowest bit fits into 64
        // bits; the others are shifted out without an error.
        for (int shift = 0; shift < 70; shift += 7) {
            if (p_ == end_) corrupt();
            const auto byte = static_cast<unsigned char>(*p_++);
            v |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return v;
        }
        corrupt();
    }
    std::string_view take(uint64_t n) {
        // Compared with the bytes left before the pointer moves: a length near 2^64 added to the
        // pointer first would overflow.
        if (n > static_cast<uint64_t>(end_ - p_)) corrupt();
        const char* at = p_;
        p_ += n;
        return {at, static_cast<std::size_t>(n)};
    }
    std::string_view length_delimited() { return take(varint()); }
    // A string field's text: protobuf checks it before its length against its message's end.
    std::string_view text() {
        // The order decides which error is reported. A length that runs past the message but stays
        // within the buffer gives BAD_UTF8 when the bytes it covers are no UTF-8, and CORRUPT from
        // take when they are.
        const uint64_t n = varint();
        if (n > static_cast<uint64_t>(buffer_end_ - p_)) corrupt();
        if (!is_utf8({p_, static_cast<std::size_t>(n)})) throw DecodeError(BAD_UTF8);
        return take(n);
    }

    // Skips the value of an unknown field (a group read to its end).
    void skip(uint32_t number, int wire_type) {
        // Each branch moves past exactly one value, so the reader then stands at the next tag. The
        // number matters for a group alone, whose end must carry the same one.
        switch (wire_type) {
            case wire::VARINT: varint(); return;
            case wire::FIXED64: take(8); return;
            case wire::FIXED32: take(4); return;
            case wire::LENGTH: length_delimited(); return;
            case START_GROUP: return skip_group(number);
            default: corrupt();  // an end of group outside its group
        }
    }
    int depth() const { return depth_; }

private:
    void skip_group(uint32_t number) {
        // Groups count towards the same limit as messages, but one nested too deep is reported as
        // CORRUPT, where a message gives TOO_DEEP. The limit also bounds the recursion between
        // skip and skip_group.
        if (depth_ + 1 > MAX_DEPTH) corrupt();
        ++depth_;
        for (;;) {
            uint32_t n;
            int w;
            if (!tag(n, w)) {
                // The end tag must name the group that is open; 3 opened and 4 closed is refused.
                // The depth goes back down so that groups side by side do not add up.
                if (n != number) corrupt();
                --depth_;
                return;
            }
            skip(n, w);
        }
    }
    const char* p_;
    const char* end_;
    const char* buffer_end_;
    int depth_;
};

// Declared ahead because check_value and check_message call each other for nested messages.
void check_message(std::string_view bytes, Schema schema, int depth, const char* buffer_end);

// A known field's value checked as its kind reads it.
void check_value(Reader& in, const SchemaField& field, int wire_type) {
    // Expects a field that known_field accepted for this wire type, so a number kind arriving
    // length-delimited can only be a repeated one.
    if (wire_type == wire::LENGTH && field.kind != Kind::String && field.kind != Kind::Bytes &&
        field.kind != Kind::Message) {
        // a packed run of a repeated number field
        const std::string_view body = in.length_delimited();
        if (field.kind == Kind::Varint) {
            // A reader over the run alone: a varint whose last byte would lie beyond the run is
            // refused instead of borrowing from the next field.
            Reader packed(body, in.depth(), in.buffer_end());
            while (!packed.done()) packed.varint();
        } else if (body.size() % (field.kind == Kind::Fixed32 ? 4 : 8)) {
            // A run of fixed numbers needs whole elements: 10 bytes of Fixed32 leave 2 over and
            // are refused, while an empty run passes.
            corrupt();
        }
        return;
    }
    switch (field.kind) {
        case Kind::String: in.text(); return;
        case Kind::Bytes: in.length_delimited(); return;
        case Kind::Message:
            // The buffer's end is passed down unchanged, so that text at any depth is checked
            // against the same bound; only the depth grows.
            check_message(in.length_delimited(), field.message, in.depth() + 1, in.buffer_end());
            return;
        // A number in its own wire type has no content to check beyond being complete, which
        // skipping it establishes.
        default: in.skip(field.number, wire_type);
    }
}

// The table row for a field, or null when it has to be treated as unknown.
const SchemaField* known_field(Schema schema, uint32_t number, int wire_type) {
    for (const SchemaField& f : fields_of(schema)) {
        if (f.number != number) continue;
        if (wire_type == wire_of(f.kind)) return &f;
        // a repeated number field also reads packed
        if (f.repeated && wire_type == wire::LENGTH && f.kind != Kind::Message && f.kind != Kind::Bytes &&
            f.kind != Kind::String)
            return &f;
        // A listed number in a wire type that does not fit is read as unknown and skipped, not
        // refused. The search can stop here, as a table lists each number once.
        return nullptr;
    }
    return nullptr;
}

void check_fields(Reader& in, Schema schema) {
    while (!in.done()) {
        uint32_t number;
        int wire_type;
        in.field(number, wire_type);  // an end of group outside its group
        if (const SchemaField* f = known_field(schema, number, wire_type)) check_value(in, *f, wire_type);
        else in.skip(number, wire_type);
    }
}

void check_message(std::string_view bytes, Schema schema, int depth, const char* buffer_end) {
    // Tested before any byte is read, which bounds the recursion through nested messages: depth
    // 100 is still read, 101 is refused.
    if (depth > MAX_DEPTH) throw DecodeError(TOO_DEEP);
    Reader in(bytes, depth, buffer_end);
    check_fields(in, schema);
}

// The whole field that starts at `start` and ends where `in` stands.
std::string_view whole(const char* start, const Reader& in) {
    return {start, static_cast<std::size_t>(in.at() - start)};
}

// An int32 field's value as protobuf reads it from a varint (the low 32 bits).
int64_t int32_of(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Zero is left out, as it is the value a reader assumes for an absent field. A negative number is
// sign-extended to 64 bits and takes ten bytes.
void put_int(std::string& out, uint64_t number, int64_t v) {
    if (v != 0) wire::put_varint_field(out, number, static_cast<uint64_t>(v));
}

// Bytes of a length-delimited field of a one-byte tag.
std::size_t bytes_field_size(std::size_t body) { return 1 + wire::varint_size(body) + body; }

// The map entry written where it stands, its length counted first (no entry copied).
void put_attr_entry(std::string& out, const std::string& key, const std::string& value) {
    wire::put_tag(out, NODE_ATTR, wire::LENGTH);
    // The length must equal what the next two lines write. A key of 1 byte and a value of 2 make 3
    // + 4 = 7.
    wire::put_varint(out, bytes_field_size(key.size()) + bytes_field_size(value.size()));
    wire::put_bytes_field(out, ENTRY_KEY, key);
    wire::put_bytes_field(out, ENTRY_VALUE, value);
}

// The data_types of a node of the attributes `attrs`: a value that holds no type (its oneof's
// member written last, as read_attr_value reads it), or is no AttrValue message, adds none.
uint64_t data_types_of(const AttrMap& attrs) {
    // A union over the four type attributes: a node with two different types in SrcT and DstT sets
    // the bits of both, and an absent attribute adds nothing.
    uint64_t bits = 0;
    for (const char* key : {"T", "dtype", "SrcT", "DstT"}) {
        auto it = attrs.find(key);
        if (it == attrs.end()) continue;
        try {
            const AttrValueRead v = read_attr_value(it->second);
            if (v.holds == ATTR_TYPE) bits |= data_type_bit(static_cast<int64_t>(v.scalar));
        } catch (const std::exception&) {
            // no AttrValue: no type
        }
    }
    return bits;
}

// The one place where a node is encoded: name, op, inputs, device, attributes in the map's order,
// then the rest as it stands. Records with equal parts therefore get equal bytes, whatever field
// order they were read in.
std::string node_bytes(const NodeRecord& n, const AttrMap& attrs, std::string_view rest) {
    std::string out;
    // An estimate for a single allocation, not the exact length. An empty name still counts 2
    // bytes though it is not written, and the 6 per attribute stand for the entry's tag and up to
    // five length bytes.
    std::size_t size = rest.size();
    for (const std::string* field : {&n.name, &n.op, &n.device}) size += bytes_field_size(field->size());
    for (const std::string& input : n.inputs) size += bytes_field_size(input.size());
    for (const auto& [key, value] : attrs) size += 6 + bytes_field_size(key.size()) + bytes_field_size(value.size());
    out.reserve(size);
    // Empty name, op and device are omitted, being the same as absent. Inputs are written even
    // when empty, since dropping one would shift the positions of those after it.
    if (!n.name.empty()) wire::put_bytes_field(out, NODE_NAME, n.name);
    if (!n.op.empty()) wire::put_bytes_field(out, NODE_OP, n.op);
    for (const std::string& input : n.inputs) wire::put_bytes_field(out, NODE_INPUT, input);
    if (!n.device.empty()) wire::put_bytes_field(out, NODE_DEVICE, n.device);
    for (const auto& [key, value] : attrs) put_attr_entry(out, key, value);
    out.append(rest.data(), rest.size());
    return out;
}

constexpr uint32_t NODE_DEBUG_INFO = 6;

}  // namespace

// Compares the common length as unsigned bytes. When one key is the start of the other, the longer
// comes first, unlike std::string's order: "Tidx" sorts before "T". Equal keys give false both
// ways, as a map's ordering requires.
bool AttrKeyOrder::operator()(const std::string& a, const std::string& b) const {
    const int cmp = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (cmp != 0) return cmp < 0;
    return a.size() > b.size();
}

// Strict UTF-8: overlong forms, surrogates and code points above U+10FFFF are refused. An empty
// text passes.
bool is_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n;
        // The allowed second byte, narrowed after four lead bytes. After 0xe0 it starts at 0xa0,
        // so the overlong e0 80 80 fails; after 0xed it ends at 0x9f, so the surrogate ed a0 80
        // fails; 0xf0 and 0xf4 bound the four-byte range in the same way.
        unsigned lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) n = 1;
        else if (c == 0xe0) n = 2, lo = 0xa0;
        else if (c == 0xed) n = 2, hi = 0x9f;
        else if (c >= 0xe1 && c <= 0xef) n = 2;
        else if (c == 0xf0) n = 3, lo = 0x90;
        else if (c >= 0xf1 && c <= 0xf3) n = 3;
        else if (c == 0xf4) n = 3, hi = 0x8f;
        else return false;
        // A character takes n + 1 bytes, the lead included, so exactly n left is one too few. This
        // must come before p[1] is read.
        if (end - p <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int k = 2; k <= n; ++k)
            if ((p[k] & 0xc0) != 0x80) return false;
        p += n + 1;
    }
    return true;
}

// Parses one NodeDef at nesting `depth` and encodes it anew. A text field given twice keeps its
// last value, inputs accumulate, and the checks of nested messages happen on the way, so a record
// is returned only when the whole payload was well formed.
NodeRecord read_node_record(std::string_view payload, int depth, const char* buffer_end) {
    if (depth > MAX_DEPTH) throw DecodeError(TOO_DEEP);
    NodeRecord n;
    AttrMap attrs;
    // Occurrences of one message field are joined end to end: in protobuf, parsing the joined
    // bytes gives the same result as merging the messages.
    std::string debug_info, full_type, unknown;
    bool has_debug_info = false, has_full_type = false;
    Reader in(payload, depth, buffer_end);
    while (!in.done()) {
        const char* start = in.at();
        uint32_t number;
        int wire_type;
        in.field(number, wire_type);
        const bool length = wire_type == wire::LENGTH;
        if (length && number >= NODE_NAME && number <= NODE_DEVICE) {
            // Covers the four text fields, name to device. In another wire type these numbers fall
            // to the last branch and are kept as unknown.
            const std::string_view text = in.text();
            if (number == NODE_NAME) n.name = text;
            else if (number == NODE_OP) n.op = text;
            else if (number == NODE_INPUT) n.inputs.push_back(std::string(text));
            else n.device = text;
        } else if (length && number == NODE_ATTR) {
            // a map entry: its key's last value, its value's occurrences merged
            if (depth + 1 > MAX_DEPTH) throw DecodeError(TOO_DEEP);
            // The entry is one level below the node and its value two, so the value's own check
            // starts at depth + 2.
            Reader entry(in.length_delimited(), depth + 1, in.buffer_end());
            std::string key, value;
            while (!entry.done()) {
                uint32_t k;
                int w;
                entry.field(k, w);
                if (k == ENTRY_KEY && w == wire::LENGTH) {
                    const std::string_view text = entry.text();
                    key = text;
                } else if (k == ENTRY_VALUE && w == wire::LENGTH) {
                    const std::string_view body = entry.length_delimited();
                    check_message(body, ATTR_VALUE, depth + 2, in.buffer_end());
                    // Each occurrence is checked by itself before it is joined, so a broken one
                    // cannot be completed by the bytes of the next.
                    value.append(body.data(), body.size());
                } else {
                    // Unlike the unknown fields of the node, those inside an entry are not kept.
                    entry.skip(k, w);
                }
            }
            // A key given again replaces the whole earlier value; merging happens only within one
            // entry. An entry without a key is stored under the empty key.
            attrs[key] = std::move(value);
        } else if (length && (number == NODE_DEBUG_INFO || number == NODE_FULL_TYPE)) {
            const std::string_view body = in.length_delimited();
            check_message(body, number == NODE_DEBUG_INFO ? ORIGINAL_NAMES : FULL_TYPE, depth + 1, in.buffer_end());
            (number == NODE_DEBUG_INFO ? debug_info : full_type).append(body.data(), body.size());
            (number == NODE_DEBUG_INFO ? has_debug_info : has_full_type) = true;
        } else {
            in.skip(number, wire_type);
            // Taken with its tag, from the position noted before the tag was read, so that it can
            // be written back unchanged.
            const std::string_view field = whole(start, in);
            unknown.append(field.data(), field.size());
        }
    }
    std::string rest;
    // The flags, not the texts, decide: a message that was present but empty is written again as a
    // field of length zero.
    if (has_debug_info) wire::put_bytes_field(rest, NODE_DEBUG_INFO, debug_info);
    if (has_full_type) wire::put_bytes_field(rest, NODE_FULL_TYPE, full_type);
    rest += unknown;
    // Comes after the loop because node_bytes reads the finished name, op, inputs and device from
    // n. The payload itself is not kept.
    n.bytes = std::make_shared<const std::string>(node_bytes(n, attrs, rest));
    n.data_types = data_types_of(attrs);
    return n;
}

// Builds a record from parts instead of bytes. Nothing is checked here: the attribute values must
// already be encoded AttrValue messages, and `rest` whole encoded fields, since both are copied in
// as they are.
NodeRecord make_node_record(std::string name, std::string op, NodeInputs inputs, std::string device,
                            std::vector<std::pair<std::string, std::string>> attrs, std::string_view rest) {
    NodeRecord n;
    n.name = std::move(name);
    n.op = std::move(op);
    n.inputs = std::move(inputs);
    n.device = std::move(device);
    AttrMap by_key;
    // When a key is listed twice the later value replaces the earlier. with_attributes relies on
    // this to override.
    for (auto& [key, value] : attrs) by_key[key] = std::move(value);
    n.bytes = std::make_shared<const std::string>(node_bytes(n, by_key, rest));
    n.data_types = data_types_of(by_key);
    return n;
}

namespace {

// `each(key, value)` for every attribute entry of a node's bytes, in the order written, both
// viewed in the bytes.
template <class Each>
void each_attribute(std::string_view node, Each&& each) {
    // Meant for the bytes of a record, in which each entry has one key and one value. The views
    // handed to `each` point into `node`, so a callback that keeps them must copy, as both
    // node_attributes do.
    wire::Fields f(node);
    while (f.next()) {
        if (!f.is(NODE_ATTR, wire::LENGTH)) {
            f.skip();
            continue;
        }
        std::string_view key, value;
        wire::Fields e(f.bytes());
        while (e.next()) {
            if (e.is(ENTRY_KEY, wire::LENGTH)) key = e.bytes();
            else if (e.is(ENTRY_VALUE, wire::LENGTH)) value = e.bytes();
            else e.skip();
        }
        each(key, value);
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> node_attributes(std::string_view node) {
    std::vector<std::pair<std::string, std::string>> out;
    each_attribute(node, [&](std::string_view key, std::string_view value) { out.emplace_back(key, value); });
    return out;
}

std::vector<std::pair<std::string, std::string>> node_attributes(std::string_view node,
                                                                 const std::vector<std::string>& keys) {
    std::vector<std::pair<std::string, std::string>> out;
    each_attribute(node, [&](std::string_view key, std::string_view value) {
        // Results follow the node's order, not that of `keys`, and a key the node lacks is simply
        // missing from them.
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) out.emplace_back(key, value);
    });
    return out;
}

// What a rebuilt node must carry along besides its links and attributes: the debug information,
// the full type and unknown fields, raw and in order.
std::string node_rest(std::string_view node) {
    std::string out;
    wire::Fields f(node);
    while (f.next()) {
        // The wire type is tested too, because a low number in another wire type is an unknown
        // field and has to be kept.
        const bool link = f.number() <= NODE_ATTR && f.wire_type() == wire::LENGTH;
        const std::string_view field = f.whole();
        if (!link) out.append(field.data(), field.size());
    }
    return out;
}

NodeRecord merged_node(const NodeRecord& base, std::string_view data) {
    // Merging by concatenation: a name, op or device in `data` wins over the base's, its inputs
    // are added after the base's, and an attribute of the same key is replaced. The bytes are
    // copied first, so the base record stays as it was.
    std::string both = *base.bytes;
    both.append(data.data(), data.size());
    return read_node_record(both);
}

namespace {

// The common path of the edits: name, op, device and rest come from n, inputs and attributes from
// the caller. The bytes are encoded again, so they agree with the new parts.
NodeRecord rewritten(const NodeRecord& n, NodeInputs inputs,
                     std::vector<std::pair<std::string, std::string>> attrs) {
    return make_node_record(n.name, n.op, std::move(inputs), n.device, std::move(attrs), node_rest(*n.bytes));
}

bool listed(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// Keeps the named nodes and gives each the inputs at its own index. The names must follow the
// graph's node order.
void GraphRecords::keep_nodes(const std::vector<std::string>& names, std::vector<NodeInputs> inputs) {
    if (names.size() != inputs.size()) fail("[BUG] keep_nodes: a list of inputs per name");
    std::vector<NodeRecord> kept;
    kept.reserve(names.size());
    std::size_t k = 0;
    for (NodeRecord& n : nodes) {
        // One walk over both lists, where k is the next name wanted. With nodes a, b, c, d and
        // names b, d, a is dropped, b taken, c dropped and d taken.
        if (k == names.size() || n.name != names[k]) continue;  // dropped
        // A node whose inputs do not change is moved with its encoding; only the others are
        // encoded again.
        kept.push_back(n.inputs == inputs[k] ? std::move(n) : with_inputs(n, std::move(inputs[k])));
        ++k;
    }
    // A name that is absent or out of order is never matched, so k stops short: names d, b over
    // the nodes a, b, c, d end with k = 1.
    if (k != names.size()) fail("[BUG] keep_nodes: the names are not the graph's nodes in order");
    nodes = std::move(kept);
}

// Takes all attributes over and replaces the complete input list, not single entries.
NodeRecord with_inputs(const NodeRecord& n, NodeInputs inputs) {
    return rewritten(n, std::move(inputs), node_attributes(*n.bytes));
}

// Here `inputs` set to true means that the inputs are dropped as well; false keeps them. Keys in
// `dropped` that the node lacks have no effect.
NodeRecord without_attributes(const NodeRecord& n, const std::vector<std::string>& dropped, bool inputs) {
    std::vector<std::pair<std::string, std::string>> attrs;
    for (auto& entry : node_attributes(*n.bytes))
        if (!listed(dropped, entry.first)) attrs.push_back(std::move(entry));
    return rewritten(n, inputs ? NodeInputs{} : n.inputs, std::move(attrs));
}

// The result has no name, op, inputs, device or rest, so two nodes that agree in the kept
// attributes give equal bytes.
NodeRecord attributes_only(const NodeRecord& n, const std::vector<std::string>& kept) {
    std::vector<std::pair<std::string, std::string>> attrs;
    for (auto& entry : node_attributes(*n.bytes))
        if (listed(kept, entry.first)) attrs.push_back(std::move(entry));
    return make_node_record("", "", {}, "", std::move(attrs));
}

NodeRecord with_attributes(const NodeRecord& n, const std::vector<std::pair<std::string, std::string>>& given) {
    std::vector<std::pair<std::string, std::string>> attrs = node_attributes(*n.bytes);
    attrs.insert(attrs.end(), given.begin(), given.end());  // a key given later holds
    return rewritten(n, n.inputs, std::move(attrs));
}

std::string with_tensor_shape(std::string_view value, std::string_view shape) {
    // the tensor's occurrences merged, its shape's replaced
    std::string tensor;
    // Only the tensor member is carried over; other fields of the value are passed by, and a value
    // without a tensor yields one that holds just the shape.
    wire::Fields f(value);
    while (f.next()) {
        if (f.is(ATTR_TENSOR, wire::LENGTH)) {
            const std::string_view body = f.bytes();
            tensor.append(body.data(), body.size());
        } else {
            f.skip();
        }
    }
    // Fields numbered below the shape go before it and the others after, each group in its own
    // order. An old shape is left out wherever it stood, however often it occurred.
    std::string before, after;
    wire::Fields t(tensor);
    while (t.next()) {
        const bool is_shape = t.is(TENSOR_SHAPE, wire::LENGTH);
        const uint64_t number = t.number();
        const std::string_view field = t.whole();
        if (is_shape) continue;
        (number < TENSOR_SHAPE ? before : after).append(field.data(), field.size());
    }
    wire::put_bytes_field(before, TENSOR_SHAPE, shape);
    std::string out;
    // `before` already ends with the new shape, so the joined text is the complete tensor.
    wire::put_bytes_field(out, ATTR_TENSOR, before + after);
    return out;
}

// Adds serialized GraphDef bytes to what is already held, as protobuf merges: nodes and bad
// consumers accumulate, single numbers take the last value, and the library and debug information
// are joined. A second call continues from the first. The graph is depth 0, so the messages
// directly in it are read at depth 1.
void GraphRecords::merge(std::string_view bytes) {
    Reader in(bytes, 0);
    while (!in.done()) {
        const char* start = in.at();
        uint32_t number;
        int wire_type;
        in.field(number, wire_type);
        const bool length = wire_type == wire::LENGTH;
        if (length && number == GRAPH_NODE) {
            // The end of all the bytes goes along, as a node's texts are checked for UTF-8 up to
            // there and not up to the node's end.
            nodes.push_back(read_node_record(in.length_delimited(), 1, in.buffer_end()));
        } else if (length && (number == GRAPH_LIBRARY || number == GRAPH_DEBUG_INFO)) {
            const std::string_view body = in.length_delimited();
            // Checked in full, though kept only as bytes: a malformed function or stack trace
            // makes the graph fail here instead of being passed on.
            check_message(body, number == GRAPH_LIBRARY ? LIBRARY : DEBUG_INFO, 1, in.buffer_end());
            (number == GRAPH_LIBRARY ? library_ : debug_info_).append(body.data(), body.size());
            (number == GRAPH_LIBRARY ? has_library_ : has_debug_info_) = true;
        } else if (number == GRAPH_VERSION && wire_type == wire::VARINT) {
            version_ = int32_of(in.varint());
        } else if (length && number == GRAPH_VERSIONS) {
            const std::string_view body = in.length_delimited();
            // Checked by the schema first, then walked again for the numbers. The second reader
            // needs no buffer end because versions hold no text.
            check_message(body, VERSIONS, 1, in.buffer_end());
            Reader v(body, 1);
            while (!v.done()) {
                const char* field_start = v.at();
                uint32_t k;
                int w;
                v.field(k, w);
                if (k == VERSIONS_PRODUCER && w == wire::VARINT) producer_ = int32_of(v.varint());
                else if (k == VERSIONS_MIN_CONSUMER && w == wire::VARINT) min_consumer_ = int32_of(v.varint());
                else if (k == VERSIONS_BAD_CONSUMERS && w == wire::VARINT) bad_consumers_.push_back(int32_of(v.varint()));
                else if (k == VERSIONS_BAD_CONSUMERS && w == wire::LENGTH) {
                    // Bad consumers may come one per field or packed in a run; both forms, even
                    // mixed, end in the same list in the order read.
                    Reader packed(v.length_delimited(), 1);
                    while (!packed.done()) bad_consumers_.push_back(int32_of(packed.varint()));
                } else {
                    v.skip(k, w);
                    // Goes to the versions' own store, not to the graph's, so that shell can put
                    // it back inside the versions message.
                    const std::string_view field = whole(field_start, v);
                    versions_unknown_.append(field.data(), field.size());
                }
            }
            has_versions_ = true;
        } else {
            in.skip(number, wire_type);
            const std::string_view field = whole(start, in);
            unknown_.append(field.data(), field.size());
        }
    }
}

// The graph's encoding without its nodes. Fields are written in a fixed order with unknown ones
// last, whatever order they were read in.
std::string GraphRecords::shell() const {
    std::string out;
    if (has_library_) wire::put_bytes_field(out, GRAPH_LIBRARY, library_);
    put_int(out, GRAPH_VERSION, version_);
    // Written whenever a versions message was read, even if all its numbers are zero and its body
    // is therefore empty.
    if (has_versions_) {
        std::string v;
        put_int(v, VERSIONS_PRODUCER, producer_);
        put_int(v, VERSIONS_MIN_CONSUMER, min_consumer_);
        if (!bad_consumers_.empty()) {
            // Always written as one packed run, also when the numbers were read one per field.
            // Zeros are kept here, unlike in put_int, as each element counts.
            std::string packed;
            for (int64_t b : bad_consumers_) wire::put_varint(packed, static_cast<uint64_t>(b));
            wire::put_bytes_field(v, VERSIONS_BAD_CONSUMERS, packed);
        }
        v += versions_unknown_;
        wire::put_bytes_field(out, GRAPH_VERSIONS, v);
    }
    if (has_debug_info_) wire::put_bytes_field(out, GRAPH_DEBUG_INFO, debug_info_);
    out += unknown_;
    return out;
}

std::string GraphRecords::serialized() const {
    std::string out;
    // Copies each record's stored encoding, so a change to a node's name or inputs shows up only
    // if the record was rebuilt, as the editing functions do. Each record must hold its bytes.
    for (const NodeRecord& n : nodes) wire::put_bytes_field(out, GRAPH_NODE, *n.bytes);
    return out + shell();
}

// Returns everything but the nodes to the state of an empty graph, after which shell gives an
// empty text. The flags must go with their texts: one left set would still write a field of length
// zero.
void GraphRecords::clear_shell() {
    library_.clear();
    has_library_ = false;
    version_ = 0;
    has_versions_ = false;
    producer_ = min_consumer_ = 0;
    bad_consumers_.clear();
    versions_unknown_.clear();
    debug_info_.clear();
    has_debug_info_ = false;
    unknown_.clear();
}

}  // namespace npu::graphdef
