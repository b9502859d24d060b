// PoolCmd: max or average pooling over a window of at most 15 x 15. The batch is folded
// into the height, and the channels are cut into slices of Config.OP_FP16_UNIT_CHANNEL,
// one op command per slice covering the whole plane.
#include "bind_command_classes.hpp"
#include "op_kinds.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "bind_op_request.hpp"
#include "op_tiler.hpp"
#include "tables_data_move.hpp"
#include "bind_traffic.hpp"
#include "request_traffic.hpp"

namespace npu::instr {
namespace {

using tables::POOL;

// Reads and converts the whole request before build_pool starts, so a bad value is reported while
// the stream is still empty.
PoolRequest read_pool_request(py::handle attrs) {
    PoolRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    r.data_addr = op::get_int(attrs, "data_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    r.out_format = op::get_text(attrs, "out_format");
    r.data_format = op::get_text(attrs, "data_format");
    r.out_scale = op::get_number(attrs, "out_scale");
    r.data_scale = op::get_number(attrs, "data_scale");
    // The host object is kept beside the converted vector so that the error can quote the shape as
    // the caller gave it.
    py::object shape_value = item(attrs, "shape");
    const std::vector<int64_t> shape = to_int_vector(shape_value, "shape");
    if (shape.size() != 4) fail("[ERROR] pool shape " + str_of(shape_value) + " error");
    const std::string pool_mode = op::get_text(attrs, "pool_mode");
    r.pool_height = op::get_int(attrs, "pool_height");
    r.pool_width = op::get_int(attrs, "pool_width");
    // Max pooling never reads "pool_h_w", so such a request may leave it out; average pooling must
    // carry it, since it becomes the parameter.
    if (pool_mode == "MaxPool") {
        r.mode = 0;
        r.para = 0;
    } else if (pool_mode == "AvgPool") {
        r.mode = 1;
        r.para = op::get_int(attrs, "pool_h_w");
    } else {
        fail("[BUG] pool_mode " + pool_mode + " error");
    }
    r.data_channel_bias_width = op::get_int(attrs, "data_channel_bias_width");
    r.out_channel_bias_width = op::get_int(attrs, "out_channel_bias_width");
    r.data_width_bias_width = op::get_int(attrs, "data_width_bias_width");
    r.out_width_bias_width = op::get_int(attrs, "out_width_bias_width");
    // The batch folds into the height: shape [2, 8, 16, 32] gives height 16, width 16 and channel
    // 32.
    r.height = checked_mul(shape[0], shape[1]);
    r.width = shape[2];
    r.channel = shape[3];
    return r;
}

// Counted from the request alone, by reading it a second time; the finished result is not needed.
traffic::Traffic pool_traffic(py::handle attrs, py::handle) { return traffic::of_pool(read_pool_request(attrs)); }

void bind_pool(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        CommandStream out;
        // The slice size is asked for on each call and passed in, so build_pool itself does not
        // depend on the host's configuration.
        build_pool(out, read_pool_request(attrs), to_int(config_attr("OP_FP16_UNIT_CHANNEL"), "Config.OP_FP16_UNIT_CHANNEL"));
        return op::finish(self, out);
    }, py::arg("attrs"));
}

CommandDescriptor pool_descriptor() {
    CommandDescriptor d = op_kind(16, "Pool", "PoolCmd", "POOL_INS_NUM", tables::POOL, ONE_IN_FORMAT_KEYS, ONE_IN_SCALE_KEYS);
    d.bind = &bind_pool;
    // The guard turns a read failure into zero counts here, whereas the same failure in gen_cmd
    // reaches the caller.
    d.traffic = &op::guarded<&pool_traffic>;
    return d;
}
const KindRegistration pool_kind(pool_descriptor());

}  // namespace
}  // namespace npu::instr
