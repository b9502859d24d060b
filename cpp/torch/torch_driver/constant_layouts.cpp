#include "constant_layouts.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/shape_math.hpp"

namespace npu::torch_driver {

std::string unused_name(std::string base, const std::function<bool(const std::string&)>& taken) {
    while (taken(base)) base += "_";
    return base;
}

bool reads_own_layout(const std::string& type, const std::vector<int64_t>& read, const std::vector<int64_t>& computed) {
    static const std::set<std::string> arithmetic{"Add", "Sub", "Mul", "Div"};
    if (!arithmetic.count(type)) return false;
    if (count_at_least_one(read) != count_at_least_one(computed)) return true;
    // the same values of a higher rank (3 or 4): the layout permute of the other operand's
    // rank applies to them, which the computed value's own shape does not take
    return read.size() != computed.size() && read.size() >= 3;
}

ConstantInputs constant_inputs(const torch_ops::tables::NodeKind* kind) {
    using torch_ops::tables::Takes;
    ConstantInputs read;
    if (!kind) return read;
    size_t count = 0;  // the kind's operands
    while (count < torch_ops::tables::MAX_OPERANDS && kind->operands[count].role) ++count;
    for (size_t i = 0; i < count; ++i) {
        const Takes takes = kind->operands[i].takes;
        if (takes != Takes::Laid && takes != Takes::Folded) continue;
        if (read.end == 0) read.first = i;
        read.end = i + 1;
        read.every_computed = takes == Takes::Folded;
    }
    // the last operand may be a list, whose tensors are the operator's inputs from there on
    if (read.end == count && count > 0) read.end = SIZE_MAX;
    return read;
}

void ComputedProducers::note(const std::string& name, const std::string& type, std::vector<std::string> inputs) {
    producers_[name] = Producer{type, std::move(inputs)};
}

bool ComputedProducers::computes_nothing(const std::string& name) {
    auto known = nothing_.find(name);
    if (known != nothing_.end()) return known->second;
    nothing_[name] = false;  // a name read again on its own chain answers no
    auto it = producers_.find(name);
    bool nothing = false;
    if (it != producers_.end()) {
        const Producer& op = it->second;
        nothing = op.type == "TempSlice" || op.type == "Concat";
        for (const std::string& n : op.inputs)
            if (!nothing) nothing = is_computed_(n) && computes_nothing(n);
    }
    return nothing_[name] = nothing;
}

namespace {

// The reads of one parameter through views and ranges of it: whether one reads it whole, and
// the ranges read (each once, in the order met).
struct ParameterReads {
    bool whole = false;
    std::vector<std::string> ranges;
};

// Whether every read of `value` by `reader` is of an input it lays out in a layout of its own.
bool laid_out_only(const ViewedOperator& reader, const std::string& value) {
    for (size_t i = 0; i < reader.inputs.size(); ++i)
        if (reader.inputs[i] == value && (i < reader.laid.first || i >= reader.laid.end)) return false;
    return true;
}

ParameterReads reads_of(const std::string& parameter, const std::map<std::string, std::vector<size_t>>& readers,
                        const std::vector<ViewedOperator>& ops,
                        const std::function<bool(const std::string&)>& returned) {
    ParameterReads reads;
    std::set<std::string> seen;
    // a value and whether it is a range of the parameter (else its bytes in order)
    std::vector<std::pair<std::string, bool>> pending{{parameter, false}};
    const auto read_as_is = [&](const std::string& value, bool range) {
        if (!range) reads.whole = true;
        else if (std::find(reads.ranges.begin(), reads.ranges.end(), value) == reads.ranges.end())
            reads.ranges.push_back(value);
    };
    while (!pending.empty() && !reads.whole) {
        const auto [value, range] = pending.back();
        pending.pop_back();
        if (!seen.insert(value).second) continue;
        if (returned(value)) read_as_is(value, range);
        auto it = readers.find(value);
        if (it == readers.end()) continue;
        for (size_t r : it->second) {
            const ViewedOperator& reader = ops[r];
            const bool first_input = !reader.inputs.empty() && reader.inputs.front() == value;
            if (laid_out_only(reader, value)) continue;  // its layout is a stream of its own
            // a reordering (a transpose) reads the values to compute values of their own
            // order while compiling, a constant of their own
            if (first_input && reader.bytes == Bytes::Reordered) continue;
            if (first_input && (reader.bytes == Bytes::InOrder || reader.bytes == Bytes::Range)) {
                const bool ranged = range || reader.bytes == Bytes::Range;
                pending.emplace_back(reader.name, ranged);
                for (const std::string& piece : reader.outputs) pending.emplace_back(piece, ranged);
            } else {
                read_as_is(value, range);
            }
        }
    }
    return reads;
}

}  // namespace

std::vector<OwnRange> ranges_of_their_own(const std::vector<ViewedOperator>& ops,
                                          const std::set<std::string>& parameters,
                                          const std::function<bool(const std::string&)>& returned,
                                          const std::function<int64_t(const std::string&)>& elements,
                                          const std::function<bool(const std::string&)>& known) {
    std::map<std::string, std::vector<size_t>> readers;
    std::map<std::string, size_t> at;  // where each value is made
    for (size_t i = 0; i < ops.size(); ++i) {
        at.emplace(ops[i].name, i);
        for (const std::string& n : ops[i].outputs) at.emplace(n, i);
    }
    for (size_t i = 0; i < ops.size(); ++i)
        for (const std::string& n : ops[i].inputs) {
            std::vector<size_t>& of = readers[n];
            if (of.empty() || of.back() != i) of.push_back(i);
        }
    std::vector<OwnRange> own;
    for (const ViewedOperator& op : ops) {
        if (!parameters.count(op.name)) continue;
        ParameterReads reads = reads_of(op.name, readers, ops, returned);
        if (reads.whole || reads.ranges.empty()) continue;
        std::stable_sort(reads.ranges.begin(), reads.ranges.end(),
                         [&](const std::string& a, const std::string& b) { return at[a] < at[b]; });
        int64_t read = 0;
        bool all_known = true;
        for (const std::string& r : reads.ranges) {
            read += elements(r);
            all_known = all_known && known(r);
        }
        if (!all_known || read >= elements(op.name)) continue;
        for (const std::string& r : reads.ranges) own.push_back({op.name, r});
    }
    return own;
}

std::set<std::string> unread_views(const std::vector<ViewedOperator>& ops, const std::set<std::string>& roots,
                                   const std::function<bool(const std::string&)>& returned) {
    std::set<std::string> of_roots(roots.begin(), roots.end());  // the roots and their views
    std::vector<size_t> views;
    for (size_t i = 0; i < ops.size(); ++i) {
        const ViewedOperator& op = ops[i];
        const bool view = op.bytes == Bytes::InOrder || op.bytes == Bytes::Range;
        if (!view || op.inputs.empty() || !of_roots.count(op.inputs.front())) continue;
        of_roots.insert(op.name);
        of_roots.insert(op.outputs.begin(), op.outputs.end());
        views.push_back(i);
    }
    std::set<std::string> gone;
    for (bool more = true; more;) {
        more = false;
        std::set<std::string> read;
        for (const ViewedOperator& op : ops)
            if (!gone.count(op.name)) read.insert(op.inputs.begin(), op.inputs.end());
        for (size_t i : views) {
            const ViewedOperator& op = ops[i];
            if (gone.count(op.name)) continue;
            bool used = read.count(op.name) || returned(op.name);
            for (const std::string& piece : op.outputs) used = used || read.count(piece) || returned(piece);
            if (used) continue;
            gone.insert(op.name);
            more = true;
        }
    }
    return gone;
}

bool ComputedProducers::hold_values(const std::vector<std::string>& inputs) {
    return std::none_of(inputs.begin(), inputs.end(),
                        [this](const std::string& n) { return is_computed_(n) && computes_nothing(n); });
}

}  // namespace npu::torch_driver
