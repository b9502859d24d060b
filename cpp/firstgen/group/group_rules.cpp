#include "group_rules.hpp"

#include <cstdint>
#include <string_view>

#include "common/errors.hpp"

namespace npu::firstgen {

namespace {
// The devices compared as views: a device of another length is told apart by its length
// alone (the planner admits every operator of the compile).
using namespace std::string_view_literals;
bool runs_nowhere(const std::string& device) { return device == "skip"sv || device == "ignore"sv; }
}  // namespace

void admit_operator(GroupState& group, const std::string& device, size_t consumers) {
    if (!group.extended) fail("[BUG] this group cannot be extended!");
    if (consumers > 1) group.extended = false;
    if (runs_nowhere(device)) return;
    if (group.device == "ignore"sv) {
        group.device = device == "cpu_npu"sv ? "npu" : device;
        return;
    }
    if (device != group.device) fail("[BUG] group device is not equal to op device");
}

std::string group_heading(int64_t index, const GroupState& group, bool float16) {
    return "Group index: " + std::to_string(index) + ", extended: " + (group.extended ? "True" : "False") +
           ", device: " + group.device + "\nFLOAT16: " + (float16 ? "True" : "False") + "\n";
}

}  // namespace npu::firstgen
