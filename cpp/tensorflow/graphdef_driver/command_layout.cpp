// Command generation: every operator writes its words, which lie one after another in
// the CMD space, in list order.
#include "host_names.hpp"
#include "passes.hpp"

namespace npu::graphdef_driver {

Op lay_out_commands(Compile& c) {
    Planner planner = c.planner();
    const int64_t word_bytes = to_int(name("UINT_SIZE"), "UINT_SIZE");
    Op last_with_words;
    for (const Op& o : c.op_list()) {
        op::set_cmd_addr(o, planner.space_size("CMD"));
        driver::at_node(o, [&] { op::write_commands(o); });
        const int64_t words = static_cast<int64_t>(op::command_count(o));
        if (words > 0) {
            planner.place_commands(words * word_bytes);
            last_with_words = o;
        }
    }
    if (!last_with_words) fail("[ERROR] the model has no operator with NPU commands: there is nothing to run");
    return last_with_words;
}

}  // namespace npu::graphdef_driver
