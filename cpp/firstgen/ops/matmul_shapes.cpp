/*
 * Works out the extents of a matrix product from its operands' shapes, or fails with a message
 * naming the node. The two public functions check rank, batch entries and inner extents, then pass
 * to one shared helper that fills the result. The checks must come first, because the helper
 * indexes the last two entries without testing the rank.
 */
#include "matmul_shapes.hpp"

#include <utility>

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::firstgen {

namespace {

MatmulDims product_dims(const std::string& node, Dims batch, const Dims& x, const Dims& y) {
    for (const Dims* s : {&x, &y})
        for (int64_t v : *s)
            if (v < 0) fail("[ERROR] " + node + " operand shape " + dims_text(*s) + " has a negative dimension");
    MatmulDims d;
    d.batch = std::move(batch);
    // Starting at 1 makes an empty batch one pair. Shapes [2, 3, 4, 5] and [2, 3, 5, 6] give 6
    // pairs and the output [2, 3, 4, 6]; a zero in the batch gives 0 pairs.
    d.pairs = 1;
    for (int64_t b : d.batch) d.pairs = checked_mul(d.pairs, b);
    d.m = x[x.size() - 2];
    d.k = x[x.size() - 1];
    d.n = y[y.size() - 1];
    d.shape = d.batch;
    d.shape.push_back(d.m);
    d.shape.push_back(d.n);
    return d;
}

}  // namespace

MatmulDims matmul_dims(const std::string& node, const Dims& x, const Dims& y) {
    if (x.size() != 2 || y.size() != 2)
        fail("[ERROR] " + node + " MatMul operands must be matrices (rank 2): " + dims_text(x) + " of rank " +
             std::to_string(x.size()) + ", " + dims_text(y) + " of rank " + std::to_string(y.size()));
    if (x[1] != y[0])
        fail("[ERROR] " + node + " MatMul input_ops shape error! " + dims_text(x) + " by " + dims_text(y) +
             ": the weights must have as many rows as the data has columns");
    return product_dims(node, {}, x, y);
}

MatmulDims batch_matmul_dims(const std::string& node, const Dims& x, const Dims& y) {
    if (x.size() < 2 || y.size() < 2)
        fail("[ERROR] " + node + " BatchMatMul operands need two dimensions at least: " + dims_text(x) + ", " +
             dims_text(y));
    // Batch entries must match exactly: [1] against [3] is refused, not broadcast.
    const Dims xb(x.begin(), x.end() - 2), yb(y.begin(), y.end() - 2);
    if (xb != yb)
        fail("[ERROR] " + node + " BatchMatMul input_ops shape error! " + dims_text(x) + ", " + dims_text(y));
    if (x[x.size() - 1] != y[y.size() - 2])
        fail("[ERROR] " + node + " BatchMatMul input_ops shape error! " + dims_text(x) + " by " + dims_text(y) +
             ": the second operand's matrices must have as many rows as the first's have columns");
    return product_dims(node, xb, x, y);
}

}  // namespace npu::firstgen
