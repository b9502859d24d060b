// OpsMaclaurinSeries.mpw_fitting_params, nre_fitting_params and log_outer_fitting_params (lists of records, each a
// dict with "name", "span", "p_value0", "p_value1", "p_value2", "para_len" in that order, and
// "squarings" after them for a record of a root),
// OpsMaclaurinSeries.sigmoid_below_fitting_params (the sigmoid's fit below -8, a list of one),
// OpsSoftmaxAndLogBefore.SOFTMAX_UP_LIMIT, OpsSoftmaxAndLog.FITTINT_MAP (a record of its
// own) and OpsSoftmaxAndLogMcu.BIAS_NUM.
#include "bind_fitting_tables.hpp"

#include "fitting_tables.hpp"

namespace npu::firstgen {
namespace {

py::object breakpoint_value(const Breakpoint& b) {
    if (b.whole) return py::int_(static_cast<long long>(b.value));
    return py::float_(b.value);
}

py::dict host_record(const FittingParams& record) {
    py::dict out;
    out["name"] = record.name;
    py::list span;
    for (const Breakpoint& b : record.span) span.append(breakpoint_value(b));
    out["span"] = span;
    for (int k = 0; k < FIT_INTERVALS; ++k) out[py::str("p_value" + std::to_string(k))] = py::cast(record.p_value[k]);
    out["para_len"] = record.para_len;
    if (record.squarings) out["squarings"] = record.squarings;  // a record of a root (fitting_tables.hpp)
    return out;
}

py::list host_table(const std::vector<FittingParams>& table) {
    py::list out;
    for (const FittingParams& record : table) out.append(host_record(record));
    return out;
}

}  // namespace

void bind_fitting_tables(py::module_& m) {
    py::object series = m.attr("OpsMaclaurinSeries");
    series.attr("mpw_fitting_params") = host_table(mpw_fitting_params());
    series.attr("nre_fitting_params") = host_table(nre_fitting_params());
    series.attr("log_outer_fitting_params") = host_table(log_outer_fits());
    series.attr("sigmoid_below_fitting_params") = host_table({sigmoid_below_fit()});
    m.attr("OpsSoftmaxAndLogBefore").attr("SOFTMAX_UP_LIMIT") = SOFTMAX_UP_LIMIT;
    m.attr("OpsSoftmaxAndLog").attr("FITTINT_MAP") = host_record(softmax_and_log_fit());
    m.attr("OpsSoftmaxAndLogMcu").attr("BIAS_NUM") = SOFTMAX_AND_LOG_BIAS;
}

}  // namespace npu::firstgen
