/*
 * Splits a depthwise convolution into units that fit the cache and writes a copy in, a convolution
 * and a copy out for each. unit_in_out_hw chooses the unit size, units walks the output with it,
 * and tiled_commands hands each unit to unit_commands, passing the returned command address on to
 * the next. All units share the same two cache tiles, so their commands have to take effect in the
 * order written. The walk and cache_out_addr must be given the same unit size. No state is kept
 * between calls.
 */
#include "dwconv_units.hpp"

#include <algorithm>

#include "commands/instr_gen/op_words.hpp"
#include "common/address_spaces.hpp"
#include "common/data_formats.hpp"
#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::dwconv {
namespace {

// Bounds-checked read of a shape, stride or padding entry; `what` names the list in the error.
// fail_index has to leave the function, as the read follows it directly.
int64_t at(const Dims& v, size_t i, const char* what) {
    if (i >= v.size())
        fail_index(std::string(what) + " index " + std::to_string(i) + " out of range (" +
                   std::to_string(v.size()) + " entries)");
    return v[i];
}

// A count the arithmetic divides by or steps with: 0 or less can only be a bad request.
int64_t positive(int64_t v, const char* what) {
    if (v < 1) fail("[ERROR] dsconv " + std::string(what) + " must be 1 or more, not " + std::to_string(v));
    return v;
}

// Bytes of a block of 16-bit elements: the product starts at S16_SIZE, so callers pass element
// counts only. With two bytes per element, {3, 3, 32} gives 576. Each step goes through
// checked_mul.
int64_t bytes(std::initializer_list<int64_t> counts) {
    int64_t n = S16_SIZE;
    for (int64_t c : counts) n = checked_mul(n, c);
    return n;
}

struct Strides {
    int64_t s_h, s_w;
};

// Reads entries 1 and 2 of an NHWC stride list; the batch and channel strides are not looked at.
Strides strides_of(const Dims& strides) {
    return {positive(at(strides, 1, "strides"), "stride height"), positive(at(strides, 2, "strides"), "stride width")};
}

// The device address of `offset` bytes into the space of an io type, as the memory
// planner composes it (the base ORed in).
int64_t tensor_address(const std::string& io_type, int64_t offset) { return space_base(space_of_role(io_type)) | offset; }
// The OR equals an addition only while the offset shares no set bit with the base.
int64_t cache_address(int64_t offset) { return BASE_CACHE_ADDR | offset; }

// One band of a direction: where its input starts in the unpadded tensor, how many input
// positions are copied, the paddings before and after, and the outputs it makes.
struct Band {
    // pad_before + copy + pad_after equals the input extent the band's outputs need; clipping only
    // moves positions from copy to the paddings.
    int64_t pad_before = 0, pad_after = 0, copy = 0, copy_index = 0, out = 0;
};

// Example with 10 inputs and 10 outputs, filter 3, stride 1, padding 1, units of 4 outputs from 6
// inputs. At output 0 the window starts at -1, giving pad_before 1 and 5 copied from 0. At output
// 4 it copies 6 from 3. At output 8 two outputs are left, needing 4 inputs from 7: 3 are copied
// and pad_after is 1.
Band band(int64_t out_index, int64_t unit_out, int64_t unit_in, int64_t total_out, int64_t total_in, int64_t stride,
          int64_t filter, int64_t pad_before) {
    Band b;
    int64_t real_in = unit_in;
    b.out = unit_out;
    // The last band makes only the outputs that are left, so its input extent is worked out again:
    // n outputs read (n - 1) * stride + filter positions.
    if (out_index + unit_out >= total_out) {
        b.out = total_out - out_index;
        real_in = b.out * stride + filter - stride;
    }
    b.copy = real_in;
    b.copy_index = out_index * stride - pad_before;
    // The front is clipped before the end is tested, because the end test needs the final start
    // and the already shortened copy.
    if (b.copy_index < 0) {
        b.pad_before = -b.copy_index;
        b.copy -= b.pad_before;
        b.copy_index = 0;
    }
    // The padding behind the tile follows from where the input ends, so the requested bottom and
    // right paddings are not needed.
    if (b.copy_index + b.copy > total_in) {
        b.pad_after = b.copy - (total_in - b.copy_index);
        b.copy -= b.pad_after;
    }
    return b;
}

// Catches the all-zero unit that unit_in_out_hw returns for a cache that is too small. A zero
// output size would also keep the loops in units from advancing.
void check_unit(const UnitSize& u) {
    if (u.out_h < 1 || u.out_w < 1 || u.in_h < 1 || u.in_w < 1)
        fail("[ERROR] dsconv unit of " + std::to_string(u.out_h) + "x" + std::to_string(u.out_w) +
             " outputs from " + std::to_string(u.in_h) + "x" + std::to_string(u.in_w) +
             " inputs: the cache holds no unit, so the convolution cannot be computed in units");
}

// Shape is the tile as height, width, channels; the channel and width arguments give the extents
// of the tensors the tile is read from and written to. One format serves both sides. cmd_addr is
// left for append_copy to set.
instr::copy::CopyRequest copy_request(const Dims& shape, int64_t data_channel, int64_t data_width,
                                      int64_t out_channel, int64_t out_width, int64_t data_addr, int64_t out_addr,
                                      const std::string& format) {
    instr::copy::CopyRequest r;
    r.shape = shape;
    r.data_channel_bias_width = data_channel;
    r.data_width_bias_width = data_width;
    r.out_channel_bias_width = out_channel;
    r.out_width_bias_width = out_width;
    r.data_addr = data_addr;
    r.out_addr = out_addr;
    r.data_format = r.out_format = format;
    return r;
}

// Stores cmd_addr in the caller's request, so the record kept of the unit shows it too. The
// returned address comes from the words actually appended, which stays right however many commands
// the copy takes.
int64_t append_copy(instr::CommandStream& out, instr::copy::CopyRequest& r, int64_t cmd_addr, int64_t unit_channel) {
    r.cmd_addr = cmd_addr;
    const instr::copy::CopyGeometry g = instr::copy::copy_geometry(r);
    instr::copy::CopyParams p;
    p.unit_channel = unit_channel;
    // Scale 1.0 on both sides: the copy moves the tile without rescaling it.
    p.data_scale_bits = p.out_scale_bits = instr::op::scale_word(1.0);
    const size_t before = out.words().size();
    instr::copy::append_copy_cmds(out, r, g, p);
    return checked_add(cmd_addr, checked_mul(static_cast<int64_t>(out.words().size() - before), UINT_SIZE));
}

}  // namespace

