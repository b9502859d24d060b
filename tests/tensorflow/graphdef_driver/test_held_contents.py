"""A load from the compile's reading, which holds each large tensor content apart from the
GraphDef in the process's content store, gives the graph a load of the plain parse gives
(folds and splits that make new contents included), and nothing stays held after a load
or a refusal."""
import re
import types

import numpy as np
import pytest
from tensorflow.core.framework import graph_pb2

from npu_compiler.platform import graphdef_rewrite_core as core
from npu_compiler.platform.graph_transforms import content_handles, write_back_contents

RNG = np.random.default_rng(29)


def held():
    return core.held_contents()


def weights_model(tf):
    """Two convolutions with batch norms and a one-row MatMul, weights of several KiB."""
    x = tf.placeholder(tf.float32, [1, 8, 8, 16], name="x")
    y = x
    for k, (cin, cout) in enumerate([(16, 32), (32, 32)]):
        w = tf.constant(RNG.standard_normal((3, 3, cin, cout)).astype(np.float32), name="w%d" % k)
        y = tf.nn.conv2d(y, w, [1, 1, 1, 1], "SAME", name="conv%d" % k)
        stats = [tf.constant(v, name="bn%d_%d" % (k, j)) for j, v in enumerate(
            [(RNG.random(cout) + 0.5).astype(np.float32), RNG.standard_normal(cout).astype(np.float32),
             RNG.standard_normal(cout).astype(np.float32), (RNG.random(cout) + 0.1).astype(np.float32)])]
        y = tf.nn.relu(tf.raw_ops.FusedBatchNormV3(x=y, scale=stats[0], offset=stats[1], mean=stats[2],
                                                    variance=stats[3], epsilon=0.001, is_training=False,
                                                    name="bn%d" % k)[0])
    flat = tf.reshape(y, [1, 8 * 8 * 32])
    m = tf.constant(RNG.standard_normal((8 * 8 * 32, 10)).astype(np.float32), name="m")
    tf.identity(tf.matmul(flat, m), name="out")


def written_weights_model(tf, tmp_path):
    """weights_model written as tmp_path/weights.pb: its path and GraphDef."""
    graph = tf.Graph()
    with graph.as_default():
        weights_model(tf)
    path = tmp_path / "weights.pb"
    graph_def = graph.as_graph_def()
    path.write_bytes(graph_def.SerializeToString())
    return path, graph_def


@pytest.mark.parametrize("fuse_bn", [False, True])
@pytest.mark.parametrize("max_cache_size", [0, 8192])  # 8 KiB splits the second convolution's filter
def test_a_load_from_held_contents_gives_the_load_of_the_plain_parse(driver_module, tmp_path, tf, compile_settings,
                                                                   fuse_bn, max_cache_size):
    path, _ = written_weights_model(tf, tmp_path)
    config = compile_settings(path, {"x": [1, 8, 8, 16]}, ["out"], FUSE_BN=fuse_bn, MAX_CACHE_SIZE=max_cache_size)
    before = held()
    plain = driver_module.read_graph_def(str(path))
    reference = driver_module.load_frozen_graph(str(path), config, model=types.SimpleNamespace(
        graph_def=plain[0], md5=plain[1]))
    loaded = driver_module.load_frozen_graph(str(path), config)  # the compile's own reading, held apart
    assert held() == before
    assert not content_handles(loaded.graph_def)
    assert loaded.md5 == reference.md5
    assert loaded.graph_def.SerializeToString(deterministic=True) == \
        reference.graph_def.SerializeToString(deterministic=True)
    if fuse_bn:
        assert not any(n.op.startswith("FusedBatchNorm") for n in loaded.graph_def.node)


