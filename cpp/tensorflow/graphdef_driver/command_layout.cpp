// Command generation: every operator writes its words, which lie one after another in
// the CMD space, in list order.
#include "host_names.hpp"
#include "passes.hpp"

namespace npu::graphdef_driver {

Op lay_out_commands(Compile& c) {
    Planner planner = c.planner();
    return driver::lay_out_commands(c.op_list(), planner, to_int(name("UINT_SIZE"), "UINT_SIZE"));
}

}  // namespace npu::graphdef_driver
