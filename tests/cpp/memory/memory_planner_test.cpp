// The DATA space allocators: best-fit placement with coalescing, and the buddy blocks.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "memory/memory_planner/best_fit_allocator.hpp"
#include "memory/memory_planner/buddy_blocks.hpp"
#include "memory/memory_planner/space_offsets.hpp"
#include "test_support.hpp"

using namespace npu::memory;
using npu::ErrorKind;

namespace {

// Every used and free zone lies inside the space, is consistent, and none overlaps another.
void check_layout(const BestFitAllocator& a) {
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const std::vector<ZonePtr>& list : {a.used_zones(), a.free_zones()})
        for (const ZonePtr& z : list) {
            CHECK(z->eaddr == z->saddr + z->size);
            CHECK(z->saddr >= 0);
            CHECK(z->eaddr <= a.total_size());
            if (z->size > 0) ranges.emplace_back(z->saddr, z->eaddr);
        }
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) CHECK(ranges[i - 1].second <= ranges[i].first);
    CHECK(a.max_total_size() >= a.total_size());
}

}  // namespace

TEST_CASE("best fit takes the smallest adequate hole, splitting it from below") {
    BestFitAllocator a;
    ZonePtr z0 = a.alloc(100), z1 = a.alloc(300), z2 = a.alloc(50), z3 = a.alloc(100), z4 = a.alloc(10);
    CHECK(z1->saddr == 100);
    CHECK(a.total_size() == 560);
    a.release(z1);  // hole [100, 400)
    a.release(z3);  // hole [450, 550)
    ZonePtr small = a.alloc(80);
    CHECK(small->saddr == 450);  // the 100-byte hole, not the 300-byte one
    ZonePtr exact = a.alloc(300);
    CHECK(exact.get() == z1.get());  // an exact fit reuses the free record itself
    CHECK(exact->saddr == 100);
    ZonePtr rest = a.alloc(20);
    CHECK(rest->saddr == 530);  // what is left of the split hole
    check_layout(a);
    (void)z0; (void)z2; (void)z4;
}

TEST_CASE("releasing merges free neighbours and shrinks the top") {
    BestFitAllocator a;
    ZonePtr a0 = a.alloc(100), a1 = a.alloc(100), a2 = a.alloc(100), a3 = a.alloc(100);
    a.release(a0);
    a.release(a2);
    CHECK(a.free_zones().size() == 2);
    a.release(a1);  // joins both neighbours
    REQUIRE(a.free_zones().size() == 1);
    CHECK(a.free_zones()[0]->saddr == 0);
    CHECK(a.free_zones()[0]->size == 300);
    a.release(a3);  // the top zone: merged with the hole below, the space shrinks to nothing
    CHECK(a.total_size() == 0);
    CHECK(a.free_zones().empty());
    CHECK(a.max_total_size() == 400);
    CHECK_FAILS_WITH(a.release(a3), ErrorKind::Value, "not in used memory list");
    CHECK_FAILS_WITH(a.alloc(-1), ErrorKind::Assertion, "[BUG] memory size -1 error");
    CHECK_FAILS_WITH(a.release(nullptr), ErrorKind::Assertion, "[BUG] release of no memory zone");
}

TEST_CASE("free counts readers down; resident zones stay; scratch and ignored ids") {
    BestFitAllocator a;
    BestFitAllocator::assign(a.alloc(64), 7, false, 2);
    BestFitAllocator::assign(a.alloc(64), 8, true, 1);
    BestFitAllocator::assign(a.alloc(32), SCRATCH_ID, false, 1);
    a.free(7);
    CHECK((a.find_used_by_id(7) != nullptr));
    a.free(7);
    CHECK((a.find_used_by_id(7) == nullptr));
    a.free(8);
    CHECK((a.find_used_by_id(8) != nullptr));  // resident: kept
    a.free(SCRATCH_ID);
    CHECK((a.find_used_by_id(SCRATCH_ID) == nullptr));
    a.free(SCRATCH_ID);  // no scratch zone: nothing to do
    a.free(IGNORED_ID);
    CHECK_FAILS_WITH(a.free(99), ErrorKind::Assertion, "[BUG] ts id 99 not in used memory list");
    CHECK(a.find_used_by_saddr(64).get() == a.find_used_by_id(8).get());
    check_layout(a);
}

