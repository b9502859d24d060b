/*
 * Checks the shapes given for a model's inputs against the input count and the traced shapes.
 * `read_dimensions` turns the graph's size reads into one flag per dimension, the form
 * `check_traced_inputs` expects in `read_sizes`; a flagged dimension may differ from the trace.
 * The first mismatch ends the check with a message naming the input.
 */
#include "input_shape_check.hpp"

#include <stdexcept>

#include "common/errors.hpp"
#include "ir/tensor_decode.hpp"

namespace npu::torch_driver {
namespace {

std::string bracketed_shape(const std::vector<int64_t>& shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

std::string dims_text(const std::vector<int64_t>& shape) {
    std::string out;
    for (size_t i = 0; i < shape.size(); ++i) out += (i ? "," : "") + std::to_string(shape[i]);
    return out;
}

}  // namespace

void check_input_count(const std::vector<std::string>& names, size_t given) {
    if (names.size() == given) return;
    std::string listed;
    for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
    const size_t count = names.size();
    fail("[ERROR] the model has " + std::to_string(count) + " input" + (count == 1 ? "" : "s") + " (" + listed +
         "), --input gives " + std::to_string(given) + ": give each with --input NAME=DIM,DIM,...");
}

std::vector<bool> read_dimensions(const SizeReads& reads, size_t rank) {
    std::vector<bool> read(rank, reads.whole);
    const int64_t r = static_cast<int64_t>(rank);
    // At rank 4, -1 marks dimension 3 and -4 marks dimension 0, while 4 and -5 are dropped before
    // they could index outside the vector.
    for (int64_t d : reads.dims)
        if (d >= -r && d < r) read[static_cast<size_t>(d < 0 ? d + r : d)] = true;
    return read;
}

void check_traced_inputs(const std::vector<TracedInput>& inputs, const std::string& flag) {
    for (const TracedInput& in : inputs) {
        // torch makes each input as a float32 tensor: none beyond what the NPU can hold
        try {
            // Comes before the test for a traced shape, so an input whose file kept none still has
            // its size bounded.
            ir::tensor::checked_tensor_bytes(in.given, 4, flag + " " + in.name);
        } catch (const Error& e) {
            // Rethrown with its text unchanged, so callers meet the same exception type here as
            // for a shape mismatch.
            throw std::invalid_argument(e.what());
        }
        if (!in.traced) continue;
        const std::vector<int64_t>& traced = *in.traced;
        const std::string head = "[ERROR] " + flag + " " + in.name + "=" + dims_text(in.given) + ": the model was traced with " +
                                 in.name + " of shape " + bracketed_shape(traced);
        // The ranks must agree before the loop below, which indexes the given shape by the trace's
        // dimensions.
        if (in.given.size() != traced.size())
            throw std::invalid_argument(head + ": " + std::to_string(traced.size()) + " dimensions, not " +
                                        std::to_string(in.given.size()));
        for (size_t d = 0; d < traced.size(); ++d) {
            // A dimension past the end of `read_sizes` counts as fixed. With a trace of [1, 3,
            // 224, 224] and only dimension 0 read, [8, 3, 224, 224] passes and [8, 3, 256, 224] is
            // refused at dimension 2.
            const bool free = d < in.read_sizes.size() && in.read_sizes[d];
            if (!free && in.given[d] != traced[d])
                throw std::invalid_argument(head + ", which fixes dimension " + std::to_string(d) + " at " +
                                            std::to_string(traced[d]) + ": trace the model with the shape it is "
                                            "compiled for");
        }
    }
}

}  // namespace npu::torch_driver
