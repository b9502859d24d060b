// An operator's families, tested by the set its class's catalogue row carries: for every
// catalogue class (and the join module's classes under them) each family answers as
// dynamic_cast answers, on the operator as the row leaves it, and the cast lands where
// dynamic_cast lands, through virtual bases too.
#include <memory>
#include <string>
#include <vector>

#include "firstgen/ops/catalogue_classes.hpp"
#include "firstgen/ops/catalogue_rows.hpp"
#include "firstgen/ops_join/ops_join.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;

namespace {

// Each family's answer for `op`: isa, and dyn_cast beside dynamic_cast.
template <class F>
void check_family(Operator& op, const char* family) {
    CAPTURE(family);
    F* cast = dynamic_cast<F*>(&op);
    CHECK(isa<F>(op) == (cast != nullptr));
    CHECK(dyn_cast<F>(&op) == cast);
    const Operator& seen = op;
    CHECK(dyn_cast<F>(&seen) == static_cast<const F*>(cast));
}

void check_families(Operator& op) {
#define NPU_CHECK_FAMILY(F) check_family<F>(op, #F);
#define NPU_CHECK_ROW_FAMILY(F, bases, type, device, inputs, declared) NPU_CHECK_FAMILY(F)
    NPU_FIRSTGEN_OPS(NPU_CHECK_ROW_FAMILY)
    NPU_FIRSTGEN_BASE_FAMILIES(NPU_CHECK_FAMILY)
#undef NPU_CHECK_ROW_FAMILY
#undef NPU_CHECK_FAMILY
}

// The number of families in `kinds`.
size_t count(const FamilyKinds& kinds) {
    size_t n = 0;
    for (size_t f = 0; f < static_cast<size_t>(Family::Count); ++f) n += kinds.has(static_cast<Family>(f));
    return n;
}

}  // namespace

TEST_CASE("every catalogue class's families answer as dynamic_cast, on the operator its row made") {
    const CompileSettings settings;
    size_t classes = 0;
#define NPU_CHECK_CLASS(Cls, bases, type, device, inputs, declared)                          \
    {                                                                                        \
        CAPTURE(#Cls);                                                                       \
        const CatalogueRow& row = catalogue_row(host_class_name(#Cls));                      \
        CHECK(row.kinds == kinds_of<Cls>());                                                 \
        CHECK(row.kinds.has(Family::Cls));                                                   \
        auto op = std::make_unique<Cls>("op");                                               \
        CHECK(count(op->families()) == 0);                                                   \
        apply_catalogue_row(*op, row, settings);                                             \
        check_families(*op);                                                                 \
        ++classes;                                                                           \
    }
    NPU_FIRSTGEN_OPS(NPU_CHECK_CLASS)
#undef NPU_CHECK_CLASS
    CHECK(classes + 2 == static_cast<size_t>(Family::Count));
}

TEST_CASE("a class of no row is of the families it derives from, and of those alone") {
    // the join module's classes, the views' and reshuffles' bases, a class of none
    auto dilated = std::make_unique<OpsDilatedConv2D>("d");
    auto mean = std::make_unique<OpsMomentsMean>("m");
    auto view = std::make_unique<OpsReshape>("r");
    auto plain = std::make_unique<Operator>("p");
    dilated->set_families(kinds_of<OpsDilatedConv2D>());
    mean->set_families(kinds_of<OpsMomentsMean>());
    view->set_families(kinds_of<OpsReshape>());
    plain->set_families(kinds_of<Operator>());
    for (Operator* op : std::vector<Operator*>{dilated.get(), mean.get(), view.get(), plain.get()}) {
        CAPTURE(op->name_);
        check_families(*op);
    }
    CHECK(isa<OpsConv2DBase>(*dilated));
    CHECK(isa<OpsPadBase>(*dilated));
    CHECK(count(dilated->families()) == 2);
    CHECK(count(mean->families()) == 0);
    CHECK(isa<OpsView>(*view));
    CHECK(count(plain->families()) == 0);
    CHECK_FALSE(isa<OpsConst>(static_cast<const Operator*>(nullptr)));
    CHECK(dyn_cast<OpsConst>(static_cast<Operator*>(nullptr)) == nullptr);
}

TEST_CASE("an IR operator is a first-generation one by the name its front end gives") {
    struct Foreign : ir::Operator {
        using ir::Operator::Operator;
    };
    Foreign foreign("foreign");
    OpsConv2DAdd merged("merged");  // Operator under a virtual base
    ir::Operator& as_ir = merged;
    CHECK(as_firstgen(&foreign) == nullptr);
    CHECK(as_firstgen(nullptr) == nullptr);
    CHECK(as_firstgen(&as_ir) == dynamic_cast<Operator*>(&as_ir));
    CHECK(&firstgen_operator(as_ir) == static_cast<Operator*>(&merged));
}