// The match is exact, so a lower-case name fails as well.
WeightLayout weight_layout(const std::string& w_format) {
    if (w_format == "HWCM") return WeightLayout::HWCM;
    if (w_format == "CMHW") return WeightLayout::CMHW;
    fail("[ERROR] dsconv weight format: " + w_format + " unsupport!");
}

Kernel kernel_of(const Dims& in_shape, const Dims& w_shape, WeightLayout layout) {
    Kernel k;
    if (layout == WeightLayout::HWCM) {
        k.f_h = at(w_shape, 0, "w_shape");
        k.f_w = at(w_shape, 1, "w_shape");
        k.channel = at(w_shape, 2, "w_shape");
        k.multi = at(w_shape, 3, "w_shape");
    } else {
        k.f_h = at(w_shape, 2, "w_shape");
        k.f_w = at(w_shape, 3, "w_shape");
        // Checked before it is used as the divisor on the next line.
        k.channel = positive(at(in_shape, 3, "in_shape"), "input channel count");
        // The first weight dimension holds C * M: 64 with 32 input channels gives a multiplier of
        // 2. A value below the channel count gives 0, which the check below refuses.
        k.multi = floor_div(at(w_shape, 0, "w_shape"), k.channel);
    }
    positive(k.f_h, "kernel height");
    positive(k.f_w, "kernel width");
    positive(k.channel, "input channel count");
    positive(k.multi, "channel multiplier");
    return k;
}

