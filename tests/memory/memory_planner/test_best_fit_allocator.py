"""The best-fit allocator shared by both concrete kinds, driven through the normal kind."""
import pytest

import npu_compiler.v122.memory_planner as mp


def spans(zones):
    return [(z.saddr, z.eaddr) for z in zones]


@pytest.fixture
def abc():
    """Three non-resident zones A [0, 100), B [100, 300), C [300, 400)."""
    mm = mp.NormalMemoryManager()
    zones = [mm.malloc(ts_id, size, 1, False) for ts_id, size in ((1, 100), (2, 200), (3, 100))]
    return mm, zones


def test_three_zones_are_stacked(abc):
    mm, (a, b, c) = abc
    assert spans([a, b, c]) == [(0, 100), (100, 300), (300, 400)]
    assert mm.get_total_size() == 400 and mm._total_size == 400


# Each case: ids freed in order -> free list spans, current total, peak.
@pytest.mark.parametrize("frees, free_spans, total", [
    ([2], [(100, 300)], 400),          # B free: a hole, the total stays
    ([2, 3], [], 100),                 # C merges with B and ends at the top: the space shrinks
    ([1, 2], [(0, 300)], 400),         # A and B merge
    ([1, 2, 3], [], 0),                # all three merge and the space shrinks to 0
    ([3], [], 300),                    # the top zone alone
])
def test_freeing(abc, frees, free_spans, total):
    mm, _ = abc
    for ts_id in frees:
        mm.free(ts_id)
    assert spans(mm._free_memory) == free_spans
    assert mm._total_size == total
    assert mm.get_total_size() == 400


def test_exact_fit_returns_the_freed_record(abc):
    mm, (_, b, _) = abc
    mm.free(2)
    again = mm.malloc(4, 200, 1, False)
    assert again is b and again.saddr == 100 and again.id == 4
    assert mm._free_memory == []


def test_smaller_request_splits_the_hole_from_below(abc):
    mm, (_, b, _) = abc
    mm.free(2)
    hole = mm._free_memory[0]
    part = mm.malloc(4, 50, 1, False)
    assert part.saddr == 100 and part is not b
    assert hole is b and (hole.saddr, hole.size, hole.eaddr) == (150, 150, 300)


def test_merged_release_keeps_the_released_record(abc):
    mm, (a, b, c) = abc
    mm.free(1)
    mm.free(3)  # C is at the top: dropped, total 300
    mm.free(2)  # B merges with A and is at the top now
    assert mm._free_memory == [] and mm._total_size == 0
    mm2 = mp.NormalMemoryManager()
    zones = [mm2.malloc(i, 100, 1, False) for i in range(4)]
    mm2.free(0)
    mm2.free(2)
    mm2.free(1)
    assert mm2._free_memory == [zones[1]]
    assert spans(mm2._free_memory) == [(0, 300)]
    assert mm2._used_memory == [zones[3]] and mm2._total_size == 400


def test_after_shrinking_the_next_request_goes_to_the_new_top(abc):
    mm, _ = abc
    mm.free(2)
    mm.free(3)
    assert mm.malloc(5, 10, 1, False).saddr == 100
    assert mm.get_total_size() == 400


def test_equal_holes_earliest_entered_wins():
    mm = mp.NormalMemoryManager()
    zones = [mm.malloc(i, 100, 1, False) for i in range(5)]
    mm.free(3)
    mm.free(1)
    assert mm.malloc(9, 100, 1, False) is zones[3]


def test_request_larger_than_every_hole_grows_the_space():
    mm = mp.NormalMemoryManager()
    for i in range(5):
        mm.malloc(i, 100, 1, False)
    mm.free(1)
    mm.free(3)
    assert mm.malloc(9, 150, 1, False).saddr == 500
    assert mm.get_total_size() == 650


@pytest.mark.parametrize("ts_id", [-1, -2])
def test_free_of_special_ids_without_zones_does_nothing(ts_id):
    mm = mp.NormalMemoryManager()
    mm.malloc(1, 8, 1, False)
    mm.free(ts_id)
    assert len(mm._used_memory) == 1


