#include "upsample_plan.hpp"

#include "common/data_formats.hpp"
#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "lowering/copy.hpp"
#include "lowering/transpose.hpp"

namespace npu::torch_ops::upsample {
namespace {

// The product of the entries [from, to) of `shape`.
int64_t product(const Shape& shape, size_t from, size_t to) {
    int64_t p = 1;
    for (size_t i = from; i < to; ++i) p = checked_mul(p, shape[i]);
    return p;
}

// The matrices a transpose reads from the six-axis `shape` it writes: the axes before
// `start` are the batch, the axes start..cross its columns and the axes after `cross`
// its rows, as they are read.
Matrices matrices(const Shape& shape, size_t start, size_t cross) {
    return {product(shape, 0, start), product(shape, cross + 1, shape.size()), product(shape, start, cross + 1)};
}

}  // namespace

Plan plan(const Shape& in, int64_t s) {
    if (in.size() != 4 || s < 1)
        fail("[BUG] an upsampling plan needs four axes and a factor of 1 or more, not " + list_text(in) + " by " +
             std::to_string(s));
    const int64_t n = in[0], h = in[1], w = in[2], c = in[3];
    Plan p;
    p.factor = s;
    p.copies = checked_mul(s, s);
    p.concat_out_shape = {n, h, w, checked_mul(c, p.copies)};
    p.permute1_out_shape = {n, h, s, c, w, s};
    p.permute2_out_shape = {n, h, s, w, s, c};
    p.out_shape = {n, checked_mul(h, s), checked_mul(w, s), c};
    p.positions = product(in, 0, 3);
    p.channels = c;
    p.out_channels = p.concat_out_shape[3];
    p.first = matrices(p.permute1_out_shape, 2, 3);
    p.second = matrices(p.permute2_out_shape, 3, 4);
    return p;
}

int64_t tmp_size(const Plan& p) { return checked_mul(count_at_least_one(p.out_shape), F16_SIZE); }

void commands(lower::CommandRun& run, const Plan& p, int64_t data_addr, int64_t out_addr, int64_t tmp_addr,
              const lower::Settings& s) {
    for (int64_t k = 0; k < p.copies; ++k) {
        lower::CopyForm f;
        f.shape = {1, p.positions, p.channels};
        f.data_channel_bias_width = p.channels;
        f.out_channel_bias_width = p.out_channels;
        f.data_addr = data_addr;
        f.out_addr = checked_add(out_addr, checked_mul(p.copy_offset(k), F16_SIZE));
        lower::copy(run, f, s);
    }
    lower::transpose(run, out_addr, tmp_addr, p.first.batch, p.first.rows, p.first.cols, s);
    lower::transpose(run, tmp_addr, out_addr, p.second.batch, p.second.rows, p.second.cols, s);
}

}  // namespace npu::torch_ops::upsample
