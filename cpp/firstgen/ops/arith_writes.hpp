// The commands of the first generation's element-wise arithmetic, fitted series and
// multipliers, written through the native writer: the element-wise command repeated over
// the larger input's slices, broadcast copies before one element-wise command, the
// convolution form one command an outer block, AddN's chain of additions, one fit
// command and one multiplier command. Plain C++; the operators' hooks hand in places,
// shapes and counts and keep what they answer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "conv_writes.hpp"
#include "fitting_tables.hpp"

namespace npu::firstgen {

enum class ArithCommand { Add, Sub, Mul };

// One input of an element-wise command: its place and shape.
struct ArithOperand {
    Place at;
    Dims shape;
};

// The "npu" form: the smaller input applied again over consecutive slices of the larger
// one, `min(n0, n1)` elements a command, the larger input and the output stepping on, the
// operands in input order. Counts where neither divides the other are an internal fault.
void write_sliced_arith(CommandCursor& cmds, ArithCommand kind, Place in0, int64_t n0, Place in1, int64_t n1,
                        Place out, int64_t element);

// The "cpu_npu" form: each input of `broadcast` copied to the output's shape into the
// scratch stretch at `scratch` (input 0's copy first, each as large as the output), then
// one element-wise command over the whole output, reading the copies.
struct BroadcastArith {
    ArithOperand in0, in1;
    bool broadcast0 = false, broadcast1 = false;
    Dims output;
    Place out;
    int64_t scratch = 0;  // common-area offset of the stretch
    int64_t element = 2;
};
void write_broadcast_arith(CommandCursor& cmds, ArithCommand kind, const BroadcastArith& a);

// The bytes of the stretch the broadcast form copies into.
int64_t broadcast_scratch_bytes(const BroadcastArith& a);

// The convolution form: for each of `ctr` outer blocks one command over its data and
// output elements and its filter groups (ten values a vector element), `para` being
// [calc_col, calc_row, arith_ctr, ctr]. The operator's first command never appends, so its
// cursor starts with the append flag 0 whatever the caller asked.
inline constexpr int64_t FILTER_GROUP = 10;
void write_arith_by_conv(CommandCursor& cmds, const std::vector<int64_t>& para, Place data, Place filter,
                         Place out, int64_t element);

// AddN: input 0 + input 1 into the output, then the output + each further input into the
// output, `count` elements each.
void write_addn_chain(CommandCursor& cmds, const std::vector<Place>& inputs, Place out, int64_t count);

// One fit command over `in_count` input and `out_count` output elements with the fit of
// (type id, index): its breakpoints (`span_codes`, the hardware form) and coefficients
// when the library does not hold that set yet (or always, with `carry_set`: a set of a key
// that several sets share), zero arrays when it does.
struct SeriesFit {
    Place in, out;
    int64_t in_count = 1, out_count = 1;
    int32_t type_id = -1;
    float index = 1.0f;
    std::array<native::Element, FIT_SPAN_LEN> span_codes{};
    std::array<float, FIT_INTERVALS * FIT_PARA_LEN> coefficients{};
    int32_t rank = FIT_PARA_LEN;
    int32_t use_limit = 0;
    bool carry_set = false;
    int32_t squarings = 0;  // the fit's output squared so many times after it, in place
};
void write_series_fit(CommandCursor& cmds, const SeriesFit& fit);

// Every element of `count` times `factor` (a hardware-form code).
void write_one_multiplier(CommandCursor& cmds, Place in, native::Element factor, Place out, int64_t count);

}  // namespace npu::firstgen
