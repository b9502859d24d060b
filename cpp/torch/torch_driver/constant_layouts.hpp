// How each model constant is laid out for the operators that read it. A converter may
// rewrite the record of a constant it reads (an arithmetic operand broadcast to the other
// operand's shape, or given its rank); a constant several operators read in different
// layouts is held once per layout. These are the decisions, plain C++; the host edge
// (bind_constant_layouts.cpp) reads the records and makes the constants.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace npu::torch_driver {

// A record's shape; none when the record gives none.
using RecordShape = std::optional<std::vector<int64_t>>;

// The readers of one constant that read it in one layout, by their position in the reads.
struct LayoutGroup {
    RecordShape shape;
    std::vector<size_t> readers;
    bool output = false;  // a model output reads the constant as given, in this group
};

// The reads of one constant grouped by the shape each reads, in walk order; the group of
// the shape as given (`given`) first when a reader or a model output (`returned`) reads it
// so. The first group keeps the constant; each other group's readers read one of their own.
std::vector<LayoutGroup> layout_groups(const std::vector<RecordShape>& reads, const RecordShape& given, bool returned);

// `base`, with "_" added until `taken` says no to it: the name of a constant made for a reader.
std::string unused_name(std::string base, const std::function<bool(const std::string&)>& taken);

// Whether an operator of `type` reads a computed constant through a constant of its own,
// laid out as its converter rewrote the record (`read_count` elements where inference gave
// `computed_count`): an arithmetic operator that reads its operand broadcast in full. The
// value's own operator holds only the values it computes.
bool reads_own_layout(const std::string& type, int64_t read_count, int64_t computed_count);

// The inputs [first, end) an operator of `type` reads as constants laid out while compiling:
// a product's or convolution's weight and bias (read so where the value holds nothing while
// compiling: a slice, a join), a batch norm's weight, bias, mean and variance (every value
// computed while compiling, which its fold reads as constants). None for other types.
struct ConstantInputs {
    size_t first = 0, end = 0;
    bool every_computed = false;  // else only a value that holds nothing while compiling
};
ConstantInputs constant_inputs(const std::string& type);

// The operators converted so far, by name, as far as the question "does this value hold
// nothing while compiling" needs them: a slice or a join holds no value, nor an operator
// over one. A product reading such a value as its weight reads torch's value of it as a
// constant of its own.
class ComputedProducers {
public:
    // `is_computed` says whether a name is a value inference computed while compiling.
    explicit ComputedProducers(std::function<bool(const std::string&)> is_computed)
        : is_computed_(std::move(is_computed)) {}

    void note(const std::string& name, const std::string& type, std::vector<std::string> inputs);
    // Whether the computed value `name` comes from operators that hold nothing.
    bool computes_nothing(const std::string& name);

private:
    struct Producer {
        std::string type;
        std::vector<std::string> inputs;
    };
    std::function<bool(const std::string&)> is_computed_;
    std::map<std::string, Producer> producers_;
    std::map<std::string, bool> nothing_;
};

}  // namespace npu::torch_driver
