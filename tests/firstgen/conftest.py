import ctypes
import importlib.util
import os

import pytest


class NativeImage:
    """One image of the native library, started in a directory of its own."""

    def __init__(self, nc, directory):
        from npu_compiler.platform.native_image import FILE_NAMES
        self.nc, self.directory = nc, str(directory)
        self.paths = [ctypes.create_string_buffer(os.path.join(self.directory, n).encode()) for n in FILE_NAMES]
        self.config = nc.get_cmd_para()
        self.tail = ctypes.c_int32(-1)
        assert nc.tessel_cmd_init(*self.paths, ctypes.byref(self.config)) == 0

    def content(self, offset, append=0):
        return self.nc.CmdContent(offset, append, ctypes.pointer(self.tail))

    def flush(self):
        """Writes the sections and decodes them: (commands, records, data, NPU area size)."""
        from npu_compiler.platform.native_image import read_image
        info = self.nc.CmdFlushInfo()
        assert self.nc.tessel_cmd_flush(ctypes.byref(info)) == 0
        return read_image(self.directory) + (info.tmp_content_size,)


@pytest.fixture
def nc():
    import npu_compiler.d100.native_cmdlib as module
    return module


@pytest.fixture
def native_image(nc, tmp_path):
    image = NativeImage(nc, tmp_path)
    yield image
    nc.tessel_cmd_exit()


@pytest.fixture(scope="session")
def Emulator():
    """The numpy emulator of the library's commands (npu_emulator.py beside this file)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "npu_emulator.py")
    found = importlib.util.spec_from_file_location("npu_emulator", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.Emulator


@pytest.fixture
def ops():
    """The operator module with an empty operator order (restored afterwards)."""
    import npu_compiler.d100.ops as module
    saved = list(module.OpsBase.OPS_SEQUENCE)
    del module.OpsBase.OPS_SEQUENCE[:]
    yield module
    module.OpsBase.OPS_SEQUENCE[:] = saved
