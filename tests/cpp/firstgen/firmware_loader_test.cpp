// Firmware placement over a fake library and address manager: offsets, appends, tails,
// accounting, and failures raised before anything is accounted.
#include <vector>

#include "firstgen/firmware_loader/firmware_placement.hpp"
#include "test_support.hpp"

using namespace npu::firmware;

namespace {

struct Load {
    int64_t offset, append, fw_id;
};

// Images of 256 bytes (public) and 128 bytes (private), or a fixed result.
class FakeServices : public FirmwareServices {
public:
    int64_t end = 0;
    std::vector<Load> loads;
    std::vector<int64_t> accounted;
    std::vector<int64_t> results;  // consumed front first; empty: the image's size
    bool write_tail = true;

    int64_t npu_end() override { return end; }
    int64_t load(int64_t offset, int64_t append, int32_t& tail, int64_t fw_id) override {
        loads.push_back({offset, append, fw_id});
        if (write_tail) tail = static_cast<int32_t>(offset);
        if (!results.empty()) {
            const int64_t r = results.front();
            results.erase(results.begin());
            return r;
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
    for (int64_t need_append : {0, 1}) {
        FakeServices s;
        s.end = 64;
        const PrivatePlacement p = place_private(s, 15016, need_append);
        CHECK((p.offset == 64 && p.tail == 64 && p.public_offset == 64 + 128 && p.public_tail == 64 + 128));
        REQUIRE(s.loads.size() == 2);
        CHECK((s.loads[0].append == need_append && s.loads[0].fw_id == 15016));
        CHECK((s.loads[1].append == 1 && s.loads[1].fw_id == 0 && s.loads[1].offset == 192));
        CHECK(s.accounted == std::vector<int64_t>{384});
        // A second operator lands behind the first.
        CHECK(place_private(s, 15016, 0).offset == 64 + 384);
    }
}

TEST_CASE("a loader that writes no command leaves the tails at -1; a zero size puts the copy on the same offset") {
    FakeServices s;
    s.write_tail = false;
    s.results = {0, 256};
    const PrivatePlacement p = place_private(s, 10016, 0);
    CHECK((p.tail == -1 && p.public_tail == -1 && p.public_offset == p.offset));
}

TEST_CASE("a failed load raises before anything is accounted") {
    const std::vector<std::vector<int64_t>> failing = {{-4}, {128, -6}};
    for (const auto& results : failing) {
        FakeServices s;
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