def test_free_scratch_releases_the_oldest_scratch_whatever_its_count():
    mm = mp.NormalMemoryManager()
    first = mm.malloc(-1, 16, 5, False)
    mm.malloc(-1, 16, 5, False)
    mm.free(-1)
    assert first not in mm._used_memory and len(mm._used_memory) == 1


def test_resident_zone_is_never_released():
    mm = mp.NormalMemoryManager()
    zone = mm.malloc(1, 40, 1, True)
    for _ in range(3):
        mm.free(1)
    assert mm._used_memory == [zone] and zone.dep_cnt == -2 and zone.is_resident


def test_dependency_count_two_needs_two_frees():
    mm = mp.NormalMemoryManager()
    zone = mm.malloc(1, 40, 2, False)
    mm.free(1)
    assert mm._used_memory == [zone]
    mm.free(1)
    assert mm._used_memory == []


def test_count_zero_is_never_released():
    mm = mp.NormalMemoryManager()
    mm.malloc(1, 40, 0, False)
    mm.free(1)
    assert len(mm._used_memory) == 1


def test_free_of_unknown_id():
    mm = mp.NormalMemoryManager()
    with pytest.raises(AssertionError, match=r"^\[BUG\] ts id 7 not in used memory list$"):
        mm.free(7)


def test_clean_empties_everything():
    mm = mp.NormalMemoryManager()
    for i in range(3):
        mm.malloc(i, 100, 1, False)
    mm.free(1)
    info = mm.get_allocated_memory_info()
    mm.clean()
    assert mm.get_total_size() == 0 and mm._free_memory == [] and mm._used_memory == []
    assert mm.get_allocated_memory_info() == [] and info == [100, 100, 100]


def test_lookups():
    mm = mp.NormalMemoryManager()
    a = mm.malloc(1, 8, 1, False)
    b = mm.malloc(1, 8, 1, False)
    assert mm._get_memory_by_id(1) is a and mm._get_memory_by_saddr(8) is b
    assert mm._get_memory_by_id(5) is None and mm._get_memory_by_saddr("x") is None


def test_base_kind_has_no_dynamic_placement_but_places_resident_requests():
    mm = mp.IMemoryManager()
    with pytest.raises(NotImplementedError):
        mm.malloc(1, 8, 1, False)
    assert mm.malloc(1, 8, 1, True).size == 8


def test_host_subclass_overrides_the_dynamic_hook():
    class Doubling(mp.IMemoryManager):
        def malloc_dynamic(self, ts_id, size, dep_cnt):
            zone = self._alloc_memory(2 * size)
            zone.id, zone.dep_cnt = ts_id, dep_cnt
            return zone

    mm = Doubling()
    assert mm.malloc(3, 8, 1, False).size == 16
    mm.free(3)
    assert mm.get_total_size() == 16 and mm._used_memory == []


def test_release_guard_and_direct_release():
    mm = mp.NormalMemoryManager()
    zone = mm.malloc(1, 8, 1, False)
    mm._release_memory(zone)
    with pytest.raises(ValueError):
        mm._release_memory(zone)


@pytest.mark.parametrize("kind", [lambda: mp.NormalMemoryManager(), lambda: mp.BuddyMemoryManager([4096])])
@pytest.mark.parametrize("not_a_zone", [None, 0, "zone"])
def test_release_of_something_not_a_zone_is_refused(kind, not_a_zone):
    mm = kind()
    zone = mm.malloc(1, 8, 1, False)
    with pytest.raises(TypeError, match="_release_memory: m_zone must be a MemoryZone"):
        mm._release_memory(not_a_zone)
    assert mm._used_memory == [zone]


def test_negative_request_is_refused():
    with pytest.raises(AssertionError, match=r"^\[BUG\] memory size -4 error$"):
        mp.NormalMemoryManager().malloc(1, -4, 1, False)
