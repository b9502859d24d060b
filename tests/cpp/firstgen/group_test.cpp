// How a group of first-generation operators takes an operator, and its text heading.
#include <string>

#include "common/errors.hpp"
#include "firstgen/group/group_rules.hpp"
#include "test_support.hpp"

using namespace npu::firstgen;

TEST_CASE("a group's device: skip and ignore never decide it, cpu_npu fixes npu, later ones must match") {
    GroupState g;
    admit_operator(g, "skip", 1);
    admit_operator(g, "ignore", 0);
    CHECK(g.device == "ignore");
    admit_operator(g, "cpu_npu", 1);
    CHECK(g.device == "npu");
    admit_operator(g, "npu", 0);
    admit_operator(g, "skip", 1);
    // The operator's device is compared as given, so "cpu_npu" no longer matches once an earlier
    // "cpu_npu" has set the group to "npu". With one reader, the refused operator leaves the group
    // open.
    CHECK_THROWS_WITH(admit_operator(g, "cpu_npu", 1), "[BUG] group device is not equal to op device");
    CHECK(g.extended);

    GroupState other;
    // Only the exact name "cpu_npu" turns into "npu"; a longer name that starts with it is kept
    // whole.
    admit_operator(other, "cpu_npu_cpu", 0);
    CHECK(other.device == "cpu_npu_cpu");
    GroupState empty;
    admit_operator(empty, "", 0);
    CHECK(empty.device.empty());
}

TEST_CASE("an operator with two readers closes the group, even when it fails the device check") {
    GroupState g;
    admit_operator(g, "npu", 2);
    CHECK_FALSE(g.extended);
    // Matching device and zero readers don't help here: the two readers of the operator before
    // have already closed the group.
    CHECK_THROWS_WITH(admit_operator(g, "npu", 0), "[BUG] this group cannot be extended!");

    GroupState h;
    admit_operator(h, "npu", 1);
    // The reader count takes effect although the device check throws, so a caller that catches the
    // error holds a closed group.
    CHECK_THROWS_WITH(admit_operator(h, "cpu", 2), "[BUG] group device is not equal to op device");
    CHECK_FALSE(h.extended);
}

TEST_CASE("the heading of a group's text") {
    GroupState g;
    CHECK(group_heading(1, g, false) == "Group index: 1, extended: True, device: ignore\nFLOAT16: False\n");
    g.extended = false;
    g.device = "npu";
    CHECK(group_heading(3, g, true) == "Group index: 3, extended: False, device: npu\nFLOAT16: True\n");
}
