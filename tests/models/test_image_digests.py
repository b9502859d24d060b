"""The images npuc writes, kept byte for byte: the bundled example and the Keras MobileNet v1
(224) and MobileNetV2 (alpha 0.35, 96) frozen from seeded weights, on both targets, with batch
norms folded (FUSE_BN) and not. Each image is compared by the SHA-256 of its bytes with the
packing time stamp in the model information masked.

A change meant to leave the compiler's output alone (a refactor, a speed-up) must leave every
digest here alone. A change meant to alter the image updates the table in the same commit; the
failure names the digest the image has now."""
import hashlib
import re
import struct

import pytest

# "(YYYYMMDDhhmmss)": the time the packer appends to the model information
PACKING_TIME = re.compile(rb"\(\d{14}\)")
MODEL_INFO_OFFSET = 56  # "NPUB" and the 13 header words

# (model, target, FUSE_BN) -> SHA-256 of the image, its packing time masked
DIGESTS = {
    ("example", "v120", False): "5024feb430f84d2620859fb2b0d9ed6bd67120d73b0bb6f9f86472d74859bb7e",
    ("example", "v120", True): "5024feb430f84d2620859fb2b0d9ed6bd67120d73b0bb6f9f86472d74859bb7e",
    ("example", "d180", False): "1dfc4d7c80e420804a8747e55fdc819628adce1350231b55729dc932acaea6c9",
    ("example", "d180", True): "1dfc4d7c80e420804a8747e55fdc819628adce1350231b55729dc932acaea6c9",
    ("mobilenet_v1", "v120", False): "24f8dee39263a4f63d835b891099459c50b53ec6a86da4bebfb91b61229da164",
    ("mobilenet_v1", "v120", True): "829ad320a81f5606af5e412443c4438a74bab17fcfe4cf0ba32fb7b129e1634d",
    ("mobilenet_v1", "d180", False): "533bf11d71f712a03f4e40da74c4550239e523481f5d1fee49728bb0595fc8d7",
    ("mobilenet_v1", "d180", True): "7dd3c2d0add01e60a09071ed6ac31c605962816c1da853a4db2a9b3121bfdf42",
    ("mobilenet_v2", "v120", False): "a96e20aae8562d08707851ed7b9e52b8f8e1c15c6a5b132f0074a6a34103e862",
    ("mobilenet_v2", "v120", True): "fcee986172b39997c0d81dfc1b9e0f7bbf4d582807d830d48c746dd48b89ed87",
    ("mobilenet_v2", "d180", False): "eca03b75e9bd38985a3c8b0b5c6bc37328a12a2076f0dae051792dbe2d45b810",
    ("mobilenet_v2", "d180", True): "c73bca24a4a1a01b0d5ec4804be37a8e0042b2da3e2731210372a0e8a169ce42",
}

CASES = sorted(DIGESTS)


def masked_digest(data):
    """SHA-256 of an image with the packing time in its model information zeroed."""
    assert data[:4] == b"NPUB"
    info_size = struct.unpack_from("<I", data, 8)[0]
    info = data[MODEL_INFO_OFFSET:MODEL_INFO_OFFSET + info_size]
    stamps = list(PACKING_TIME.finditer(info))
    assert len(stamps) == 1, info
    start = MODEL_INFO_OFFSET + stamps[0].start()
    masked = data[:start] + b"(" + b"0" * 14 + b")" + data[start + 16:]
    return hashlib.sha256(masked).hexdigest()


def test_masking_hides_only_the_packing_time():
    info = b"my model (20261218010203)\0"
    one = b"NPUB" + struct.pack("<2I", 0, len(info)) + bytes(44) + info + bytes(6) + b"body"
    assert masked_digest(one) == masked_digest(one.replace(b"20261218010203", b"19991231235959"))
    assert masked_digest(one) != masked_digest(one.replace(b"body", b"bodx"))
    assert masked_digest(one) != masked_digest(one.replace(b"my model", b"my modem"))


@pytest.fixture(scope="module")
def fuse_bn_settings(tmp_path_factory):
    path = tmp_path_factory.mktemp("settings") / "fuse_bn.yaml"
    path.write_text("FUSE_BN: true\n")
    return path


def image_args(model, frozen):
    if model == "example":
        return ["--example"]
    path, info = frozen(model)
    shape = ",".join(str(d) for d in info["shape"])
    return ["--model", path, "--input", "%s=%s" % (info["input"], shape), "--output", info["outputs"][0]]


@pytest.mark.parametrize("model, target, fuse_bn", CASES)
def test_image_bytes_are_kept(frozen, npuc, tmp_path, fuse_bn_settings, model, target, fuse_bn):
    args = image_args(model, frozen) + ["--target", target, "-o", "model.bin", "--quiet"]
    if fuse_bn:
        args += ["--settings", fuse_bn_settings]
    status, lines = npuc(*args)
    assert status == 0, lines[-5:]
    assert masked_digest((tmp_path / "model.bin").read_bytes()) == DIGESTS[model, target, fuse_bn]
