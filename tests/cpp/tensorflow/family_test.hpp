// What a TensorFlow family's test opens with: the hand-built graphs, the test support, the
// names every family test uses, and short names for the address spaces its operators'
// tensors, commands and weights are placed in.
#pragma once

#include <algorithm>
#include <cstdint>

#include "commands/instr_gen/command_kinds.hpp"
#include "commands/instr_gen/field_table.hpp"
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

// The words one command of `table` takes, by the fields it lays out.
inline size_t words_of(const npu::instr::FieldTable& table) {
    size_t n = 0;
    for (const npu::instr::Field& f : table) n = std::max(n, static_cast<size_t>(f.word) + 1);
    return n;
}
// The words a command of `kind` takes in the stream, as the generator's kind table gives them.
inline int64_t stream_words(const char* kind) { return npu::instr::kind_by_name(kind)->ins_num; }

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
using tf_test::stream_words;
using tf_test::WEIGHT;
using tf_test::words_of;
using tf_test::Weights;
using tf_test::Words;
namespace tables = npu::instr::tables;
