import pytest

import npu_compiler.v122.memory_planner as mp

WORKED = [5000, 40000, 1500, 30000, 9000, 700]


@pytest.mark.parametrize("sizes, blocks", [
    (WORKED, [40000, 30000, 5000, 1500, 1024]),
    ([], [1024]),
    ([1000, 10], [1024]),
    ([5000], [5000, 5000]),
    ([1500], [1500, 1024]),
    ([300000, 250000, 120000, 4000, 2500, 64], [300000, 250000, 120000, 3000]),
])
def test_block_list(sizes, blocks):
    original = list(sizes)
    buddy = mp.BuddyMemoryManager(sizes)
    assert buddy._buddy_list == blocks
    assert buddy._construct_buddy_memory(sizes) == blocks
    assert sizes == original


def test_order_of_sizes_does_not_matter():
    assert mp.BuddyMemoryManager(sorted(WORKED))._buddy_list == mp.BuddyMemoryManager(WORKED)._buddy_list


@pytest.mark.parametrize("sizes, wanted, occupied", [
    (WORKED, 700, 700), (WORKED, 1000, 1000), (WORKED, 1024, 1024), (WORKED, 1100, 1500),
    (WORKED, 4000, 5000), (WORKED, 9000, 30000), (WORKED, 31000, 40000), (WORKED, 40000, 40000),
    ([], 1000, 1000), ([], 1024, 1024),
    ([5000], 4999, 4999), ([5000], 5000, 5000),
    ([1500], 1200, 1500), ([1500], 1024, 1024), ([1500], 1000, 1000),
    ([300000, 250000, 120000, 4000, 2500, 64], 4000, 120000),
    ([300000, 250000, 120000, 4000, 2500, 64], 2500, 2500),
    ([300000, 250000, 120000, 4000, 2500, 64], 64, 64),
])
def test_request_occupies(sizes, wanted, occupied):
    buddy = mp.BuddyMemoryManager(sizes)
    assert buddy._get_buddy_size(wanted) == occupied
    zone = buddy.malloc(1, wanted, 1, False)
    assert zone.size == occupied
    buddy.free(1)  # the whole block returns
    assert buddy._total_size == 0


def test_resident_request_keeps_its_size_and_nothing_is_recorded():
    buddy = mp.BuddyMemoryManager(WORKED)
    assert buddy.malloc(1, 99999, 1, True).size == 99999
    buddy.malloc(2, 1100, 1, False)
    assert buddy.get_allocated_memory_info() == []


@pytest.mark.parametrize("sizes, wanted", [([], 1025), ([], 2000), (WORKED, 40001)])
def test_request_without_a_block_is_refused_and_changes_nothing(sizes, wanted):
    buddy = mp.BuddyMemoryManager(sizes)
    buddy.malloc(1, 100, 1, False)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] buddy memory has no block for a request of %d bytes" % wanted):
        buddy.malloc(2, wanted, 1, False)
    assert len(buddy._used_memory) == 1 and buddy._total_size == 100


def test_block_list_survives_clean():
    buddy = mp.BuddyMemoryManager(WORKED)
    buddy.malloc(1, 1100, 1, False)
    buddy.clean()
    assert buddy._buddy_list == [40000, 30000, 5000, 1500, 1024] and buddy.get_total_size() == 0


def test_normal_records_non_resident_sizes_in_order():
    normal = mp.NormalMemoryManager()
    normal.malloc(1, 300, 1, False)
    normal.malloc(2, 50, 1, True)
    normal.malloc(-1, 7, 1, False)
    normal.malloc(3, 100, 1, False)
    assert normal.get_allocated_memory_info() == [300, 7, 100]
    assert isinstance(normal, mp.IMemoryManager) and isinstance(mp.BuddyMemoryManager([]), mp.IMemoryManager)
