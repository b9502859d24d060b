// The first generation's address manager: its area ends under size reports, the refusals
// that leave them as they were, the address record, and placements and reports of the
// operator writes made against it (no stand-in book).
#include <string>

#include "firstgen/address_manager/area_ends.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"
#include "firstgen/ops/operator_writes.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using npu::native::CPU_COMMON_ADDR;
using npu::native::CPU_IN_ADDR;
using npu::native::CPU_OUT_ADDR;

namespace {

SizeRequest sizes(int64_t in, int64_t out, int64_t common, int64_t npu, std::optional<int64_t> common_offs = {}) {
    SizeRequest r;
    r.cpu_in_size = in, r.cpu_out_size = out, r.cpu_common_size = common, r.npu_size = npu;
    r.cpu_common_offs = common_offs;
    return r;
}

void check_ends(AreaLedger& ledger, int64_t in, int64_t out, int64_t common, int64_t npu) {
    const AreaEnds e = ledger.ends();
    CHECK(e.cpu_in == in);
    CHECK(e.cpu_out == out);
    CHECK(e.cpu_common == common);
    CHECK(e.npu == npu);
    CHECK(ledger.end("CPU_IN_OFFS") == in);
    CHECK(ledger.end("CPU_OUT_OFFS") == out);
    CHECK(ledger.end("CPU_COMMON_OFFS") == common);
    CHECK(ledger.end("NPU_OFFS") == npu);
}

}  // namespace

TEST_CASE("area ends: each report advances them; the common end never goes back") {
    AreaLedger ledger;
    check_ends(ledger, 0, 0, 0, 0);
    ledger.assign(sizes(100, 0, 0, 40));
    ledger.assign(sizes(0, 8, 64, 12, -1));
    check_ends(ledger, 100, 8, 64, 52);
    ledger.assign(sizes(0, 0, 16, 0, 200));  // a block past the end
    check_ends(ledger, 100, 8, 216, 52);
    ledger.assign(sizes(0, 0, 16, 0, 0));  // a block below the end
    check_ends(ledger, 100, 8, 216, 52);
    ledger.assign(sizes(0, 0, 0, 256, 4096));  // no common bytes: the offset is not read
    check_ends(ledger, 100, 8, 216, 308);
    CHECK(ledger.common_free_block(4) == -1);
    ledger.reset();
    check_ends(ledger, 0, 0, 0, 0);
}

TEST_CASE("area ends: a negative size or an unknown end is refused, nothing moves") {
    AreaLedger ledger;
    ledger.assign(sizes(4, 4, 4, 4));
    CHECK_FAILS_WITH(ledger.assign(sizes(8, 8, 8, -4)), ErrorKind::Assertion,
                     "[BUG] MemoryPlanner.assign_size: negative NPU_SIZE -4");
    CHECK_FAILS_WITH(ledger.assign(sizes(-1, 0, 0, 0)), ErrorKind::Assertion, "negative CPU_IN_SIZE -1");
    check_ends(ledger, 4, 4, 4, 4);
    CHECK_FAILS_WITH(ledger.end("DATA"), ErrorKind::Key, "[BUG] MemoryPlanner has no area end 'DATA'");
}

TEST_CASE("address record: empty when made, filled whole or by area") {
    AddrPara a;
    CHECK(a.cpu_type == -1);
    CHECK(a.cpu_offs == -1);
    CHECK(a.common_offs == -1);
    CHECK(a.npu_offs == -1);
    CHECK(a.cpu_size + a.common_size + a.npu_size == 0);
    a.set_cpu_type(CPU_OUT_ADDR);
    a.record(8, 16, 32, 4, 2, 12);
    a.record_cpu(100, 10);
    a.record_npu(200, 20);
    CHECK(a.cpu_type == CPU_OUT_ADDR);
    CHECK(a.cpu_offs == 100);
    CHECK(a.cpu_size == 10);
    CHECK(a.common_offs == 16);
    CHECK(a.common_size == 2);
    CHECK(a.npu_offs == 200);
    CHECK(a.npu_size == 20);
}

