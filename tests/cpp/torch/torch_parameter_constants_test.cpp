// One constant per parameter, and the names of the operators behind the outputs, of the
// PyTorch driver (torch_driver/parameter_constants, torch_driver/output_names).
#include <set>

#include "test_support.hpp"
#include "torch/torch_driver/output_names.hpp"
#include "torch/torch_driver/parameter_constants.hpp"

using namespace npu;
using namespace npu::torch_driver;

TEST_CASE("the constants of one parameter holding one tensor become the first of them") {
    // a module applied three times (w.1, w.2, w.3 read fc.weight); w.4 reads it too but the
    // converters changed its tensor; b.1 is returned; c.1 belongs to the graph itself
    const std::vector<ConstantRead> constants = {
        {"w.1", "fc.weight", false}, {"b.1", "fc.bias", true},   {"w.2", "fc.weight", false},
        {"w.4", "fc.weight", false}, {"b.2", "fc.bias", false},  {"c.1", std::nullopt, false},
        {"w.3", "fc.weight", false}, {"b.3", "fc.bias", false},  {"w.5", "fc.weight", false}};
    const std::vector<int> tensor = {1, 2, 1, 3, 4, 1, 1, 4, 3};  // the tensor each holds
    const auto same = [&](size_t a, size_t b) { return tensor[a] == tensor[b]; };
    const auto merged = merged_constants(constants, same);
    const std::unordered_map<std::string, std::string> expected = {
        {"w.2", "w.1"}, {"w.3", "w.1"}, {"w.5", "w.4"}, {"b.3", "b.2"}};
    CHECK(merged == expected);

    // nothing alike: nothing merged
    CHECK(merged_constants(constants, [](size_t a, size_t b) { return a == b; }).empty());
    CHECK(merged_constants({}, same).empty());
}

TEST_CASE("an output copy is named by its position, past the names the list holds") {
    const std::set<std::string> taken = {"output_0", "output_0_1", "output_1_2"};
    const auto is_taken = [&](const std::string& n) { return taken.count(n) > 0; };
    const std::pair<size_t, const char*> cases[] = {{0, "output_0_2"}, {1, "output_1"}, {2, "output_2"}, {10, "output_10"}};
    for (const auto& [position, name] : cases) CHECK(output_copy_name(position, is_taken) == name);

    CHECK(std::string(output_view_type("Gru")) == "SubGru");
    CHECK(std::string(output_view_type("Split")) == "SubSplit");
    CHECK(output_view_type("Conv2d") == nullptr);
    CHECK(output_view_type("SubGru") == nullptr);
}