// Example: 112x112 outputs, 32 channels, 3x3 kernel, multiplier 1, stride 1. A cache of 262144
// bytes holds 4096 positions per channel; a full-width band reads 114 columns, so out_h = (4096 -
// 2 * 114) / (114 + 112) = 17 and in_h = 19. With 16384 bytes one full-width row does not fit, and
// out_w = (256 - 3 * 2) / (3 + 1) = 62 with in_w = 64.
UnitSizing unit_in_out_hw(const Dims& in_shape, const Dims& w_shape, const Dims& out_shape,
                          const std::string& w_format, const Dims& strides, int64_t cache_size) {
    const int64_t total_out_h = positive(at(out_shape, 1, "out_shape"), "output height");
    const int64_t total_out_w = positive(at(out_shape, 2, "out_shape"), "output width");
    const Kernel k = kernel_of(in_shape, w_shape, weight_layout(w_format));
    const auto [s_h, s_w] = strides_of(strides);

    // Starts as all zeros and is returned that way when one pixel does not fit; units refuses such
    // a size later.
    UnitSizing r;
    // One output pixel with its window is the least a unit holds.
    if (align_4B(bytes({k.f_h, k.f_w, k.channel})) + align_4B(bytes({k.multi, k.channel})) > cache_size) return r;

    // Both tiles grow in proportion to the channel count, so dividing it out leaves a budget in
    // height-by-width positions, the measure the two formulas below are solved in.
    const int64_t cache_hw_size = floor_div(floor_div(cache_size, S16_SIZE), k.channel);
    UnitSize& u = r.unit;
    u.out_w = total_out_w;
    const int64_t band_in_w = u.out_w * s_w + k.f_w - s_w;
    // A full-width row that fills the cache exactly takes the other branch, which arrives at the
    // same full width and one row.
    if (align_4B(bytes({k.f_h, band_in_w, k.channel})) + align_4B(bytes({u.out_w, k.multi, k.channel})) < cache_size) {
        // in_h * W_in + out_h * out_w * multi <= cache_hw_size, in_h = out_h * s_h + f_h - s_h
        u.out_h = floor_div(cache_hw_size - (k.f_h - s_h) * band_in_w, s_h * band_in_w + u.out_w * k.multi);
        u.out_h = std::min(u.out_h, total_out_h);
    } else {
        // f_h * in_w + out_w * multi <= cache_hw_size, in_w = out_w * s_w + f_w - s_w
        u.out_w = floor_div(cache_hw_size - k.f_h * (k.f_w - s_w), k.f_h * s_w + k.multi);
        u.out_w = std::min(u.out_w, total_out_w);
        u.out_h = 1;
    }
    // Derived after the clamping above, so the input size always matches the outputs the unit
    // really makes.
    u.in_h = u.out_h * s_h + k.f_h - s_h;
    u.in_w = u.out_w * s_w + k.f_w - s_w;
    r.data_cache_size = align_4B(bytes({u.in_h, u.in_w, k.channel})) + align_4B(bytes({u.out_h, u.out_w, k.channel, k.multi}));
    return r;
}

// With 112 output rows and units of 17 full-width rows this gives 7 units. The last one makes 10
// rows and needs 12 input rows from 101 on; 11 exist, so 11 are copied and unit_p_b is 1.
std::vector<Unit> units(const Dims& in_shape, const Dims& w_shape, const Dims& out_shape,
                        const std::string& w_format, const Dims& strides, const Dims& padding, const UnitSize& unit) {
    const int64_t total_in_h = at(in_shape, 1, "in_shape"), total_in_w = at(in_shape, 2, "in_shape");
    const Kernel k = kernel_of(in_shape, w_shape, weight_layout(w_format));
    const int64_t total_out_h = at(out_shape, 1, "out_shape"), total_out_w = at(out_shape, 2, "out_shape");
    const auto [s_h, s_w] = strides_of(strides);
    const int64_t p_t = at(padding, 0, "padding"), p_l = at(padding, 2, "padding");
    // The value is not used; the call makes a padding list with fewer than four entries fail.
    at(padding, 3, "padding");
    // Has to come before the loops, which step by the unit's output size.
    check_unit(unit);

    // The column geometry is the same in every row band.
    std::vector<Band> columns;
    for (int64_t w = 0; w < total_out_w; w += unit.out_w)
        columns.push_back(band(w, unit.out_w, unit.in_w, total_out_w, total_in_w, s_w, k.f_w, p_l));
    std::vector<Unit> out;
    for (int64_t h = 0; h < total_out_h; h += unit.out_h) {
        const Band row = band(h, unit.out_h, unit.in_h, total_out_h, total_in_h, s_h, k.f_h, p_t);
        // Band does not carry its output position, so w is advanced in step with the columns, by
        // the same unit.out_w they were built with.
        int64_t w = 0;
        for (const Band& col : columns) {
            Unit u;
            u.unit_p_t = row.pad_before;
            u.unit_p_b = row.pad_after;
            u.unit_p_l = col.pad_before;
            u.unit_p_r = col.pad_after;
            u.copy_in_h = row.copy;
            u.copy_in_w = col.copy;
            u.copy_out_h = row.out;
            u.copy_out_w = col.out;
            u.copy_in_h_index = row.copy_index;
            u.copy_in_w_index = col.copy_index;
            u.copy_out_h_index = h;
            u.copy_out_w_index = w;
            out.push_back(u);
            w += unit.out_w;
        }
    }
    return out;
}

// Sized by the full unit and not by the tile actually copied: border tiles are smaller, yet every
// unit then finds its output at one address.
int64_t cache_out_addr(int64_t cache_addr, const Dims& in_shape, const Dims& w_shape, const std::string& w_format,
                       const UnitSize& unit) {
    const Kernel k = kernel_of(in_shape, w_shape, weight_layout(w_format));
    return checked_add(cache_addr, align_4B(bytes({unit.in_h, unit.in_w, k.channel})));
}

