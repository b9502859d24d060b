"""Firmware placement through the native library at the address manager's NPU end."""
import ctypes

import pytest


def operator(type_, need_fw=True):
    """A first-generation operator of `type_`, its type id the table's, asking for its
    firmware when `need_fw`."""
    import npu_compiler.d100.ops as ops
    op = ops.OpsBase(type_.lower(), {})
    op._type, op._type_id, op._need_fw = type_, ops.OptypeTable.get_op_type_id(type_), need_fw
    return op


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
    first, second = operator("Conv2D_1x1_Transpose"), operator("Conv2D_1x1_Transpose")
    loader.write_priv_firmware(first, need_append)
    loader.write_priv_firmware(second, need_append=need_append)
    assert loader.get_priv_firmware_npu_offs(first.uid) == [96, 96, 96 + 128, 96 + 128]
    assert loader.get_priv_firmware_npu_offs(second.uid) == [480, 480, 480 + 128, 480 + 128]
    assert npu_end() == 96 + 2 * 384
    commands = native_image.flush()[0]
    assert [(c["fields"]["fw_id"], c["append"]) for c in commands] == \
        [(15016, need_append), (0, 1), (15016, need_append), (0, 1)]


@pytest.mark.parametrize("type_, need_fw", [("Transpose", False), ("Conv2D", True)],
                         ids=["need_fw false", "type without private firmware"])
def test_operators_without_private_firmware_load_nothing(loader, native_image, type_, need_fw):
    op = operator(type_, need_fw)
    loader.write_priv_firmware(op)
    assert loader.get_priv_firmware_npu_offs(op.uid) is None
    assert npu_end() == 96 and native_image.flush()[0] == []


class Lookalike:
    """A host object with the fields of an operator that asks for private firmware."""
    type, type_id, need_fw, uid = "Transpose", 10016, True, 5


@pytest.mark.parametrize("op", [Lookalike(), None, "Transpose"], ids=["lookalike", "None", "text"])
def test_only_a_first_generation_operator_is_served(loader, native_image, op):
    with pytest.raises(TypeError, match=r"^a first-generation operator is expected, not '%s'$" % type(op).__name__):
        loader.write_priv_firmware(op)
    assert loader.get_priv_firmware_npu_offs(5) is None and dict(loader.PRIVATE_FIRMWARE_OP_INFO) == {}
    assert npu_end() == 96 and native_image.flush()[0] == []


def test_a_failing_load_raises_before_anything_is_accounted(loader, native_image, nc):
    # Content where the public copy would go: the private image loads, its copy is refused.
    blocker = nc.CmdVector(nc.CPU_IN_ADDR, 0, 1)
    assert nc.tessel_vector_copy(blocker, blocker, native_image.content(96 + 128)) > 0
    with pytest.raises(AssertionError, match=r"^\[BUG\] tessel_load_firmware failed with status -6$"):
        loader.write_priv_firmware(refused := operator("Transpose"))
    assert loader.get_priv_firmware_npu_offs(refused.uid) is None and npu_end() == 96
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
    served = operator("Transpose")
    uid = served.uid
    loader.write_priv_firmware(served)
    loader.write_pub_firmware()
    # views taken before the placements show them, and read like the lists they stand for
    assert dict(records) == {uid: [96, 96, 224, 224]} and list(public) == [480, 480]
    record = loader.get_priv_firmware_npu_offs(uid)
    assert (len(record), record[0], record[-1], record[1:3], repr(record)) == \
        (4, 96, 224, [96, 224], "[96, 96, 224, 224]")
    assert records.get(uid) == record and uid in records and str(uid) not in records and records.get(uid + 1) is None
    # editing through the view, and assigning a mapping, replace what the sequencer reads
    edited, assigned, refused = uid + 7, uid + 9, uid + 8
    records[edited] = (1, 2, 3, 4)
    assert loader.get_priv_firmware_npu_offs(edited) == [1, 2, 3, 4] and list(records) == [uid, edited]
    del records[uid]
    assert loader.get_priv_firmware_npu_offs(uid) is None
    loader.PRIVATE_FIRMWARE_OP_INFO = {assigned: [5, -1, 5, -1]}
    loader.PUBLIC_FIRMWARE_INFO = []
    assert dict(records) == {assigned: [5, -1, 5, -1]} and list(public) == [] and len(public) == 0
    with pytest.raises(KeyError):
        records[uid]
    with pytest.raises(ValueError, match="4 integers, not 3"):
        records[refused] = [1, 2, 3]
    with pytest.raises(TypeError):
        records[refused] = [1, 2, "3", 4]
    assert refused not in records


def test_the_operator_base_places_firmware_from_its_own_fields(loader, native_image, monkeypatch):
    import npu_compiler.d100.ops as ops
    monkeypatch.setattr(ops.Config, "NRE", True)
    placed = []
    for type_, need_fw in [("Transpose", True), ("Transpose", False), ("Conv2D", True)]:
        op = operator(type_, need_fw)
        op.write_op_cmd(0)
        placed.append(loader.get_priv_firmware_npu_offs(op.uid))
    assert placed[0] == [96, 96, 224, 224] and placed[1:] == [None, None]
    commands = native_image.flush()[0]
    assert [(c["offset"], c["append"], c["fields"]["fw_id"]) for c in commands] == [(96, 0, 10016), (224, 1, 0)]
