"""The command as a process of its own: standard output that cannot be written."""

import os
import subprocess
import sys


def test_closed_pipe_keeps_the_image(tmp_path, read_header):
    """`npuc ... | head -1` at its worst: the reading end is closed before the command writes anything."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    try:
        result = subprocess.run([sys.executable, "-m", "npu_compiler", "--example", "-o", "example.bin"],
                                stdout=write_end, stderr=subprocess.PIPE, text=True, env=env, cwd=tmp_path,
                                timeout=300)
    finally:
        os.close(write_end)
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr and "Error" not in result.stderr, result.stderr
    h, data = read_header(tmp_path / "example.bin")
    assert h["total_bin_size"] == len(data)
    assert os.listdir(tmp_path) == ["example.bin"]
