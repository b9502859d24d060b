// Firmware placement over a fake library and address manager: offsets, appends, tails,
// accounting, failures raised before anything is accounted, and the records an
// operator's request fills.
#include <string>
#include <vector>

#include "common/native_status.hpp"
#include "firstgen/firmware_loader/firmware_placement.hpp"
#include "firstgen/firmware_loader/firmware_records.hpp"
#include "test_support.hpp"

using namespace npu::firmware;

namespace {

// One call to the fake's load as it was received, so a test can check which offset, append flag
// and firmware id the placement passed, and in what order.
struct Load {
    int64_t offset, append, fw_id;
};

// Images of 256 bytes (public) and 128 bytes (private), or a fixed result; a negative
// result fails as the native writer's check does.
class FakeServices : public FirmwareServices {
public:
    // Moves only in account, never in load: two loads made before one account both see the same
    // end, so the caller has to add the first image's size itself to place the second.
    int64_t end = 0;
    std::vector<Load> loads;
    std::vector<int64_t> accounted;
    std::vector<int64_t> results;  // consumed front first; empty: the image's size
    // When false, load leaves the caller's tail untouched, and the value it held before the call
    // shows in the placement.
    bool write_tail = true;

    int64_t npu_end() override { return end; }
    int64_t load(int64_t offset, int64_t append, int32_t& tail, int64_t fw_id) override {
        // Recorded before the result is looked at, so a load that fails still counts in loads.
        loads.push_back({offset, append, fw_id});
        if (write_tail) tail = static_cast<int32_t>(offset);
        if (!results.empty()) {
            const int64_t r = results.front();
            results.erase(results.begin());
            return npu::checked_native_result("tessel_load_firmware", r);
        }
        return fw_id == 0 ? 256 : 128;
    }
    void account(int64_t npu_size) override {
        accounted.push_back(npu_size);
        end += npu_size;
    }
};

}  // namespace

TEST_CASE("the public firmware goes at the NPU end with append 0 and is accounted") {
    FakeServices s;
    s.end = 1024;
    const PublicPlacement p = place_public(s);
    CHECK(p.offset == 1024);
    CHECK(p.tail == 1024);
    REQUIRE(s.loads.size() == 1);
    CHECK((s.loads[0].append == 0 && s.loads[0].fw_id == 0));
    CHECK(s.accounted == std::vector<int64_t>{256});
}

TEST_CASE("a private firmware is followed by a public copy and both are accounted at once") {
    // The caller's append value reaches the private load alone; the public copy behind it is
    // loaded with append 1 in both rounds.
    for (int64_t need_append : {0, 1}) {
        FakeServices s;
        s.end = 64;
        const PrivatePlacement p = place_private(s, 15016, need_append);
        CHECK((p.offset == 64 && p.tail == 64 && p.public_offset == 64 + 128 && p.public_tail == 64 + 128));
        REQUIRE(s.loads.size() == 2);
        CHECK((s.loads[0].append == need_append && s.loads[0].fw_id == 15016));
        CHECK((s.loads[1].append == 1 && s.loads[1].fw_id == 0 && s.loads[1].offset == 192));
        // 128 private plus 256 public, in a single entry: two separate calls to account would give
        // {128, 256} and fail here.
        CHECK(s.accounted == std::vector<int64_t>{384});
        // A second operator lands behind the first.
        CHECK(place_private(s, 15016, 0).offset == 64 + 384);
    }
}

TEST_CASE("a loader that writes no command leaves the tails at -1; a zero size puts the copy on the same offset") {
    FakeServices s;
    s.write_tail = false;
    // The private image reports size 0, so the copy's offset is the private offset plus 0.
    s.results = {0, 256};
    const PrivatePlacement p = place_private(s, 10016, 0);
    CHECK((p.tail == -1 && p.public_tail == -1 && p.public_offset == p.offset));
}

