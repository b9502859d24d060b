// The window attributes of the convolutions and poolings a graph holds, as TensorFlow's
// shape rules take them, so that a graph TensorFlow's import refuses never compiles (the
// operators read the entries they need and would pass over the others): strides,
// dilations and window sizes hold one entry for each dimension of the data format, each
// at least 1; explicit paddings are given with padding EXPLICIT alone, then a pair for
// each dimension, none negative, none on the batch or the depth.
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "graph_validation.hpp"

namespace npu::graphdef_driver::validation {

namespace {

constexpr size_t WINDOW_ENTRIES = 4;

bool takes_window_attributes(const std::string& op) {
    return op == "Conv2D" || op == "DepthwiseConv2dNative" || op == "Conv2DBackpropInput" || op == "MaxPool" ||
           op == "AvgPool";
}

const AttrDecl* attr_of(const GraphNode& n, const std::string& name) {
    for (const AttrDecl& a : n.attrs)
        if (a.name == name) return &a;
    return nullptr;
}

// The letters of the data format's dimensions in order: "NHWC" or "NCHW" (also for
// NCHW_VECT_C, whose window attributes are given for its four logical dimensions).
std::string dimension_letters(const GraphNode& n) {
    const AttrDecl* a = attr_of(n, "data_format");
    return a && a->kind == "s" && a->s.rfind("NCHW", 0) == 0 ? "NCHW" : "NHWC";
}

std::string attribute_text(const GraphNode& n, const std::string& attr) {
    return "[ERROR] " + node_text(n) + ": attribute '" + attr + "' holds ";
}

std::string values_text(size_t count) { return std::to_string(count) + (count == 1 ? " value" : " values"); }

// strides, dilations, ksize: one entry per dimension, each at least 1 (an absent one
// takes its default, which is within both).
void check_window_list(const GraphNode& n, const std::string& attr, const std::string& letters) {
    const AttrDecl* a = attr_of(n, attr);
    if (!a) return;
    if (a->ints.size() != WINDOW_ENTRIES)
        fail(attribute_text(n, attr) + values_text(a->ints.size()) + ", where it must hold " +
             std::to_string(WINDOW_ENTRIES) + ", one for each dimension of " + letters);
    for (size_t i = 0; i < WINDOW_ENTRIES; ++i)
        if (a->ints[i] < 1)
            fail(attribute_text(n, attr) + std::to_string(a->ints[i]) + " for " + letters[i] +
                 ", where it must hold at least 1");
}

std::string padding_of(const GraphNode& n) {
    const AttrDecl* a = attr_of(n, "padding");
    return a && a->kind == "s" ? a->s : "";
}

void check_explicit_paddings(const GraphNode& n, const std::string& letters) {
    const AttrDecl* a = attr_of(n, "explicit_paddings");
    const size_t count = a ? a->ints.size() : 0;
    const std::string padding = padding_of(n);
    if (padding != "EXPLICIT") {
        if (count != 0)
            fail(attribute_text(n, "explicit_paddings") + values_text(count) + " with padding '" +
                 escaped(padding, '\'') + "', where it must be empty unless padding is 'EXPLICIT'");
        return;
    }
    if (count != 2 * WINDOW_ENTRIES)
        fail(attribute_text(n, "explicit_paddings") + values_text(count) + ", where with padding 'EXPLICIT' it must hold " +
             std::to_string(2 * WINDOW_ENTRIES) + ", a pair for each dimension of " + letters);
    for (size_t i = 0; i < count; ++i) {
        const int64_t pad = a->ints[i];
        const char dim = letters[i / 2];
        const std::string where = std::to_string(pad) + (i % 2 ? " after " : " before ") + dim;
        if (pad < 0) fail(attribute_text(n, "explicit_paddings") + where + ", where it must hold at least 0");
        if (pad != 0 && (dim == 'N' || dim == 'C'))
            fail(attribute_text(n, "explicit_paddings") + where + ", where it must hold 0: only H and W are padded");
    }
}

}  // namespace

void check_window_attributes(const std::vector<GraphNode>& nodes) {
    for (const GraphNode& n : nodes) {
        if (!takes_window_attributes(n.op)) continue;
        const std::string letters = dimension_letters(n);
        check_window_list(n, "strides", letters);
        check_window_list(n, "dilations", letters);
        check_window_list(n, "ksize", letters);
        check_explicit_paddings(n, letters);
    }
}

}  // namespace npu::graphdef_driver::validation
