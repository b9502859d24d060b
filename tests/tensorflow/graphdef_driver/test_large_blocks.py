"""npuc's setting of the C allocator: large blocks freed go back to the system at once,
never held as holes in the heap under blocks that are still in use."""
import sys

import pytest

# Frees one large mapped block (which raises the allocator's own threshold to its size),
# then makes 16 MiB of 2 MiB blocks with small blocks after them, and frees the large ones:
# prints the resident MiB they leave behind. WAY is "mapped" with npuc's setting, else "heap".
SCRIPT = r"""
import npu_compiler.v120.graphdef_driver as gd

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20

if WAY == "mapped":
    assert gd.map_large_blocks()
big = b"\x01" * (24 << 20)
del big
before = rss()
blocks = [b"\x01" * (2 << 20) for _ in range(8)]
pinned = [b"\x02" * 4096 for _ in range(64)]
del blocks
print(rss() - before)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the GNU C library's allocator")
def test_freed_large_blocks_go_back_to_the_system(python):
    def left(way):
        out = python("WAY = %r\n" % way + SCRIPT)
        assert out.returncode == 0, out.stderr
        return float(out.stdout.strip().splitlines()[-1])
    assert left("heap") >= 12  # the allocator's own threshold keeps them as holes
    assert left("mapped") <= 2