TEST_CASE("a failed load raises before anything is accounted") {
    // The first list fails on the private load, the second on the public copy after a good private
    // load of 128. Each list's length is thus also the number of loads expected.
    const std::vector<std::vector<int64_t>> failing = {{-4}, {128, -6}};
    for (const auto& results : failing) {
        FakeServices s;
        // The fake erases from its own copy, so results.back() below still names the failing
        // status.
        s.results = results;
        CHECK_FAILS_WITH(place_private(s, 15016, 0), npu::ErrorKind::Assertion,
                         "[BUG] tessel_load_firmware failed with status " + std::to_string(results.back()));
        CHECK(s.accounted.empty());
        CHECK(s.loads.size() == results.size());
    }
    FakeServices s;
    s.results = {-10};
    CHECK_FAILS_WITH(place_public(s), npu::ErrorKind::Assertion, "failed with status -10");
    CHECK(s.accounted.empty());
}

TEST_CASE("a request places private firmware only for a private type that needs firmware") {
    struct Case {
        const char* type;
        bool need_fw;
        bool placed;
    };
    // Types match whole and by case: "Conv2D" is not placed although a listed type begins with it,
    // nor is "transpose".
    const std::vector<Case> cases = {{"Transpose", true, true},
                                     {"Conv2D_1x1_Transpose", true, true},
                                     {"Transpose", false, false},
                                     {"Conv2D", true, false},
                                     {"transpose", true, false}};
    for (const Case& c : cases) {
        CAPTURE(c.type);
        CAPTURE(c.need_fw);
        FakeServices s;
        s.end = 32;
        FirmwareRecords records({"Transpose", "Conv2D_1x1_Transpose"});
        const FirmwareRequest op{c.type, 10016, c.need_fw, 7};
        CHECK(write_private_firmware(s, records, op, 0) == c.placed);
        CHECK(s.loads.size() == (c.placed ? 2u : 0u));
        // REQUIRE, since the record is dereferenced below when a placement is expected.
        REQUIRE((records.find(7) != nullptr) == c.placed);
        if (c.placed) {
            const PrivatePlacement& p = *records.find(7);
            CHECK((p.offset == 32 && p.public_offset == 32 + 128 && s.loads[0].fw_id == 10016));
        }
    }
}

TEST_CASE("records keep the order uids were first placed in; a second placement replaces in place") {
    FakeServices s;
    FirmwareRecords records({"Transpose"});
    // Each placement takes 128 + 256 = 384 bytes, so uids 5, 3 and 9 land at 0, 384 and 768.
    for (int64_t uid : {5, 3, 9}) write_private_firmware(s, records, {"Transpose", 10016, true, uid}, 0);
    // The new placement goes at the current end, 1152; the room of uid 3's first one is not
    // reused.
    write_private_firmware(s, records, {"Transpose", 10016, true, 3}, 1);
    std::vector<int64_t> uids;
    for (const FirmwareRecords::Entry& e : records.private_records()) uids.push_back(e.first);
    CHECK(uids == std::vector<int64_t>{5, 3, 9});
    CHECK(records.find(3)->offset == 3 * 384);  // the fourth placement
    // Two loads per placement put the fourth one's private load at index 6; its append is the 1
    // passed as last argument.
    CHECK(s.loads[6].append == 1);
    CHECK(records.erase(3));
    CHECK_FALSE(records.erase(3));
    CHECK(records.find(9)->offset == 2 * 384);  // the index follows the erased entry
    CHECK(records.find(5)->offset == 0);

    write_public_firmware(s, records);
    REQUIRE(records.public_record().has_value());
    // Behind all four placements, at 1536: erasing a record gives no room back.
    CHECK(records.public_record()->offset == 4 * 384);
    records.clear();
    CHECK((records.private_records().empty() && !records.public_record() && records.find(5) == nullptr));
    CHECK(records.has_private_firmware("Transpose"));  // the types stay
}

TEST_CASE("a failed private load records nothing") {
    FakeServices s;
    // The private load succeeds and the public copy fails, so a record kept after the first load
    // alone would show up here.
    s.results = {128, -6};
    FirmwareRecords records({"Transpose"});
    CHECK_FAILS_WITH(write_private_firmware(s, records, {"Transpose", 10016, true, 1}, 0), npu::ErrorKind::Assertion,
                     "[BUG] tessel_load_firmware failed with status -6");
    CHECK(records.private_records().empty());
    CHECK(s.accounted.empty());
}