def test_rewrites_replacing_contents_let_the_old_ones_go(driver_module, tmp_path, tf):
    from npu_compiler.platform.graphdef_rewrite import RewriteGraph
    path, _ = written_weights_model(tf, tmp_path)
    before = held()
    graph_def = driver_module.read_graph_def(str(path), hold_contents=True)[0]
    read_handles = content_handles(graph_def)
    assert len(read_handles) == 3  # w0, w1, m
    rewrite = RewriteGraph(graph_def)
    rewrite.load_transforms(["x"], ["out"])
    rewrite.fold_batch_norms([])
    rewrite.matmul_to_conv2d()
    result = rewrite.take_graph_def()
    kept = content_handles(result)
    # the folded filters are new contents; the filters read are let go; the MatMul's
    # weights keep their bytes as a 1x1 filter
    assert len(kept) == 3 and len(kept & read_handles) == 1
    for handle in read_handles - kept:
        assert core.content_view(handle) is None
    assert held() == (before[0] + 3, held()[1])
    plain = graph_pb2.GraphDef()
    plain.ParseFromString(path.read_bytes())
    reference = RewriteGraph(plain)
    reference.load_transforms(["x"], ["out"])
    reference.fold_batch_norms([])
    reference.matmul_to_conv2d()
    write_back_contents(result, release=True)
    assert result.SerializeToString(deterministic=True) == \
        reference.take_graph_def().SerializeToString(deterministic=True)
    assert held() == before


def test_a_refused_load_leaves_nothing_held(driver_module, tmp_path, tf, compile_settings):
    path, _ = written_weights_model(tf, tmp_path)
    config = compile_settings(path, {"x": [1, 8, 8, 16]}, ["nowhere"])
    before = held()
    with pytest.raises(SystemExit):
        driver_module.load_frozen_graph(str(path), config)
    assert held() == before


def processed(driver_module, loaded, keep_graph, d180):
    """A driver of the v120 or the d180 target that has compiled `loaded`."""
    if d180:
        from npu_compiler.d180.compile_driver import CompileDriver
        driver = CompileDriver()
        driver.process_ops(graph=loaded, keep_graph=keep_graph)
    else:
        driver = driver_module.CompileDriver()
        driver.process_ops(graph=loaded, keep_graph=keep_graph)
    return driver


def compile_parcel(driver_module, config, path, keep_graph, hold_contents, d180=False):
    loaded = driver_module.load_frozen_graph(str(path), config, hold_contents=hold_contents)
    driver = processed(driver_module, loaded, keep_graph, d180)
    return driver, driver.pack_into_parcel().head


@pytest.mark.parametrize("d180", [False, True], ids=["v120", "d180"])
@pytest.mark.parametrize("keep_graph", [False, True])
def test_a_compile_on_views_of_the_held_contents_gives_the_same_image(driver_module, tmp_path, tf,
                                                                      compile_settings, d180, keep_graph):
    path, _ = written_weights_model(tf, tmp_path)
    config = compile_settings(path, {"x": [1, 8, 8, 16]}, ["out"], FUSE_BN=True)
    before = held()
    _, plain = compile_parcel(driver_module, config, path, keep_graph, False, d180)
    driver, head = compile_parcel(driver_module, config, path, keep_graph, True, d180)
    assert held() == before  # the store let go once the operators held their views
    for key in ("weight_content", "cmd_content", "pb_md5"):
        assert head[key] == plain[key], key
    if keep_graph and not d180:
        # a compile that keeps the graph for its host keeps it whole
        assert not content_handles(driver.graph_def)
        reference = driver_module.load_frozen_graph(str(path), config).graph_def
        assert driver.graph_def.SerializeToString(deterministic=True) == \
            reference.SerializeToString(deterministic=True)