// Each request gets the address behind the words of the one before, so the three must be built in
// this order. The two cache addresses link them: the convolution reads where the first copy
// writes, and the second copy reads where the convolution writes.
int64_t unit_commands(instr::CommandStream& out, const Dims& in_shape, const Dims& w_shape, const Dims& out_shape,
                      const std::string& w_format, const Unit& u, int64_t cache_in_addr, int64_t cache_out_addr,
                      const Layer& layer, const Settings& s, int64_t cmd_addr, UnitRequests* requests) {
    const Kernel k = kernel_of(in_shape, w_shape, weight_layout(w_format));
    const int64_t total_in_w = at(in_shape, 2, "in_shape"), total_out_w = at(out_shape, 2, "out_shape");
    // Byte offset of the tile's first element in the whole tensor: row 101, column 0 with width
    // 112 and 32 channels is 101 * 112 * 32 * 2 = 723968.
    const int64_t in_offset = bytes({checked_add(checked_mul(u.copy_in_h_index, total_in_w), u.copy_in_w_index), k.channel});
    const int64_t out_channel = checked_mul(k.channel, k.multi);
    const int64_t out_offset = bytes({checked_add(checked_mul(u.copy_out_h_index, total_out_w), u.copy_out_w_index), out_channel});
    const instr::DsRequest& whole = layer.cmd_attrs;

    // The unit's commands are made apart and added whole, so a refused request adds none.
    instr::CommandStream made;
    UnitRequests r;
    // The source has the width of the whole input and the destination that of the tile, so the
    // rows lie packed in the cache.
    r.copy_in = copy_request({u.copy_in_h, u.copy_in_w, k.channel}, k.channel, total_in_w, k.channel, u.copy_in_w,
                             tensor_address(layer.in_addr_type, checked_add(layer.in_addr, in_offset)),
                             cache_address(cache_in_addr), whole.data_format);
    int64_t next = append_copy(made, r.copy_in, cmd_addr, s.copy_in_unit_channel);

    // Takes the whole layer's request first for its weights, strides, scales and formats; the
    // fields set below replace what differs per unit. Assigning it later would undo them.
    r.conv = whole;
    r.conv.cmd_addr = next;
    r.conv.batch = r.conv.out_batch = 1;
    r.conv.channel = k.channel;
    r.conv.data_height = u.copy_in_h;
    r.conv.data_width = u.copy_in_w;
    r.conv.out_channel = out_channel;
    r.conv.out_height = u.copy_out_h;
    r.conv.out_width = u.copy_out_w;
    r.conv.data_addr = cache_address(cache_in_addr);
    r.conv.out_addr = cache_address(cache_out_addr);
    // The tile was copied without its border, so the convolution has to supply these paddings
    // itself.
    r.conv.padding_top = u.unit_p_t;
    r.conv.padding_bottom = u.unit_p_b;
    r.conv.padding_left = u.unit_p_l;
    r.conv.padding_right = u.unit_p_r;
    // `made` already holds the copy's words, so only the growth from here on belongs to the
    // convolution.
    const size_t before = made.words().size();
    instr::build_ds_conv2d(made, r.conv, s.row_unit, s.col_unit, s.mac_num);
    next = checked_add(next, checked_mul(static_cast<int64_t>(made.words().size() - before), UINT_SIZE));

    // The reverse of the copy in: packed rows of the tile go back to rows of the whole output's
    // width, with C * M channels each.
    r.copy_out = copy_request({u.copy_out_h, u.copy_out_w, out_channel}, out_channel, u.copy_out_w, out_channel,
                              total_out_w, cache_address(cache_out_addr),
                              tensor_address(layer.out_addr_type, checked_add(layer.out_addr, out_offset)),
                              whole.out_format);
    next = append_copy(made, r.copy_out, next, s.copy_out_unit_channel);

    // Reached only when all three builds succeeded; `requests` is filled after that as well, so a
    // failure leaves both outputs as they were.
    out.append(made);
    if (requests) *requests = r;
    return next;
}

// An output without rows or columns gives no units and thus an empty stream. Otherwise the words
// follow one another from the layer's cmd_addr, each unit starting where the previous one ended.
instr::CommandStream tiled_commands(const Dims& in_shape, const Dims& w_shape, const Dims& out_shape,
                                    const std::string& w_format, const Dims& strides, const Dims& padding,
                                    const UnitSize& unit, int64_t cache_addr, const Layer& layer, const Settings& s) {
    const std::vector<Unit> all = units(in_shape, w_shape, out_shape, w_format, strides, padding, unit);
    const int64_t cache_in = cache_addr;
    const int64_t cache_out = cache_out_addr(cache_addr, in_shape, w_shape, w_format, unit);
    instr::CommandStream out;
    int64_t cmd_addr = layer.cmd_attrs.cmd_addr;
    for (const Unit& u : all)
        cmd_addr = unit_commands(out, in_shape, w_shape, out_shape, w_format, u, cache_in, cache_out, layer, s, cmd_addr);
    return out;
}

}  // namespace npu::dwconv
