// The key of a weight or constant stream: what it holds (the constant at the root of the
// reference chain whose values it holds), the layout its readers read it in, and the range
// of that root it covers. Readers of one key share one stream; a stream of another key is
// another stream, wherever it lies. Plain data, compared field by field.
#pragma once

#include <cstdint>
#include <string>

namespace npu::ir {

// The operand a reader reads a stream as. A reader holds one key for each role it reads a
// constant in: one that reads one root in two roles (a convolution whose data is a slice of
// its own filter) reads two streams. The pack check holds a command's weight field to the
// kernel role and its other fields (data, vectors, op inputs) to the others.
enum class OperandRole {
    Kernel,   // a MAC command's weight stream (a filter, a matrix, the bias laid in)
    Data,     // a MAC command's data
    State,    // a recurrent reader's initial state
    Bias,     // an added per-channel constant (a batch norm's addend, a bias read apart)
    Scale,    // a multiplied per-channel constant (a batch norm's multiplier, PReLU's slopes)
    Operand,  // any other input an op command reads (an element-wise operand, a copy's source)
};
inline const char* role_name(OperandRole r) {
    switch (r) {
    case OperandRole::Kernel: return "kernel";
    case OperandRole::Data: return "data";
    case OperandRole::State: return "state";
    case OperandRole::Bias: return "bias";
    case OperandRole::Scale: return "scale";
    case OperandRole::Operand: return "operand";
    }
    return "operand";
}

struct StreamKey {
    // The root constant, by its identity (uid) and its name for the messages.
    int64_t holder_uid = -1;
    std::string holder;
    // The layout: "values" (the constant's values as they lie, fp16 codes in their order),
    // a layout reader's stream (its command kind, shape and bias laid in), or a layout a
    // reader builds from the constant.
    std::string layout;
    // The bytes of the root it covers: from `first`, `bytes` of them (-1: to the root's end).
    int64_t first = 0, bytes = -1;

    bool empty() const { return holder_uid < 0 && layout.empty(); }
    bool whole() const { return first == 0 && bytes < 0; }
    std::string text() const {
        std::string t = layout + " of " + holder + " #" + std::to_string(holder_uid);
        if (!whole()) t += " bytes " + std::to_string(first) + "+" + (bytes < 0 ? std::string("end") : std::to_string(bytes));
        return t;
    }
    friend bool operator==(const StreamKey& a, const StreamKey& b) {
        return a.holder_uid == b.holder_uid && a.layout == b.layout && a.first == b.first && a.bytes == b.bytes;
    }
    friend bool operator!=(const StreamKey& a, const StreamKey& b) { return !(a == b); }
};

}  // namespace npu::ir
