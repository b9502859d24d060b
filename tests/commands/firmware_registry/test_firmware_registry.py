import pytest

from npu_compiler.d180.firmware_registry import FirmwareRegistry


def test_new_registry_is_empty():
    reg = FirmwareRegistry()
    assert reg.get_fw_content() == b"" and reg.get_used_fw_types() == set()


def test_registrations_append_content_and_record_types():
    reg = FirmwareRegistry()
    used = reg.get_used_fw_types()
    assert reg.register_fw("MAXIMUM_ELEMENTWISE", b"AA") == 18
    assert reg.register_fw("MAXIMUM_ELEMENTWISE", b"BB") == 18
    assert reg.register_fw("MINIMUM_SCALAR", b"C") == 17
    assert reg.register_fw("MAXIMUM_SCALAR", b"") == 16
    assert reg.get_fw_content() == b"AABBC"
    assert used == {"MAXIMUM_ELEMENTWISE", "MINIMUM_SCALAR", "MAXIMUM_SCALAR"}   # the registry's own set
    assert reg.register_fw(fw_type="MINIMUM_ELEMENTWISE", fw_content=b"\x00\x01") == 19
    assert reg.get_fw_content() == b"AABBC\x00\x01"


def test_registries_are_independent_and_share_the_table():
    a, b = FirmwareRegistry(), FirmwareRegistry()
    a.register_fw("MAXIMUM_SCALAR", b"x")
    assert b.get_fw_content() == b"" and not b.get_used_fw_types()
    assert FirmwareRegistry.FW_DICT == {"MAXIMUM_SCALAR": 16, "MINIMUM_SCALAR": 17,
                                       "MAXIMUM_ELEMENTWISE": 18, "MINIMUM_ELEMENTWISE": 19}


@pytest.mark.parametrize("fw_type", ["maximum_scalar", "SOFTMAX", ""])
def test_unknown_type_changes_nothing(fw_type):
    reg = FirmwareRegistry()
    reg.register_fw("MAXIMUM_SCALAR", b"x")
    with pytest.raises(AssertionError, match=r"^\[BUG\] fw_type %s not in FW_DICT$" % fw_type):
        reg.register_fw(fw_type, b"y")
    assert reg.get_fw_content() == b"x" and reg.get_used_fw_types() == {"MAXIMUM_SCALAR"}


def test_content_must_be_bytes():
    with pytest.raises(TypeError):
        FirmwareRegistry().register_fw("MAXIMUM_SCALAR", "text")
