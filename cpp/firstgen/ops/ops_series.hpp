// The series-fitted activations and unary math of the first generation: the fit base
// OpsMaclaurinSeries (one series-fit command with the fit of the operator's type from the
// table of the compile's variant), its ten classes (each on the NPU by that command or on
// the MCU by one MCU command), Log's MCU post-step OpsLogUpdate, and Square, Neg and
// Reciprocal. Plain C++.
#pragma once

#include <string>

#include "arith_writes.hpp"
#include "operator.hpp"
#include "fitting_tables.hpp"
#include "ops_aliases.hpp"

namespace npu::firstgen {

using OpsBase = Operator;

// The one-input operators' shape step: the data input's shape and its bytes; `at_least`
// lets further inputs pass (Reciprocal). "[ERROR] <name> <type> input_ops error!" for
// another count.
bool unary_shape(Operator& op, bool at_least = false);

class OpsMaclaurinSeries : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool nre_table_ = false;  // the table of the variant at construction
    std::string npu_unit_;    // the NPU_UNIT at construction, which a refusal names
    const std::vector<FittingParams>& table() const { return nre_table_ ? nre_fitting_params() : mpw_fitting_params(); }
    bool gen_shape() override { return unary_shape(*this); }
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
    // The series-fit command of the operator's type over its tensor.
    void calc_fit_addr(bool need_append);
    // The series-fit request of the operator's type from `in` (`in_count` elements) into its
    // own output at `cpu_offs` (the shape step ran).
    SeriesFit fit_request(Place in, int64_t in_count, int64_t cpu_offs) const;
    // The same request of `record`'s fit into `out`, as the set `index` of the type.
    SeriesFit fit_request_of(const FittingParams& record, float index, Place in, int64_t in_count, Place out) const;
};

#define NPU_SERIES_CLASS(Cls)                                   \
    class Cls : public OpsMaclaurinSeries {                     \
    public:                                                     \
        using OpsMaclaurinSeries::OpsMaclaurinSeries;           \
    };
NPU_SERIES_CLASS(OpsExp)
NPU_SERIES_CLASS(OpsSigmoid)
NPU_SERIES_CLASS(OpsTanh)
NPU_SERIES_CLASS(OpsRelu)
NPU_SERIES_CLASS(OpsRelu6)
NPU_SERIES_CLASS(OpsAbs)
NPU_SERIES_CLASS(OpsSelu)
NPU_SERIES_CLASS(OpsRsqrt)
NPU_SERIES_CLASS(OpsSqrt)
#undef NPU_SERIES_CLASS

class OpsLog : public OpsMaclaurinSeries {
public:
    using OpsMaclaurinSeries::OpsMaclaurinSeries;
    void prepare_content() override;
    void zt_expand_ops() override;
};

// Log's MCU post-step: an alias of the Log without memory of its own, its record the Log's
// output region.
class OpsLogUpdate : public OpsRefBase {
public:
    using OpsRefBase::OpsRefBase;
    bool gen_shape() override;
    void calc_common_addr(bool need_append) override;
};

class OpsSquare : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override { return unary_shape(*this); }
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

class OpsNeg : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override { return unary_shape(*this); }
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};

class OpsReciprocal : public OpsBase {
public:
    using OpsBase::OpsBase;
    bool gen_shape() override { return unary_shape(*this, true); }
    void prepare_content() override;
    void calc_common_addr(bool need_append) override;
};


}  // namespace npu::firstgen
