// The softmax family of the first generation. Plain C++.
//
// Softmax works along the last axis. On the MCU (ACT_FUNC_USE_NPU false) it is one MCU
// command. On the NPU the Softmax itself computes e^x by one series-fit command and
// expands, one step at a time, into its chain: the row sums (Softmax_1), an MCU step that
// moves each sum into its row's division command and is linked to itself (Softmax_2), the
// divisions by 1.0 that it patches (Softmax_3), and an MCU step that restores the first
// one's self-link (Softmax_4), which aliases the divisions' output and takes over the
// Softmax's readers.
//
// LogSoftmax is computed while compiling only; the rewrite rules put the fused
// softmax-and-log operators in its place (and in the place of a Log of a Softmax): the
// maximum step and the NPU step that follows it, or the MCU variant.
#pragma once

#include <optional>
#include <string>

#include "firstgen/native_cmdlib/compile_settings.hpp"
#include "operator.hpp"
#include "ops_aliases.hpp"
#include "ops_series.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

// ---- the Softmax chain ----------------------------------------------------------------

// Softmax: e^x of every element (NPU form, expanding into the chain) or the whole softmax
// on the MCU. Its axis ("axis" -1) is always the last.
class OpsSoftmax : public OpsMaclaurinSeries {
public:
    using OpsMaclaurinSeries::OpsMaclaurinSeries;
    bool gen_shape() override;
    void prepare_content() override;
    void zt_expand_ops() override;
    void calc_common_addr(bool need_append) override;
};

// "result = sum(x)": one sum command per row of the exponentials.
class OpsSoftmaxSum : public OpsBase {
public:
    explicit OpsSoftmaxSum(std::string name) : OpsBase(std::move(name)) { need_expand_ = true; }
    bool gen_shape() override;
    void zt_expand_ops() override;
    void calc_common_addr(bool need_append) override;
};

// "Move softmax sum result to div and point to next cmd.": one MCU command, linked to itself.
class OpsSoftmaxMcu : public OpsBase {
public:
    explicit OpsSoftmaxMcu(std::string name) : OpsBase(std::move(name)) { need_expand_ = true; }
    bool gen_shape() override;
    void zt_expand_ops() override;
    void calc_common_addr(bool need_append) override;
    // Links the command to itself, whatever follows.
    void set_next_exec_addr(Operator* next_op, std::optional<int64_t> next_addr) override;
};

// "result = x / const": one division by 1.0 per row of the exponentials; its record
// publishes the size of one row's command.
class OpsSoftmaxDiv : public OpsBase {
public:
    explicit OpsSoftmaxDiv(std::string name) : OpsBase(std::move(name)) { need_expand_ = true; }
    bool gen_shape() override;
    void zt_expand_ops() override;
    void calc_common_addr(bool need_append) override;
};

// "Point softmax_mcu next cmd to itself.": one MCU command; an alias of the divisions.
class OpsSoftmaxMcu2 : public OpsRefBase {
public:
    using OpsRefBase::OpsRefBase;
    bool gen_shape() override;
    void calc_common_addr(bool need_append) override;
};

// The chain's next step, of the catalogue's class `next_class` (the name and attributes of
// `op`), placed right after `op` between it and its readers; `op` is expanded.
void expand_softmax_chain(Operator& op, const char* next_class);

// The Softmax's construction fields beyond the catalogue row's: its axis, and the
// expansion of the NPU form.
void init_softmax_fields(OpsSoftmax& op);

// ---- LogSoftmax and the fused softmax-and-log operators ---------------------------------

class OpsLogSoftmax : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    // Reached only with an input known at run time, which no command of its own computes.
    void calc_common_addr(bool need_append) override;
};

// "search N": the maximum of every row into its output, then an MCU command whose link
// leads back to the operator's first command; the firmware leaves the loop at the exit
// offset, the NPU step's first command, patched into the fifth attribute word.
class OpsSoftmaxAndLogBefore : public OpsBase {
public:
    using OpsBase::OpsBase;
    std::optional<int64_t> exit_loop_offset_;  // unset until linked
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
    void set_next_exec_addr(Operator* next_op, std::optional<int64_t> next_addr) override;
    void fill_vacancy_data(bool need_fill) override;
};

// "log(softmax(x)) ==> x - bias - log(sum(exp(x-bias)))": the rows shifted, their
// exponentials and row means in the common area, then the MCU command that finishes.
class OpsSoftmaxAndLog : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

// The same on the MCU alone: one MCU command with the bias word 9.
class OpsSoftmaxAndLogMcu : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override;
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

// The attribute word of the limit 10.0 (SOFTMAX_UP_LIMIT - 1) in the hardware number
// format `type`: its fp16 code, or its binary32 pattern.
int64_t softmax_limit_word(HardwareFloat type);

}  // namespace npu::firstgen
