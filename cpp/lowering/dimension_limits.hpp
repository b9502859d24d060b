// The model dimensions the command words hold, held to the widths of the fields that hold
// them before a command is written, in the user's words: a feature map's channels and rows
// (the op commands' strides), a convolution's output channels and map sides, a depthwise
// convolution's channels. A dimension past its field names the dimension, its value, the
// largest that compiles and the way round; its node's name and kind join the words where
// the operator's commands are written (passes::at_operator). A value that reaches a field
// it cannot hold all the same is the compiler's fault (instr::pack). Plain C++.
#pragma once

#include <cstdint>
#include <string>

#include "commands/instr_gen/field_table.hpp"
#include "ir/operator.hpp"

namespace npu::lower {

// The largest value `field` holds.
constexpr int64_t largest_in(const instr::Field& field) {
    return field.width() >= 63 ? INT64_MAX : (int64_t{1} << field.width()) - 1;
}

// Refuses a model dimension of `value` past what `field` holds, in words that name no
// node: "<lead> <value> <unit>, where <engine> take <largest> at most: <way_round>"
// ("its input has 70000 channels, where the NPU's pooling commands take 65535 at most: ...").
void check_dimension(int64_t value, const instr::Field& field, const std::string& lead, const std::string& unit,
                     const char* engine, const std::string& way_round);

// A channels-last feature map that the op commands of `table` walk, `engine` naming them
// ("the NPU's pooling commands"): its channels within their channel stride, and (for
// commands that walk the map's own rows) a row of `width` positions within their row
// stride, where the way round splits the width into parts of whole windows of `window`
// positions. `split_what` names what the way round splits ("the input").
void check_map_channels(const instr::FieldTable& table, int64_t channels, const char* engine, const char* split_what);
void check_map_rows(const instr::FieldTable& table, int64_t width, int64_t channels, int64_t window,
                    const char* engine, const char* split_what);
// A reduction along an axis of `reduced` values, at each of the `after` values of the axes
// after it (the map's channels, to the reduce commands): those within the channel stride and
// the rows they make within the row stride; the way round splits the values after the axis.
void check_reduced_rows(const instr::FieldTable& table, int64_t reduced, int64_t after, const char* engine);

}  // namespace npu::lower
