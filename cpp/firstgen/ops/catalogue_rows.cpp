/*
 * Expands the operator catalogue into a table keyed by host class name, and stamps a row's values
 * onto an operator, resolving settings-dependent devices on the way.
 */
#include "catalogue_rows.hpp"

#include <unordered_map>

#include "catalogue_classes.hpp"

namespace npu::firstgen {
namespace {

const std::unordered_map<std::string, CatalogueRow>& rows() {
    // Built on the first call and never freed, so references handed out by catalogue_row stay
    // valid.
    static const auto* table = [] {
        auto* t = new std::unordered_map<std::string, CatalogueRow>();
#define NPU_CATALOGUE_ROW(Cls, bases, type, device, inputs, declared) \
    t->emplace(host_class_name(#Cls), CatalogueRow{host_class_name(#Cls), type, device, inputs, kinds_of<Cls>()});
        NPU_FIRSTGEN_OPS(NPU_CATALOGUE_ROW)
#undef NPU_CATALOGUE_ROW
        return t;
    }();
    return *table;
}

}  // namespace

const CatalogueRow& catalogue_row(const std::string& cls) {
    auto found = rows().find(cls);
    if (found == rows().end()) fail("[BUG] the operator catalogue holds no class " + cls);
    return found->second;
}

std::string device_of_row(const char* device, const CompileSettings& settings) {
    if (device == ACT_DEVICE) return settings.act_func_use_npu.get() ? "npu" : "cpu";
    // Stricter than the case above: with npu64 set, this gives "cpu" even when act_func_use_npu is
    // on.
    if (device == SQRT_DEVICE) return settings.act_func_use_npu.get() && !settings.npu64() ? "npu" : "cpu";
    return device;
}

void apply_catalogue_row(Operator& op, const CatalogueRow& row, const CompileSettings& settings) {
    op.set_families(row.kinds);
    // 0 is a real count and is written; only a negative one keeps the base's.
    if (row.inputs >= 0) op.input_num_ = row.inputs;
    if (*row.device) op.device_ = device_of_row(row.device, settings);
    if (*row.type) {
        op.type_ = row.type;
        // A type without a known id gets -1.
        op.type_id_ = optype::type_id_of(row.type).value_or(-1);
    }
}

}  // namespace npu::firstgen
