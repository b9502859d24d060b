#include "arith_writes.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::firstgen {
namespace {

native::CmdVector vector_at(Place at, int64_t count) {
    return native::CmdVector{at.addr_type, native_int(at.offset, "operand offset"),
                             static_cast<uint32_t>(native_int(count, "operand length")), nullptr};
}

int32_t arith(CommandCursor& cmds, ArithCommand kind, const native::CmdVector& a, const native::CmdVector& b,
              const native::CmdVector& out) {
    native::CmdContent at = cmds.next();
    switch (kind) {
        case ArithCommand::Add: return cmds.native().add(a, b, out, at);
        case ArithCommand::Sub: return cmds.native().sub(a, b, out, at);
        default: return cmds.native().mul(a, b, out, at);
    }
}

Place moved(Place p, int64_t bytes) { return Place{p.addr_type, checked_add(p.offset, bytes)}; }

}  // namespace

void write_sliced_arith(CommandCursor& cmds, ArithCommand kind, Place in0, int64_t n0, Place in1, int64_t n1,
                        Place out, int64_t element) {
    if (n0 <= 0 || n1 <= 0 || (n0 % n1 != 0 && n1 % n0 != 0))
        fail("[BUG] Add, Sub, Mul or BiasAdd input size can't be optimized");
    const bool first_larger = n0 >= n1;
    const int64_t small = first_larger ? n1 : n0, large = first_larger ? n0 : n1;
    const int64_t step = checked_mul(small, element);
    for (int64_t i = 0; i < large / small; ++i) {
        cmds.wrote(arith(cmds, kind, vector_at(in0, small), vector_at(in1, small), vector_at(out, small)));
        if (first_larger) in0 = moved(in0, step);
        else in1 = moved(in1, step);
        out = moved(out, step);
    }
}

int64_t broadcast_scratch_bytes(const BroadcastArith& a) {
    const int64_t one = checked_mul(count_at_least_one(a.output), a.element);
    return (a.broadcast0 ? one : 0) + (a.broadcast1 ? one : 0);
}

void write_broadcast_arith(CommandCursor& cmds, ArithCommand kind, const BroadcastArith& a) {
    const int64_t n = count_at_least_one(a.output), one = checked_mul(n, a.element);
    std::vector<int32_t> out_dims;
    for (int64_t d : a.output) out_dims.push_back(native_int(d, "output extent"));
    if (out_dims.empty()) out_dims.push_back(1);
    Place read0 = a.in0.at, read1 = a.in1.at;
    int64_t next_copy = a.scratch;
    auto copy = [&](const ArithOperand& in) {
        std::vector<int32_t> dims;  // a single number is a tensor of one element
        for (int64_t d : in.shape) dims.push_back(native_int(d, "input extent"));
        if (dims.empty()) dims.push_back(1);
        const Place to{native::CPU_COMMON_ADDR, next_copy};
        const native::CmdTensor source{in.at.addr_type, native_int(in.at.offset, "input offset"), dims.data(),
                                       static_cast<int32_t>(dims.size()), nullptr};
        const native::CmdTensor destination{to.addr_type, native_int(to.offset, "copy offset"), out_dims.data(),
                                            static_cast<int32_t>(out_dims.size()), nullptr};
        native::CmdContent at = cmds.next();
        cmds.wrote(cmds.native().broadcast(source, destination, at));
        next_copy = checked_add(next_copy, one);
        return to;
    };
    if (a.broadcast0) read0 = copy(a.in0);
    if (a.broadcast1) read1 = copy(a.in1);
    cmds.wrote(arith(cmds, kind, vector_at(read0, n), vector_at(read1, n), vector_at(a.out, n)));
}

void write_arith_by_conv(CommandCursor& cmds, const std::vector<int64_t>& para, Place data, Place filter,
                         Place out, int64_t element) {
    if (para.size() != 4 || para[3] <= 0) fail("[BUG] the convolution form takes four counts");
    const int32_t params[3] = {native_int(para[0], "calc_col"), native_int(para[1], "calc_row"),
                               native_int(para[2], "arith_ctr")};
    const int64_t block = checked_mul(checked_mul(para[0], para[1]), para[2]);
    const int64_t groups = checked_mul(para[2], FILTER_GROUP);
    for (int64_t k = 0; k < para[3]; ++k) {
        const int64_t at = checked_mul(checked_mul(k, block), element);
        const native::CmdVector x = vector_at(moved(data, at), block);
        const native::CmdVector f = vector_at(moved(filter, checked_mul(checked_mul(k, groups), element)), groups);
        const native::CmdVector y = vector_at(moved(out, at), block);
        native::CmdContent content = cmds.next();
        cmds.wrote(cmds.native().arith_by_conv(x, f, params, y, content));
    }
}

void write_addn_chain(CommandCursor& cmds, const std::vector<Place>& inputs, Place out, int64_t count) {
    if (inputs.size() < 2) fail("[BUG] AddN adds two inputs at least");
    Place running = inputs[0];
    for (size_t i = 1; i < inputs.size(); ++i) {
        cmds.wrote(arith(cmds, ArithCommand::Add, vector_at(running, count), vector_at(inputs[i], count),
                         vector_at(out, count)));
        running = out;
    }
}

void write_series_fit(CommandCursor& cmds, const SeriesFit& fit) {
    native::MaclaurinPara para{};  // zero arrays: the set the library holds
    para.type_id = fit.type_id;
    para.index = fit.index;
    if (fit.carry_set || !cmds.native().has_maclaurin_para(native::MaclaurinParaHead{fit.type_id, fit.index})) {
        for (int i = 0; i < FIT_SPAN_LEN; ++i) para.span[i] = fit.span_codes[static_cast<size_t>(i)];
        for (size_t i = 0; i < fit.coefficients.size(); ++i) para.p_value[i] = fit.coefficients[i];
    }
    para.rank = fit.rank;
    para.offset = 0;
    native::CmdContent at = cmds.next();
    cmds.wrote(cmds.native().maclaurin(vector_at(fit.in, fit.in_count), para, vector_at(fit.out, fit.out_count),
                                       fit.use_limit, at));
    for (int32_t k = 0; k < fit.squarings; ++k) {
        native::CmdContent square_at = cmds.next();
        const native::CmdVector out = vector_at(fit.out, fit.out_count);
        cmds.wrote(cmds.native().mul(out, out, out, square_at));
    }
}

void write_one_multiplier(CommandCursor& cmds, Place in, native::Element factor, Place out, int64_t count) {
    native::CmdContent at = cmds.next();
    cmds.wrote(cmds.native().one_multiplier(vector_at(in, count), factor, vector_at(out, count), at));
}

}  // namespace npu::firstgen
