// One constant per parameter: a module applied several times reads each of its parameters
// anew at each call, one constant per read. The constants of one parameter that hold the
// same tensor become the first of them, which every reader of any of them reads, so that
// the weight is laid out once; a constant the model returns keeps its own. Plain C++.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace npu::torch_driver {

// A constant operator as the merge reads it: its name, the parameter it reads (its key in
// the state dictionary; none for a constant of the graph itself), and whether the model
// returns it.
struct ConstantRead {
    std::string name;
    std::optional<std::string> parameter;
    bool returned = false;
};

// The constants that become another, by name: {a constant's name: the one it became}. `same`
// says whether constants[a] and constants[b] hold the same tensor (shape, element type and
// values). In list order, each constant of a parameter becomes the first one kept of that
// parameter that holds the same tensor, or is kept itself.
std::unordered_map<std::string, std::string> merged_constants(const std::vector<ConstantRead>& constants,
                                                              const std::function<bool(size_t, size_t)>& same);

}  // namespace npu::torch_driver