@pytest.mark.parametrize("d180", [False, True], ids=["v120", "d180"])
def test_contents_left_in_the_model_file_are_read_from_the_file_the_compile_opened(driver_module, tmp_path, tf,
                                                                                   compile_settings, d180):
    """The weights of a regular file stay in it until the layout reads them: a file replaced
    under its name meanwhile still gives the image of the file read; one changed in place
    is refused, naming it, before any other model's weights reach an image."""
    path, graph_def = written_weights_model(tf, tmp_path)
    model = path.read_bytes()
    config = compile_settings(path, {"x": [1, 8, 8, 16]}, ["out"])
    _, plain = compile_parcel(driver_module, config, path, False, False, d180)

    def compile_after(change):
        loaded = driver_module.load_frozen_graph(str(path), config, hold_contents=True)
        change()
        return processed(driver_module, loaded, False, d180).pack_into_parcel().head

    def replace():
        other = tmp_path / "other.pb"
        other.write_bytes(b"\0" * len(model))
        other.replace(path)

    before = held()
    head = compile_after(replace)
    for key in ("weight_content", "cmd_content", "pb_md5"):
        assert head[key] == plain[key], key
    assert held() == before

    path.write_bytes(model)
    matmul_weight = next(n for n in graph_def.node if n.name == "m").attr["value"].tensor.tensor_content
    at = model.index(matmul_weight) + len(matmul_weight) // 2

    def change_in_place():
        with open(path, "r+b") as f:
            f.seek(at)
            f.write(bytes(b ^ 0x40 for b in model[at:at + 4]))  # one float of it, another value

    with pytest.raises(ValueError, match=r"^\[ERROR\] %s changed while it was compiled" % re.escape(str(path))):
        compile_after(change_in_place)
    assert held() == before


@pytest.mark.parametrize("d180", [False, True], ids=["v120", "d180"])
def test_a_compile_that_keeps_no_graph_lets_the_codes_go_into_its_one_parcel(driver_module, tmp_path, tf,
                                                                            compile_settings, d180):
    """Each constant's codes go as the parcel's weight bytes take them, so they are not held
    twice; that driver packs one parcel, and a second pack is refused rather than written
    without its weights. A compile that keeps its graph packs as often as asked."""
    path, _ = written_weights_model(tf, tmp_path)
    config = compile_settings(path, {"x": [1, 8, 8, 16]}, ["out"])
    kept, head = compile_parcel(driver_module, config, path, True, False, d180)
    assert kept.pack_into_parcel().head["weight_content"] == head["weight_content"]
    driver, once = compile_parcel(driver_module, config, path, False, True, d180)
    assert once["weight_content"] == head["weight_content"]
    constants = [op for op in driver._ops if getattr(op, "io_type", None) == "const"]
    assert constants and all(op.hard_value is None for op in constants)
    with pytest.raises(ValueError, match=r"^\[ERROR\] a compile with keep_graph=False packs one parcel"):
        driver.pack_into_parcel()


def written_wide_matmul(tf, tmp_path):
    """x [1, 512] @ a 512 x 512 weight: 512 KiB of fp16 codes, which the pack writes in pieces."""
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [1, 512], name="x")
        w = tf.constant(RNG.standard_normal((512, 512)).astype(np.float32), name="w")
        tf.identity(tf.matmul(x, w), name="out")
    path = tmp_path / "wide.pb"
    path.write_bytes(graph.as_graph_def().SerializeToString())
    return path


@pytest.mark.parametrize("d180", [False, True], ids=["v120", "d180"])
def test_codes_written_in_pieces_give_the_weight_bytes_and_spare_what_another_holds(driver_module, tmp_path, tf,
                                                                                    compile_settings, d180):
    """A weight of several pieces packs to the same bytes when its codes go piece by piece as
    they are written; codes that the host still holds are written, never given back."""
    path = written_wide_matmul(tf, tmp_path)
    config = compile_settings(path, {"x": [1, 512]}, ["out"])
    _, kept = compile_parcel(driver_module, config, path, True, False, d180)
    _, let_go = compile_parcel(driver_module, config, path, False, True, d180)
    assert len(kept["weight_content"]) >= 512 * 512 * 2
    assert let_go["weight_content"] == kept["weight_content"]

    driver = processed(driver_module, driver_module.load_frozen_graph(str(path), config, hold_contents=True), False,
                       d180)
    weight = max((op for op in driver._ops if getattr(op, "io_type", None) == "const"), key=lambda op: op.size)
    held_codes = weight.hard_value
    before = np.array(held_codes)
    assert driver.pack_into_parcel().head["weight_content"] == kept["weight_content"]
    assert weight.hard_value is None
    assert np.array_equal(np.array(held_codes), before)
