// The check of the input shapes a PyTorch compile is given, before anything of the model
// runs: as many shapes as the model has inputs, each one the traced graph can take (the
// dimensions a trace fixed kept, those the graph reads back as sizes free). Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace npu::torch_driver {

// Refuses a count of given input shapes that is not the model's count of inputs, naming the
// inputs (`names`, the model's forward arguments): "[ERROR] the model has 2 inputs (x, y),
// --input gives 1: ...".
void check_input_count(const std::vector<std::string>& names, size_t given);

// How the graph reads one input's size back (aten::size): whole, or by the dimensions
// listed, as the graph gives them (a negative one from the end).
struct SizeReads {
    bool whole = false;
    std::set<int64_t> dims;
};

// Which of the `rank` dimensions `reads` reads back: all when the whole size is read; a
// dimension outside the rank is none of them.
std::vector<bool> read_dimensions(const SizeReads& reads, size_t rank);

// One forward argument of the model: its name, the shape it was traced with (none when
// the file keeps no traced inputs), which dimensions the graph reads back as sizes (a
// trace keeps those dimensions free; every other one is fixed), and the shape given.
struct TracedInput {
    std::string name;
    std::optional<std::vector<int64_t>> traced;
    std::vector<bool> read_sizes;  // by dimension; all read when the whole size is read
    std::vector<int64_t> given;
};

// Refuses a given input shape that the traced graph cannot take: a float32 tensor of more
// bytes than an NPU address space holds (before torch makes any), another rank than the
// trace's, or another size in a dimension the trace fixed. Throws std::invalid_argument
// with the "[ERROR] " line, which names `flag` (how the shapes were given).
void check_traced_inputs(const std::vector<TracedInput>& inputs, const std::string& flag);

}  // namespace npu::torch_driver