TEST_CASE("placement and size reports against the manager: variable blocks start at the common end") {
    AreaLedger ledger;
    ledger.assign(sizes(8, 0, 40, 24, -1));
    // no block is free again, so variable and resident placement agree
    CHECK(place(ledger, CPU_COMMON_ADDR, PlannedPlace{}, false, 16, 64) == AddressTriple{56, 40, 24});
    CHECK(place(ledger, CPU_COMMON_ADDR, PlannedPlace{}, true, 8, 64) == AddressTriple{48, 40, 24});
    CHECK(place(ledger, CPU_IN_ADDR, PlannedPlace{}, false, 0, 64) == AddressTriple{8, 40, 24});
    CHECK_FAILS_WITH(place(ledger, 2, PlannedPlace{}, true, 0, 4), ErrorKind::Assertion, "[BUG] Unsupported address type \"2\"");

    struct Report {
        int64_t cpu_type, cpu_size, common_size, npu_size, common_offs;
        int64_t in, out, common, npu;  // the ends after it, from the ends above
    };
    for (const Report& r : {Report{CPU_COMMON_ADDR, 64, 0, 12, -1, 8, 0, 104, 36},
                            Report{CPU_IN_ADDR, 100, 0, 40, -1, 108, 0, 40, 64},
                            Report{CPU_OUT_ADDR, 8, 16, 0, 32, 8, 8, 48, 24},
                            Report{CPU_COMMON_ADDR, 0, 0, 0, 500, 8, 0, 40, 24}}) {
        AreaLedger from(ledger);
        CAPTURE(r.cpu_type);
        CAPTURE(r.cpu_size);
        report_sizes(from, r.cpu_type, PlannedPlace{}, r.cpu_size, r.common_size, r.npu_size, r.common_offs);
        check_ends(from, r.in, r.out, r.common, r.npu);
    }
    AreaLedger untouched(ledger);
    CHECK_FAILS_WITH(report_sizes(untouched, 7, PlannedPlace{}, 4, 0, 0, -1), ErrorKind::Assertion, "Unsupported address type \"7\"");
    check_ends(untouched, 8, 0, 40, 24);
}

TEST_CASE("reserved places: taken in the order reserved, placed there, their bytes counted once") {
    AreaLedger ledger;
    ledger.assign(sizes(0, 0, 40, 24, -1));
    // two outputs reserved in the listed order, an input too; the ends move at once
    const PlannedPlace first = reserve_place(ledger, InterfaceArea::Outputs, 24);
    const PlannedPlace second = reserve_place(ledger, InterfaceArea::Outputs, 160);
    const PlannedPlace input = reserve_place(ledger, InterfaceArea::Inputs, 10);
    CHECK((first.offs == 0 && first.size == 24));
    CHECK((second.offs == 24 && second.size == 160));
    CHECK((input.offs == 0 && input.size == 10));
    check_ends(ledger, 10, 184, 40, 24);
    // written the other way round, each takes its own place, resident or not, and its
    // report counts no byte of the area again (its scratch and commands still count)
    CHECK(place(ledger, CPU_OUT_ADDR, second, true, 0, 160) == AddressTriple{24, 40, 24});
    report_sizes(ledger, CPU_OUT_ADDR, second, 160, 8, 12, -1);
    CHECK(place(ledger, CPU_OUT_ADDR, first, false, 0, 24) == AddressTriple{0, 48, 36});
    report_sizes(ledger, CPU_OUT_ADDR, first, 24, 0, 4, -1);
    CHECK(place(ledger, CPU_IN_ADDR, input, true, 0, 10) == AddressTriple{0, 48, 40});
    report_sizes(ledger, CPU_IN_ADDR, input, 10, 0, 0, -1);
    check_ends(ledger, 10, 184, 48, 40);
    // an output without a reservation goes past the reserved ones
    CHECK(place(ledger, CPU_OUT_ADDR, PlannedPlace{}, true, 0, 8).cpu_offs == 184);
    // a write that fills other than its reservation would spill into the next place
    AreaLedger untouched(ledger);
    CHECK_FAILS_WITH(report_sizes(untouched, CPU_OUT_ADDR, first, 32, 0, 0, -1), ErrorKind::Assertion,
                     "[BUG] an output writes 32 bytes at the place reserved for 24");
    check_ends(untouched, 10, 184, 48, 40);
    // a reservation names the input or output area alone
    CHECK_FAILS_WITH(place(ledger, CPU_COMMON_ADDR, first, true, 0, 24), ErrorKind::Assertion,
                     "[BUG] a place reserved in the input or output area for an output of area 1");
    CHECK_FAILS_WITH(reserve_place(untouched, InterfaceArea::Inputs, -2), ErrorKind::Assertion, "negative CPU_IN_SIZE -2");
}
