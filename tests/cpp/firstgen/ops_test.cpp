// The first-generation operators' plain rules: execution states from the inputs' states,
// command levels, and the fixed-width text form.
#include <string>
#include <vector>

#include "firstgen/ops/exec_state.hpp"
#include "firstgen/ops/op_dump.hpp"
#include "test_support.hpp"

using namespace npu::firstgen;

TEST_CASE("execution states: the first deciding input, or the wired-in rule") {
    struct Case {
        std::vector<std::string> inputs;
        std::string of_inputs, wired;
    };
    const std::vector<Case> cases = {
        {{}, "exe", "exe"},
        {{"exe", "exe"}, "exe", "exe"},
        {{"exe", "unknown"}, "unknown", "wait_exe"},
        {{"unknown", "no_exe"}, "unknown", "no_exe"},
        {{"wait_exe", "no_exe"}, "wait_exe", "no_exe"},
        {{"no_exe", "wait_exe"}, "no_exe", "no_exe"},
        {{"exe", "bogus"}, "exe", "wait_exe"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.inputs.size());
        CHECK(exe_info_of_inputs(c.inputs) == c.of_inputs);
        CHECK(exe_info_of_wired_inputs(c.inputs) == c.wired);
    }
}

TEST_CASE("command levels") {
    struct Case {
        CmdLevelFacts facts;
        std::string level;
    };
    const std::vector<Case> cases = {
        {{"Switch_1", false, false}, "WRITE_OP_DATA_AND_CMD"},
        {{"Const", true, true}, "WRITE_OP_INFO"},
        {{"Placeholder", true, true}, "WRITE_OP_DATA"},
        {{"Const", true, false}, "WRITE_OP_DATA"},
        {{"Const", false, true}, "WRITE_OP_CMD"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.facts.type);
        CHECK(cmd_level_of(c.facts) == c.level);
    }
    CHECK(is_graph_output("out"));
    CHECK(is_graph_output("fake_out"));
    CHECK_FALSE(is_graph_output("in"));
}

TEST_CASE("text form: optional lines and fixed-width fields") {
    OpDumpFields f;
    f.index = 12345;  // wider than its field: never cut
    f.name = "n";
    f.shape = "None";
    f.value = "None";
    std::string text = render_op_dump(f);
    CHECK(text.find("name: 12345 n\n") != std::string::npos);
    CHECK(text.find("ref_op") == std::string::npos);
    CHECK(text.find("attr:") == std::string::npos);
    CHECK(text.find("input:\noutput:\n") != std::string::npos);
    f.ref_op = Neighbour{3, "t"};
    f.priv_attr = {5, -1};
    f.inputs = {{0, "a"}};
    text = render_op_dump(f);
    CHECK(text.find("ref_op: t 3\ninput:\n      0    a\noutput:\n") != std::string::npos);
    CHECK(text.find("attr: 0x5, 0x-1, \n") != std::string::npos);
    CHECK(text.substr(text.size() - 73) == std::string(72, '=') + "\n");
}