TEST_CASE("random placement and release keep zones disjoint and the space tight") {
    Lcg rng(2024);
    BestFitAllocator a;
    std::vector<ZonePtr> live;
    for (int step = 0; step < 5000; ++step) {
        if (live.empty() || rng.next() % 3 != 0) {
            live.push_back(a.alloc(static_cast<int64_t>(rng.next() % 4096)));
        } else {
            const size_t i = rng.next() % live.size();
            a.release(live[i]);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (step % 97 == 0) check_layout(a);
    }
    for (const ZonePtr& z : live) a.release(z);
    CHECK(a.total_size() == 0);
    CHECK(a.free_zones().empty());
}

namespace {

// Best fit as a scan of two plain lists, the way the placement is defined: the smallest
// adequate free zone, the earliest of equal sizes; a release merges the last free zone
// ending where it starts and the last starting where it ends (not one ending where it
// starts: an empty zone's lower neighbour); the first used zone of an id.
struct ScanModel {
    struct Zone {
        int64_t saddr, eaddr, id;
        int key;  // the allocator's zone this one stands for
    };
    std::vector<Zone> free, used;
    int64_t total = 0, peak = 0;

    int alloc(int64_t size, int64_t id, int key) {
        int best = -1;
        for (size_t i = 0; i < free.size(); ++i) {
            const int64_t s = free[i].eaddr - free[i].saddr;
            if (s >= size && (best < 0 || s < free[static_cast<size_t>(best)].eaddr - free[static_cast<size_t>(best)].saddr))
                best = static_cast<int>(i);
        }
        Zone z{total, total + size, id, key};
        if (best >= 0) {
            Zone& hole = free[static_cast<size_t>(best)];
            if (hole.eaddr - hole.saddr == size) {
                z = hole;
                z.id = id;
                free.erase(free.begin() + best);
            } else {
                z.saddr = hole.saddr;
                z.eaddr = hole.saddr + size;
                hole.saddr += size;
            }
        } else {
            total += size;
            peak = std::max(peak, total);
        }
        used.push_back(z);
        return z.key;
    }

    void release(size_t at) {
        Zone z = used[at];
        used.erase(used.begin() + static_cast<std::ptrdiff_t>(at));
        int lower = -1, upper = -1;
        for (size_t i = 0; i < free.size(); ++i) {
            if (free[i].eaddr == z.saddr) lower = static_cast<int>(i);
            else if (free[i].saddr == z.eaddr) upper = static_cast<int>(i);
        }
        const int64_t saddr = lower >= 0 ? free[static_cast<size_t>(lower)].saddr : z.saddr;
        const int64_t eaddr = upper >= 0 ? free[static_cast<size_t>(upper)].eaddr : z.eaddr;
        for (int i : {std::max(lower, upper), std::min(lower, upper)})
            if (i >= 0) free.erase(free.begin() + i);
        z.saddr = saddr;
        z.eaddr = eaddr;
        if (eaddr == total) total -= eaddr - saddr;
        else free.push_back(z);
    }

    int first_used(int64_t id) const {
        for (size_t i = 0; i < used.size(); ++i)
            if (used[i].id == id) return static_cast<int>(i);
        return -1;
    }
};

}  // namespace

TEST_CASE("the indexed best fit places and merges as the scan of its lists does") {
    // Few distinct sizes (equal holes, exact fits), empty zones, ids shared by several zones.
    const int64_t sizes[] = {0, 4, 8, 8, 16, 24, 64, 100};
    for (uint64_t seed : {1u, 7u, 2024u}) {
        CAPTURE(seed);
        Lcg rng(seed);
        BestFitAllocator a;
        ScanModel model;
        std::map<int, ZonePtr> zones;  // key -> the allocator's record
        std::map<const MemoryZone*, int> keys;
        int next_key = 0;
        for (int step = 0; step < 1500; ++step) {
            const uint32_t r = rng.next() % 10;
            if (model.used.empty() || r < 5) {
                const int64_t size = sizes[rng.next() % 8], id = static_cast<int64_t>(rng.next() % 40);
                ZonePtr z = BestFitAllocator::assign(a.alloc(size), id, false, 1);
                auto known = keys.find(z.get());
                const int key = known != keys.end() ? known->second : next_key++;
                zones[key] = z;
                keys[z.get()] = key;
                REQUIRE(model.alloc(size, id, key) == key);
            } else if (r < 8) {
                const size_t at = rng.next() % model.used.size();
                a.release(zones.at(model.used[at].key));
                model.release(at);
            } else {
                const int64_t id = static_cast<int64_t>(rng.next() % 40);
                const int at = model.first_used(id);
                ZonePtr found = a.find_used_by_id(id);
                REQUIRE((at < 0) == !found);
                if (at < 0) continue;
                CHECK(found.get() == zones.at(model.used[static_cast<size_t>(at)].key).get());
                a.free(id);  // its one reader: released
                model.release(static_cast<size_t>(at));
            }
            // the zones of the lists, in their orders, with their spans
            for (const auto& [list, expected] : {std::make_pair(a.used_zones(), &model.used),
                                                 std::make_pair(a.free_zones(), &model.free)}) {
                REQUIRE(list.size() == expected->size());
                for (size_t i = 0; i < list.size(); ++i) {
                    const ScanModel::Zone& m = (*expected)[i];
                    CHECK(keys.at(list[i].get()) == m.key);
                    CHECK(list[i]->saddr == m.saddr);
                    CHECK(list[i]->eaddr == m.eaddr);
                }
            }
            REQUIRE(a.total_size() == model.total);
            REQUIRE(a.max_total_size() == model.peak);
        }
    }
}

TEST_CASE("a zone's looked-up field set while it is held is found by its new value") {
    BestFitAllocator a;
    ZonePtr z = a.alloc(16);  // id 0 until set
    BestFitAllocator::set_field(*z, &MemoryZone::id, 5);
    CHECK(a.find_used_by_id(5).get() == z.get());
    CHECK(!a.find_used_by_id(0));
    a.alloc(8);
    ZonePtr hole = a.alloc(32);
    a.alloc(8);
    a.release(hole);
    BestFitAllocator::set_field(*hole, &MemoryZone::size, 8);  // [24, 32) is no longer a free span
    BestFitAllocator::set_field(*hole, &MemoryZone::eaddr, 32);
    CHECK(a.alloc(20)->saddr == 64);  // the shrunk hole no longer holds 20 bytes
    CHECK(a.alloc(8).get() == hole.get());
    a.clean();
    BestFitAllocator::set_field(*z, &MemoryZone::id, 6);  // held by no allocator now
    CHECK(z->id == 6);
}

TEST_CASE("buddy blocks are built in halving bands from the recorded sizes") {
    using V = std::vector<int64_t>;
    struct Case {
        V sizes, blocks;
    };
    const Case cases[] = {
        {{}, {1024}},
        {{100, 1000}, {1024}},
        {{5000, 3000, 2600, 1200, 100}, {5000, 2600, 1024}},
        {{100, 5000, 2600, 3000, 1200}, {5000, 2600, 1024}},  // any order
        {{1024}, {1024, 1024}},
        {{4096, 4096, 2048}, {4096, 2048}},  // every size placed: no floor block
    };
    for (const Case& c : cases) {
        CAPTURE(c.sizes.size());
        CHECK(build_buddy_list(c.sizes) == c.blocks);
    }
}

TEST_CASE("buddy sizes: the smallest block that holds the request") {
    const std::vector<int64_t> blocks{5000, 2600, 1024};
    struct Case {
        int64_t size, out;
    };
    const Case cases[] = {{2000, 2600}, {2600, 2600}, {2601, 5000}, {5000, 5000}, {1024, 1024}, {500, 500}, {0, 0}};
    for (const Case& c : cases) CHECK(buddy_size(blocks, c.size) == c.out);
    CHECK_FAILS_WITH(buddy_size(blocks, 5001), ErrorKind::Assertion, "the largest block is 5000 bytes");
    CHECK_FAILS_WITH(buddy_size({}, 1), ErrorKind::Assertion, "[ERROR] buddy memory has no block");
}

TEST_CASE("running-offset spaces grow by each block; CACHE overlays; WEIGHT aligns to 4") {
    SpaceOffsets s;
    struct Step {
        const char* space;
        int64_t size, offset;
    };
    const Step steps[] = {
        {"DATA_IN", 10, 0}, {"DATA_IN", 6, 10},  {"WEIGHT", 5, 0},    {"WEIGHT", 3, 8},
        {"CACHE", 100, 0},  {"CACHE", 40, 0},    {"MCU", 7, 0},       {"MCU", 1, 7},
        {"TMP", 9, 0},      {"DATA_OUT", 2, 0},  {"WEIGHT_CACHE", 3, 0},
    };
    for (const Step& step : steps) {
        CAPTURE(step.space);
        CHECK(s.place(step.space, step.size) == step.offset);
    }
    struct Used {
        const char* space;
        int64_t bytes;
    };
    const Used used[] = {{"DATA_IN", 16}, {"WEIGHT", 12}, {"CACHE", 100}, {"MCU", 8},
                         {"TMP", 9},      {"DATA_OUT", 2}, {"WEIGHT_CACHE", 3}, {"CMD", 0}};
    for (const Used& u : used) CHECK(s.used(u.space) == u.bytes);
    CHECK(s.place_mcu_struct(5) == 8);
    s.place_commands(64);
    CHECK(s.used("CMD") == 64);
    s.check_release("DATA_IN");  // a running-offset space keeps no users: nothing to do
    s.reset();
    CHECK(s.used("WEIGHT") == 0);
    CHECK(s.used("CACHE") == 0);
}

TEST_CASE("spaces without offsets are refused with the unsupported-space message") {
    SpaceOffsets s;
    for (const char* space : {"DATA", "BOGUS", ""}) {
        CAPTURE(space);
        CHECK_FAILS_WITH(s.used(space), ErrorKind::Assertion, "[BUG] Unsupported address type \"" + std::string(space) + "\"");
    }
    for (const char* space : {"DATA", "CMD", "BOGUS"}) CHECK_FAILS_WITH(s.place(space, 4), ErrorKind::Assertion, "Unsupported");
    for (const char* space : {"CACHE", "CMD", "BOGUS"}) CHECK_FAILS_WITH(s.check_release(space), ErrorKind::Assertion, "Unsupported");
    s.place("DATA_IN", INT64_MAX);
    CHECK_FAILS_WITH(s.place("DATA_IN", 1), ErrorKind::Overflow, "64 bits");
}
