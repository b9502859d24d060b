#include "element_types.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "ir/graphdef_fields.hpp"
#include "ir/node_def_record.hpp"

namespace npu::driver {
namespace {

// TensorFlow's element types by number (types.proto).
const char* const DTYPE_NAMES[] = {
    "invalid", "float", "double", "int32", "uint8", "int16", "int8", "string", "complex64", "int64", "bool",
    "qint8", "quint8", "qint32", "bfloat16", "qint16", "quint16", "uint16", "complex128", "half", "resource",
    "variant", "uint32", "uint64",
};
constexpr int64_t DT_FLOAT = 1, DT_DOUBLE = 2, DT_BOOL = 10, DT_BFLOAT16 = 14, DT_HALF = 19;

// The types that read only the shape of their input.
bool reads_shape_alone(const std::string& op) { return op == "Shape" || op == "Rank" || op == "Size" || op == "ShapeN"; }

bool passes_on(const std::string& op) { return op == "Identity" || op == "StopGradient"; }

// The element type a node computes: its T, or a source's dtype; none when it has neither.
std::optional<std::pair<std::string, int64_t>> data_type(const TypedNode& n) {
    std::optional<std::pair<std::string, int64_t>> found;
    for (const auto& [key, value] : n.attrs) {
        if (key != "T" && key != "dtype") continue;
        const graphdef::AttrValueRead v = graphdef::read_attr_value(value);
        if (v.holds == graphdef::ATTR_TYPE) found = std::make_pair(key, static_cast<int64_t>(v.scalar));
    }
    return found;
}

std::string refusal(const TypedNode& n, const std::string& attr, int64_t dtype) {
    return "[ERROR] " + n.name + " " + n.op + " of run-time data: its attribute " + attr + " is " + dtype_name(dtype) +
           ", where the NPU computes float, half, bfloat16, double or bool data (as fp16) alone";
}

}  // namespace

std::string dtype_name(int64_t dtype) {
    constexpr int64_t count = sizeof(DTYPE_NAMES) / sizeof(DTYPE_NAMES[0]);
    return dtype > 0 && dtype < count ? DTYPE_NAMES[dtype] : "type " + std::to_string(dtype);
}

bool computed_type(int64_t dtype) {
    return dtype == DT_FLOAT || dtype == DT_HALF || dtype == DT_BFLOAT16 || dtype == DT_DOUBLE || dtype == DT_BOOL;
}

std::optional<std::string> run_time_type_refusal(const std::vector<TypedNode>& nodes) {
    std::map<std::string, const TypedNode*> by_name;
    for (const TypedNode& n : nodes) by_name.emplace(n.name, &n);
    // The nodes whose output is run-time data, grown from the Placeholders along the data
    // inputs until nothing changes (the graph need not be in dependency order).
    std::set<std::string> run_time;
    for (const TypedNode& n : nodes)
        if (n.op == "Placeholder") run_time.insert(n.name);
    for (bool grew = true; grew;) {
        grew = false;
        for (const TypedNode& n : nodes) {
            if (run_time.count(n.name) || reads_shape_alone(n.op)) continue;
            // a Switch passes on its data input: its predicate only chooses the branch
            const size_t data_inputs = n.op == "Switch" ? std::min<size_t>(1, n.inputs->size()) : n.inputs->size();
            for (size_t k = 0; k < data_inputs; ++k) {
                const std::string* from = n.inputs->node(k);
                if (from && !n.inputs->control(k) && run_time.count(*from)) {
                    run_time.insert(n.name);
                    grew = true;
                    break;
                }
            }
        }
    }
    // A source whose data something reads (through Identity nodes alone).
    std::set<std::string> read_sources;
    for (const TypedNode& n : nodes) {
        if (!run_time.count(n.name) || n.op == "Placeholder") continue;
        const auto type = data_type(n);
        if (type && !computed_type(type->second) && !passes_on(n.op)) return refusal(n, type->first, type->second);
        if (reads_shape_alone(n.op)) continue;
        for (size_t k = 0; k < n.inputs->size(); ++k)
            if (const std::string* from = n.inputs->node(k); from && !n.inputs->control(k)) read_sources.insert(*from);
    }
    for (const TypedNode& n : nodes) {
        if (n.op != "Placeholder" || !read_sources.count(n.name)) continue;
        const auto type = data_type(n);
        if (type && !computed_type(type->second)) return refusal(n, type->first, type->second);
    }
    return std::nullopt;
}

}  // namespace npu::driver
