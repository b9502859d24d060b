// The matrix products' operand shapes: the extents the product and its commands read, and
// the refusals of operands that do not multiply, each naming the node.
#include <string>
#include <vector>

#include "firstgen/ops/matmul_shapes.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;

TEST_CASE("matrix product extents") {
    MatmulDims d = batch_matmul_dims("bmm", {2, 3, 4}, {2, 4, 5});
    CHECK((d.batch == Dims{2} && d.pairs == 2 && d.m == 3 && d.k == 4 && d.n == 5 && d.shape == Dims{2, 3, 5}));
    d = batch_matmul_dims("bmm", {2, 6, 3, 4}, {2, 6, 4, 5});
    CHECK((d.batch == Dims{2, 6} && d.pairs == 12 && d.shape == Dims{2, 6, 3, 5}));
    d = batch_matmul_dims("bmm", {3, 4}, {4, 5});
    CHECK((d.batch.empty() && d.pairs == 1 && d.shape == Dims{3, 5}));
    // an empty batch is no pair at all, whatever the element count of the shape says
    CHECK(batch_matmul_dims("bmm", {0, 3, 4}, {0, 4, 5}).pairs == 0);
    d = matmul_dims("mm", {1, 32}, {32, 6});
    CHECK((d.pairs == 1 && d.m == 1 && d.k == 32 && d.n == 6 && d.shape == Dims{1, 6}));
}

TEST_CASE("matrix product refusals") {
    struct Case {
        bool batched;
        Dims x, y;
        std::string message;
    };
    const std::vector<Case> cases = {
        {true, {1, 3, 4}, {2, 4, 5}, "[ERROR] bmm BatchMatMul input_ops shape error! [1, 3, 4], [2, 4, 5]"},
        {true, {2, 3, 4}, {4, 5}, "[ERROR] bmm BatchMatMul input_ops shape error! [2, 3, 4], [4, 5]"},
        {true, {2, 3, 4}, {2, 5, 6}, "[ERROR] bmm BatchMatMul input_ops shape error!"},
        {true, {4}, {4, 5}, "[ERROR] bmm BatchMatMul operands need two dimensions at least: [4], [4, 5]"},
        {true, {2, -1, 4}, {2, 4, 5}, "[ERROR] bmm operand shape [2, -1, 4] has a negative dimension"},
        {false, {1, 4}, {5, 6}, "[ERROR] bmm MatMul input_ops shape error!"},
        {false, {2, 1, 4}, {4, 6}, "[ERROR] bmm MatMul operands must be matrices (rank 2): [2, 1, 4] of rank 3, [4, 6] of rank 2"},
    };
    for (const Case& c : cases) {
        CAPTURE(dims_text(c.x) + " " + dims_text(c.y));
        if (c.batched)
            CHECK_FAILS_WITH(batch_matmul_dims("bmm", c.x, c.y), ErrorKind::Assertion, c.message);
        else
            CHECK_FAILS_WITH(matmul_dims("bmm", c.x, c.y), ErrorKind::Assertion, c.message);
    }
}
