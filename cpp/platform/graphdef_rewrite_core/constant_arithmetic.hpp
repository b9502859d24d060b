// Element-wise float32 arithmetic over constant tensors, as TensorFlow's CPU kernels compute
// it, for folding the constant parts of a frozen graph (a Keras batch norm's variance +
// epsilon, scale * gamma, mean * scale, beta - ...) without running TensorFlow.
//
// Each element is computed as IEEE arithmetic rounds it, so a result is the same on every
// machine: where TensorFlow's kernel is that arithmetic (sums, products, quotients, square
// roots) it is TensorFlow's bit for bit. TensorFlow's Rsqrt and Reciprocal start from the
// processor's estimate instruction, whose bits differ between processors, so folding them
// with TensorFlow made a batch norm's folded weights, and the image, depend on the machine
// that compiled it; here Reciprocal is one IEEE division and Rsqrt 1/sqrt in double
// precision rounded once to float32 (at most a last-bit step from TensorFlow's estimate).
// TensorFlow runs its kernels with denormals flushed to zero (inputs read as zero, tiny
// results written as zero); the evaluation does the same.
// Shapes broadcast as TensorFlow's binary operations do. Plain C++.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace npu::graphdef_rewrite {

struct FloatTensor {
    std::vector<int64_t> shape;
    std::vector<float> values;  // row-major
};

// The broadcast of two shapes as TensorFlow's binary operations broadcast them (aligned at
// their last dimension, a 1 stretched), or none.
std::optional<std::vector<int64_t>> broadcast_shape(const std::vector<int64_t>& a, const std::vector<int64_t>& b);
// The elements of a tensor of `shape` (its dimensions known, none negative).
int64_t broadcast_count(const std::vector<int64_t>& shape);
// Calls `f(i, ia, ib)` for every element i of `out` (row-major, the broadcast of `a` and
// `b`) with the indexes of the elements of `a` and `b` it reads.
void for_each_broadcast(const std::vector<int64_t>& a, const std::vector<int64_t>& b, const std::vector<int64_t>& out,
                        const std::function<void(int64_t, int64_t, int64_t)>& f);

// Whether `op` is an operation the evaluation computes, and how many data inputs it takes
// (0 for any other operation).
int constant_arity(const std::string& op);

// The shape of `op` over inputs of `shapes`; none when the evaluation does not compute it
// (another operation, another number of inputs, shapes that do not broadcast): TensorFlow
// then evaluates it and reports what is wrong.
std::optional<std::vector<int64_t>> constant_result_shape(const std::string& op,
                                                          const std::vector<std::vector<int64_t>>& shapes);

// Whether this machine's arithmetic can give TensorFlow's results bit for bit (the
// flush-to-zero mode of its kernels is known here only on x86-64).
bool constant_arithmetic_available();

// The value of `op` over `inputs`; none where constant_result_shape gives none or the
// arithmetic is not available.
std::optional<FloatTensor> evaluate_constant(const std::string& op, const std::vector<const FloatTensor*>& inputs);

}  // namespace npu::graphdef_rewrite
