"""Firmware placement through the native library at the address manager's NPU end."""
import ctypes

import pytest


class Op:
    def __init__(self, type_, uid, need_fw=True, type_id=None):
        from npu_compiler.d100.optype_table import OptypeTable
        self.type, self.uid, self.need_fw = type_, uid, need_fw
        self.type_id = OptypeTable.get_op_type_id(type_) if type_id is None else type_id


class UnreadNeedFw(Op):
    @property
    def need_fw(self):
        raise AssertionError("need_fw was read")

    @need_fw.setter
    def need_fw(self, value):
        pass


@pytest.fixture
def loader(native_image):
    """FirmwareLoader with empty records and the address manager at NPU end 96."""
    from npu_compiler.d100.firmware_loader import FirmwareLoader, MemoryPlanner
    saved = FirmwareLoader.PRIVATE_FIRMWARE_OP_INFO, FirmwareLoader.PUBLIC_FIRMWARE_INFO
    FirmwareLoader.PRIVATE_FIRMWARE_OP_INFO, FirmwareLoader.PUBLIC_FIRMWARE_INFO = {}, []
    MemoryPlanner.reset()
    MemoryPlanner.assign_size({"NPU_SIZE": 96})
    yield FirmwareLoader
    FirmwareLoader.PRIVATE_FIRMWARE_OP_INFO, FirmwareLoader.PUBLIC_FIRMWARE_INFO = saved
    MemoryPlanner.reset()


def npu_end():
    from npu_compiler.d100.memory_planner import MemoryPlanner
    return MemoryPlanner.get_addr("NPU_OFFS")


def test_module_state_at_load(python):
    result = python("from npu_compiler.d100.firmware_loader import FirmwareLoader as F; "
                    "print(repr(F.__doc__), F.PRIVATE_FIRMWARE_TYPE, F.get_pub_firmware_npu_offs(), "
                    "F.PRIVATE_FIRMWARE_OP_INFO, F.get_priv_firmware_npu_offs(3))")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "' used in NRE ' ['Transpose', 'Conv2D_1x1_Transpose'] [] {} None"


def test_public_firmware_record_and_accounting(loader, native_image):
    assert loader.write_pub_firmware() is None
    info = loader.get_pub_firmware_npu_offs()
    assert info == [96, 96] and info is loader.PUBLIC_FIRMWARE_INFO
    assert npu_end() == 96 + 256
    loader.write_pub_firmware()  # a second one replaces the record
    assert loader.get_pub_firmware_npu_offs() == [352, 352]
    commands = native_image.flush()[0]
    assert [(c["offset"], c["append"], c["fields"]["fw_id"]) for c in commands] == [(96, 0, 0), (352, 0, 0)]


@pytest.mark.parametrize("need_append", [0, 1])
def test_two_operators_of_one_type_get_two_records(loader, native_image, need_append):
    first, second = Op("Conv2D_1x1_Transpose", 11), Op("Conv2D_1x1_Transpose", 12)
    loader.write_priv_firmware(first, need_append)
    loader.write_priv_firmware(second, need_append=need_append)
    assert loader.get_priv_firmware_npu_offs(11) == [96, 96, 96 + 128, 96 + 128]
    assert loader.get_priv_firmware_npu_offs(12) == [480, 480, 480 + 128, 480 + 128]
    assert npu_end() == 96 + 2 * 384
    commands = native_image.flush()[0]
    assert [(c["fields"]["fw_id"], c["append"]) for c in commands] == \
        [(15016, need_append), (0, 1), (15016, need_append), (0, 1)]


@pytest.mark.parametrize("op", [Op("Transpose", 21, need_fw=False), UnreadNeedFw("Conv2D", 22)],
                         ids=["need_fw false", "type without private firmware"])
def test_operators_without_private_firmware_load_nothing(loader, native_image, op):
    loader.write_priv_firmware(op)
    assert loader.get_priv_firmware_npu_offs(op.uid) is None
    assert npu_end() == 96 and native_image.flush()[0] == []


def test_a_failing_load_raises_before_anything_is_accounted(loader, native_image, nc):
    # Content where the public copy would go: the private image loads, its copy is refused.
    blocker = nc.CmdVector(nc.CPU_IN_ADDR, 0, 1)
    assert nc.tessel_vector_copy(blocker, blocker, native_image.content(96 + 128)) > 0
    with pytest.raises(AssertionError, match=r"^\[BUG\] tessel_load_firmware failed with status -6$"):
        loader.write_priv_firmware(Op("Transpose", 31))
    assert loader.get_priv_firmware_npu_offs(31) is None and npu_end() == 96
    nc.tessel_cmd_exit()
    with pytest.raises(AssertionError, match=r"failed with status -4$"):
        loader.write_pub_firmware()
    assert loader.get_pub_firmware_npu_offs() == [] and npu_end() == 96
    native_image.__init__(nc, native_image.directory)  # a new image for the fixture's exit


def test_class_names_are_live_views_of_the_records(loader, native_image):
    from collections.abc import MutableMapping, Sequence
    assert loader.__bases__ == (object,)
    records, public = loader.PRIVATE_FIRMWARE_OP_INFO, loader.PUBLIC_FIRMWARE_INFO
    assert isinstance(records, MutableMapping) and isinstance(public, Sequence)
    loader.write_priv_firmware(Op("Transpose", 41))
    loader.write_pub_firmware()
    # views taken before the placements show them, and read like the lists they stand for
    assert dict(records) == {41: [96, 96, 224, 224]} and list(public) == [480, 480]
    record = loader.get_priv_firmware_npu_offs(41)
    assert (len(record), record[0], record[-1], record[1:3], repr(record)) == \
        (4, 96, 224, [96, 224], "[96, 96, 224, 224]")
    assert records.get(41) == record and 41 in records and "41" not in records and records.get(42) is None
    # editing through the view, and assigning a mapping, replace what the sequencer reads
    records[7] = (1, 2, 3, 4)
    assert loader.get_priv_firmware_npu_offs(7) == [1, 2, 3, 4] and list(records) == [41, 7]
    del records[41]
    assert loader.get_priv_firmware_npu_offs(41) is None
    loader.PRIVATE_FIRMWARE_OP_INFO = {9: [5, -1, 5, -1]}
    loader.PUBLIC_FIRMWARE_INFO = []
    assert dict(records) == {9: [5, -1, 5, -1]} and list(public) == [] and len(public) == 0
    with pytest.raises(KeyError):
        records[41]
    with pytest.raises(ValueError, match="4 integers, not 3"):
        records[8] = [1, 2, 3]
    with pytest.raises(TypeError):
        records[8] = [1, 2, "3", 4]
    assert 8 not in records


def test_the_operator_base_places_firmware_from_its_own_fields(loader, native_image, monkeypatch):
    import npu_compiler.d100.ops as ops
    monkeypatch.setattr(ops.Config, "NRE", True)
    placed = []
    for name, type_, need_fw in [("T", "Transpose", True), ("U", "Transpose", False), ("C", "Conv2D", True)]:
        op = ops.OpsBase(name, {})
        op._type, op._type_id, op._need_fw = type_, ops.OptypeTable.get_op_type_id(type_), need_fw
        op.write_op_cmd(0)
        placed.append(loader.get_priv_firmware_npu_offs(op.uid))
    assert placed[0] == [96, 96, 224, 224] and placed[1:] == [None, None]
    commands = native_image.flush()[0]
    assert [(c["offset"], c["append"], c["fields"]["fw_id"]) for c in commands] == [(96, 0, 10016), (224, 1, 0)]
