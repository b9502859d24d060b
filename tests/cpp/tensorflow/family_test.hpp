// What a TensorFlow family's test opens with: the hand-built graphs, the test support, the
// names every family test uses, and short names for the address spaces its operators'
// tensors, commands and weights are placed in.
#pragma once

#include <cstdint>

#include "common/address_spaces.hpp"
#include "graph_fixture.hpp"
#include "test_support.hpp"

namespace npu::ops {}
namespace npu::instr::tables {}

namespace tf_test {

inline constexpr int64_t DATA = npu::BASE_DATA_ADDR;
inline constexpr int64_t CMD = npu::BASE_CMD_ADDR;
inline constexpr int64_t DATA_IN = npu::BASE_DATA_IN_ADDR;
inline constexpr int64_t DATA_OUT = npu::BASE_DATA_OUT_ADDR;
inline constexpr int64_t WEIGHT = npu::BASE_WEIGHT_ADDR;

}  // namespace tf_test

using namespace npu;
using namespace npu::ops;
using tf_test::CMD;
using tf_test::DATA;
using tf_test::DATA_IN;
using tf_test::DATA_OUT;
using tf_test::distinct;
using tf_test::field;
using tf_test::Graph;
using tf_test::WEIGHT;
using tf_test::Weights;
using tf_test::Words;
namespace tables = npu::instr::tables;
