"""The images npuc writes, kept byte for byte: the bundled example and the Keras MobileNet v1
(224) and MobileNetV2 (alpha 0.35, 96) frozen from seeded weights, on v120 and d180, and the
small Keras mix, the raw-operation graph, the U-Net and the unrolled GRU on d100, with batch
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

# (model, target, FUSE_BN) -> SHA-256 of the image, its packing time masked (the U-Net's
# ReLU fits hold their input, their span ending at +inf, so that relu(-inf) is 0)
DIGESTS = {
    ("example", "v120", False): "fbc9093393b817dad16978f5689239a27281b274c436b3277fc537043f2be269",
    ("example", "v120", True): "fbc9093393b817dad16978f5689239a27281b274c436b3277fc537043f2be269",
    ("example", "d180", False): "91deca2aa9fbefafd3c7c419625ce212781391824f616aa458689bd470341f62",
    ("example", "d180", True): "91deca2aa9fbefafd3c7c419625ce212781391824f616aa458689bd470341f62",
    ("mobilenet_v1", "v120", False): "394a11a3777845f492336ba0f35533320303a422ffe0b005b1752e3242ea132f",
    ("mobilenet_v1", "v120", True): "58040e0a725033654cab18951b3f366019a951e30b5d7cb3da53be2188136d32",
    ("mobilenet_v1", "d180", False): "f92174a364a0097a4433d8554294040884a6c787d83756bfca37c493666668ba",
    ("mobilenet_v1", "d180", True): "d1c8e528f2161a92643dd94a4b26d9bac2c4f70ab8e97415eb19f30b904cf0a5",
    ("mobilenet_v2", "v120", False): "d04644925d1e497b9ff81f804edfdc6798ae8e1f7c6f37df2ce2ebdbeae06d36",
    ("mobilenet_v2", "v120", True): "655c6b9e9819e011a581ec74a83bf80f786bb12c54667b828507712e96ad3f41",
    ("mobilenet_v2", "d180", False): "5fecaf37e906626318ceabbd70146c70646bf2503cd5960ce30589a99730dfeb",
    ("mobilenet_v2", "d180", True): "d0e4c0a9bc4571f99c032a8c59f82d3a11d65ed70e64ceb7ccddad2a18c7d0f3",
    ("keras_mix", "d100", False): "fec01a6f6967c7a98e135174e65b88fde1febbdec3471a806d59a127f5cc6d77",
    ("keras_mix", "d100", True): "fec01a6f6967c7a98e135174e65b88fde1febbdec3471a806d59a127f5cc6d77",
    ("raw_ops", "d100", False): "1318a70cb3b66b981b889fda7b6dcca025e08e11e57637ed3c4f8cf54f456eb1",
    ("raw_ops", "d100", True): "1318a70cb3b66b981b889fda7b6dcca025e08e11e57637ed3c4f8cf54f456eb1",
    ("unet", "d100", False): "889c904ac3d11edb6c3fcc96a0bb5ac5f821bd87e6b9422c8c677cded3a26403",
    ("unet", "d100", True): "889c904ac3d11edb6c3fcc96a0bb5ac5f821bd87e6b9422c8c677cded3a26403",
    ("keras_gru", "d100", False): "de4abbe64392ef25fda65c43b78ffa2590ee7a58e34907e33839e311a0a92223",
    ("keras_gru", "d100", True): "de4abbe64392ef25fda65c43b78ffa2590ee7a58e34907e33839e311a0a92223",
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
