// Identity-keyed flat tables: every lookup, insertion and removal agrees with
// std::unordered_map over long random runs (growth, removal markers reused, rehashing
// with markers dropped), and a null key is refused.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/pointer_map.hpp"
#include "test_support.hpp"

namespace {

struct Object {
    int64_t id = 0;
};

using npu::PointerMap;
using npu::PointerSet;

// Every key of `pool` is in `map` exactly when it is in `reference`, under the same value.
void check_same(const PointerMap<Object, int64_t>& map, const std::unordered_map<const Object*, int64_t>& reference,
                std::vector<Object>& pool) {
    REQUIRE(map.size() == reference.size());
    for (Object& o : pool) {
        auto it = reference.find(&o);
        const int64_t* value = map.find(&o);
        REQUIRE((value != nullptr) == (it != reference.end()));
        if (value) REQUIRE(*value == it->second);
    }
    size_t visited = 0;
    map.for_each([&](Object* key, int64_t value) {
        ++visited;
        REQUIRE(reference.at(key) == value);
    });
    REQUIRE(visited == reference.size());
}

}  // namespace

TEST_CASE("a pointer map agrees with std::unordered_map through random insertions and removals") {
    // A pool larger than the map ever holds, so removed keys come back and markers are reused.
    for (size_t pool_size : {1u, 7u, 100u, 5000u}) {
        CAPTURE(pool_size);
        std::vector<Object> pool(pool_size);
        PointerMap<Object, int64_t> map;
        std::unordered_map<const Object*, int64_t> reference;
        Lcg random(pool_size);
        for (int step = 0; step < 40000; ++step) {
            Object* key = &pool[random.next() % pool_size];
            const uint32_t what = random.next() % 8;
            if (what < 4) {
                const bool added = map.insert(key, step).second;
                REQUIRE(added == reference.emplace(key, step).second);
            } else if (what < 6) {
                REQUIRE(map.erase(key) == (reference.erase(key) == 1));
            } else if (what == 6) {
                map.assign(key, -step);
                reference[key] = -step;
            } else {
                REQUIRE(map.contains(key) == (reference.count(key) == 1));
            }
            if (step % 4999 == 0) check_same(map, reference, pool);
        }
        check_same(map, reference, pool);
        map.clear();
        reference.clear();
        check_same(map, reference, pool);
    }
}

TEST_CASE("a pointer map keeps its keys across growth, reservation and the removal of most keys") {
    std::vector<Object> pool(20000);
    PointerMap<Object, int64_t> map;
    map.reserve(10);
    for (size_t i = 0; i < pool.size(); ++i) REQUIRE(map.insert(&pool[i], int64_t(i)).second);
    // Removing all but every hundredth key, then adding them back, rehashes over the markers.
    for (size_t i = 0; i < pool.size(); ++i)
        if (i % 100 != 0) REQUIRE(map.erase(&pool[i]));
    REQUIRE(map.size() == pool.size() / 100);
    for (size_t round = 0; round < 3; ++round)
        for (size_t i = 0; i < pool.size(); ++i)
            if (i % 100 != 0) {
                REQUIRE(map.insert(&pool[i], int64_t(i) + 1).second);
                REQUIRE(map.erase(&pool[i]));
            }
    for (size_t i = 0; i < pool.size(); ++i) {
        const int64_t* value = map.find(&pool[i]);
        if (i % 100 == 0) REQUIRE((value && *value == int64_t(i)));
        else REQUIRE(value == nullptr);
    }
    map.reserve(pool.size());
    REQUIRE(*map.find(&pool[0]) == 0);
}

TEST_CASE("a pointer set counts each object once and refuses a null key") {
    std::vector<Object> pool(50);
    std::vector<Object*> listed;
    for (Object& o : pool) listed.push_back(&o);
    listed.push_back(&pool[3]);
    PointerSet<Object> set(listed.begin(), listed.end());
    CHECK(set.size() == pool.size());
    CHECK_FALSE(set.insert(&pool[3]));
    CHECK(set.erase(&pool[3]));
    CHECK_FALSE(set.contains(&pool[3]));
    CHECK(set.insert(&pool[3]));
    CHECK_FALSE(set.contains(nullptr));
    CHECK_FAILS_WITH(set.insert(nullptr), npu::ErrorKind::Assertion, "null key");
}
