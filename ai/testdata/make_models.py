#!/usr/bin/env python3
"""Writes small ONNX models with the input and output shapes of the real ones.

Usage: make_models.py <model-folder> [--weight real]

With "--weight real" every image and text model also carries a trunk of real
weight (stacks of 3x3 convolutions, or for the text model a stack of wide
fully-connected layers over the 77 tokens) sized like the real models' compute, so
that one inference takes tens to hundreds of milliseconds. The trunk's result enters
the outputs through a zero-weighted layer: the outputs are those of the small
models, and the tests' reasoning holds for both. These models are made when a
benchmark runs and are not kept in the source tree.

Every model reduces its image to the mean of each channel (a global average pool)
and maps those three numbers linearly onto its outputs, so a test that feeds a
single-coloured picture can work out every output value by hand:

  retina_face_320.onnx   in  1x3x320x320 (RGB, 0..255)
                         out loc 1x4200x4, conf 1x4200x2, landms 1x4200x10.
                         Three anchors score 0.99, 0.97 and 0.95 times blue/128;
                         their landmarks sit on the 112x112 face template scaled
                         into the anchor box, so alignment is an exact similarity.
                         A fourth scores 0.98 times green/128 and has all five
                         landmarks on one point, so it cannot be aligned.
  webface_r50.onnx       in  1x3x112x112 ((p-127.5)/128, RGB)
                         out 1x512: the three channel means, then zeros.
  image_classification.onnx
                         in  1x260x260x3 (p/255, RGB, NHWC)
                         out 1x8: red, green and blue rows of CLASSIFY_ROWS.
  img_clip_rn50.onnx     in  1x3x224x224 (CLIP-normalised RGB)
                         out 1x1024: the three channel means, then zeros.
  text_clip_rn50.onnx    in  1x77 int64 token ids
                         out 1x1024: the 77 ids as floats, then zeros.
  short_retina_face.onnx  the detector's input and three outputs, but for 100 anchors
                         only (a model whose outputs do not fit the anchor grid).
Also writes the CLIP tokenizer files and a label list.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11

# Anchors that fire in the face model: (index, score factor). Level 1 (step 16,
# sizes 64 and 128) starts at 3200; index = 3200 + (row*20 + col)*2 + size.
# Channel means are integers below 2^24 / 102400, so the pooled value is exact and
# factor / 128 * 128 gives the factor itself.
FACE_ANCHORS = [
    (3200 + (4 * 20 + 4) * 2 + 0, 0.99),   # centre (72, 72), 64 px
    (3200 + (4 * 20 + 14) * 2 + 0, 0.97),  # centre (232, 72), 64 px
    (3200 + (14 * 20 + 9) * 2 + 0, 0.95),  # centre (152, 232), 64 px
]
DEGENERATE_ANCHOR = (3200 + (14 * 20 + 2) * 2 + 0, 0.98)  # centre (40, 232), 64 px
TEMPLATE = [(38.2946, 51.6963), (73.5318, 51.5014), (56.0252, 71.7366),
            (41.5493, 92.3655), (70.7299, 92.2041)]

# Classifier output rows for a pure red, green and blue picture.
CLASSIFY_ROWS = [
    [0.1, 0.65, 0.9, 0.0, 0.0, 0.0, 0.0, 0.0],   # red: class 1 wins with 0.65
    [0.7, 0.9, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0],    # green: class 0 comes first
    [0.0, 0.6, 0.6, 0.0, 0.0, 0.61, 0.0, 0.0],   # blue: 0.6 does not pass, class 5
]


# Trunks of real weight: (output channels, stride, convolutions) per stage.
TRUNKS = {
    "retina_face_320": [(32, 2, 1), (64, 2, 3), (128, 2, 4), (256, 2, 3)],
    "webface_r50": [(64, 1, 1), (64, 2, 3), (128, 2, 4), (256, 2, 6), (512, 2, 3)],
    "image_classification": [(32, 2, 1), (64, 2, 2), (128, 2, 3), (256, 2, 3)],
    "img_clip_rn50": [(64, 2, 1), (128, 2, 3), (256, 2, 4), (512, 2, 3)],
}
TEXT_LAYERS, TEXT_WIDTH, TEXT_HIDDEN = 6, 512, 2048
WEIGHT = {"real": False}
RNG = np.random.default_rng(7)


def random_weight(shape, fan_in):
    return (RNG.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float32)


def conv_trunk(nodes, inits, x, in_ch, stages, prefix):
    """3x3 convolutions with ReLU; returns the 1 x C pooled result and C."""
    ch, k = in_ch, 0
    for out_ch, stride, count in stages:
        for i in range(count):
            w = prefix + "_w%d" % k
            inits.append(numpy_helper.from_array(random_weight((out_ch, ch, 3, 3), ch * 9), w))
            nodes.append(helper.make_node("Conv", [x, w], [prefix + "_c%d" % k], kernel_shape=[3, 3],
                                          pads=[1, 1, 1, 1], strides=[stride if i == 0 else 1] * 2))
            nodes.append(helper.make_node("Relu", [prefix + "_c%d" % k], [prefix + "_r%d" % k]))
            x, ch, k = prefix + "_r%d" % k, out_ch, k + 1
    nodes.append(helper.make_node("GlobalAveragePool", [x], [prefix + "_pool"]))
    nodes.append(helper.make_node("Flatten", [prefix + "_pool"], [prefix + "_flat"], axis=1))
    return prefix + "_flat", ch


def zero_weighted(nodes, inits, x, in_width, out_width, target, prefix):
    """target + (x times zeros): adds x's compute to the graph but nothing to target."""
    inits.append(numpy_helper.from_array(np.zeros((out_width, in_width), np.float32), prefix + "_zw"))
    inits.append(numpy_helper.from_array(np.zeros(out_width, np.float32), prefix + "_zb"))
    nodes.append(helper.make_node("Gemm", [x, prefix + "_zw", prefix + "_zb"], [prefix + "_zero"], transB=1))
    nodes.append(helper.make_node("Add", [target, prefix + "_zero"], [prefix + "_sum"]))
    return prefix + "_sum"


def pooled_linear(name, in_shape, layout, weight, bias, out_shapes, out_names,
                  in_name="input"):
    """input -> (transpose to NCHW) -> global average pool -> 1x3 -> Gemm -> outputs."""
    nodes, inits = [], []
    x = in_name
    if layout == "NHWC":
        nodes.append(helper.make_node("Transpose", [x], ["nchw"], perm=[0, 3, 1, 2]))
        x = "nchw"
    nodes.append(helper.make_node("GlobalAveragePool", [x], ["pooled"]))
    nodes.append(helper.make_node("Flatten", ["pooled"], ["flat0"], axis=1))
    if WEIGHT["real"] and name in TRUNKS:
        trunk, ch = conv_trunk(nodes, inits, x, 3, TRUNKS[name], "trunk")
        nodes.append(helper.make_node("Identity", [zero_weighted(nodes, inits, trunk, ch, 3, "flat0", "trunk")],
                                      ["flat"]))
    else:
        nodes.append(helper.make_node("Identity", ["flat0"], ["flat"]))
    # Gemm with transB = 1: OpenCV's importer takes the weight as outputs x inputs.
    inits.append(numpy_helper.from_array(np.ascontiguousarray(np.asarray(weight, np.float32).T), "W"))
    inits.append(numpy_helper.from_array(np.asarray(bias, np.float32), "B"))
    nodes.append(helper.make_node("Gemm", ["flat", "W", "B"], ["lin"], transB=1))
    outputs = []
    if len(out_shapes) == 1 and len(out_shapes[0]) == 2:
        nodes[-1].output[0] = out_names[0]
    else:
        start = 0
        for shape, oname in zip(out_shapes, out_names):
            n = int(np.prod(shape))
            inits.append(numpy_helper.from_array(np.array([start], np.int64), oname + "_s"))
            inits.append(numpy_helper.from_array(np.array([start + n], np.int64), oname + "_e"))
            inits.append(numpy_helper.from_array(np.array([1], np.int64), oname + "_a"))
            inits.append(numpy_helper.from_array(np.array(shape, np.int64), oname + "_shape"))
            nodes.append(helper.make_node("Slice", ["lin", oname + "_s", oname + "_e", oname + "_a"],
                                          [oname + "_flat"]))
            nodes.append(helper.make_node("Reshape", [oname + "_flat", oname + "_shape"], [oname]))
            start += n
    for shape, oname in zip(out_shapes, out_names):
        outputs.append(helper.make_tensor_value_info(oname, TensorProto.FLOAT, shape))
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info(in_name, TensorProto.FLOAT, in_shape)],
                              outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    onnx.checker.check_model(model)
    return model


def face_detector():
    n = 4200
    loc = np.zeros((3, n, 4), np.float32)
    conf = np.zeros((3, n, 2), np.float32)
    landms = np.zeros((3, n, 10), np.float32)
    bias_conf = np.zeros((n, 2), np.float32)
    bias_conf[:, 0] = 1.0
    bias_landms = np.zeros((n, 10), np.float32)
    didx, dfactor = DEGENERATE_ANCHOR
    conf[1, didx, 1] = dfactor / 128.0  # green channel mean drives this one
    bias_conf[didx, 0] = 0.0
    for idx, factor in FACE_ANCHORS:
        conf[2, idx, 1] = factor / 128.0  # blue channel mean drives the face score
        bias_conf[idx, 0] = 0.0
        for p, (tx, ty) in enumerate(TEMPLATE):
            # landmark = centre + (template - 56) / 112 * side, and the decoder adds
            # offset * 0.1 * side, so the offset is (template - 56) / 11.2.
            bias_landms[idx, 2 * p] = (tx - 56.0) / 11.2
            bias_landms[idx, 2 * p + 1] = (ty - 56.0) / 11.2
    weight = np.concatenate([loc.reshape(3, -1), conf.reshape(3, -1), landms.reshape(3, -1)], axis=1)
    bias = np.concatenate([np.zeros(n * 4, np.float32), bias_conf.reshape(-1), bias_landms.reshape(-1)])
    return pooled_linear("retina_face_320", [1, 3, 320, 320], "NCHW", weight, bias,
                         [[1, n, 4], [1, n, 2], [1, n, 10]], ["loc", "conf", "landms"])


def short_face_detector():
    n = 100
    width = n * 16
    return pooled_linear("short_retina_face", [1, 3, 320, 320], "NCHW", np.zeros((3, width), np.float32),
                         np.ones(width, np.float32), [[1, n, 4], [1, n, 2], [1, n, 10]],
                         ["loc", "conf", "landms"])


def channel_passthrough(name, in_shape, layout, width):
    weight = np.zeros((3, width), np.float32)
    for c in range(3):
        weight[c, c] = 1.0
    return pooled_linear(name, in_shape, layout, weight, np.zeros(width, np.float32),
                         [[1, width]], ["output"])


def classifier():
    return pooled_linear("image_classification", [1, 260, 260, 3], "NHWC",
                         np.array(CLASSIFY_ROWS, np.float32), np.zeros(8, np.float32),
                         [[1, 8]], ["output"])


def text_model():
    width = 1024
    weight = np.zeros((77, width), np.float32)
    for i in range(77):
        weight[i, i] = 1.0
    nodes = [helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT)]
    inits = [numpy_helper.from_array(np.ascontiguousarray(weight.T), "W"), numpy_helper.from_array(np.zeros(width, np.float32), "B")]
    ids = "ids_f"
    if WEIGHT["real"]:
        # Each token becomes a TEXT_WIDTH vector, then TEXT_LAYERS residual blocks of
        # two wide layers run over the 77 tokens, then a weighted sum of the tokens.
        def const(name, value):
            inits.append(numpy_helper.from_array(value, name))
            return name
        nodes.append(helper.make_node("Reshape", ["ids_f", const("tok_shape", np.array([77, 1], np.int64))], ["tok"]))
        nodes.append(helper.make_node("Gemm", ["tok", const("emb_w", random_weight((TEXT_WIDTH, 1), 512.0)),
                                               const("emb_b", random_weight((TEXT_WIDTH,), 1.0))], ["h0"], transB=1))
        h = "h0"
        for i in range(TEXT_LAYERS):
            nodes.append(helper.make_node("Gemm", [h, const("up%d" % i, random_weight((TEXT_HIDDEN, TEXT_WIDTH), TEXT_WIDTH)),
                                                   const("upb%d" % i, np.zeros(TEXT_HIDDEN, np.float32))],
                                          ["u%d" % i], transB=1))
            nodes.append(helper.make_node("Relu", ["u%d" % i], ["ur%d" % i]))
            nodes.append(helper.make_node("Gemm", ["ur%d" % i, const("dn%d" % i, random_weight((TEXT_WIDTH, TEXT_HIDDEN), TEXT_HIDDEN)),
                                                   const("dnb%d" % i, np.zeros(TEXT_WIDTH, np.float32))],
                                          ["d%d" % i], transB=1))
            nodes.append(helper.make_node("Add", [h, "d%d" % i], ["h%d" % (i + 1)]))
            h = "h%d" % (i + 1)
        nodes.append(helper.make_node("Transpose", [h], ["ht"], perm=[1, 0]))
        nodes.append(helper.make_node("Gemm", ["ht", const("pool_w", np.full((1, 77), 1.0 / 77, np.float32)),
                                               const("pool_b", np.zeros(1, np.float32))], ["pooled"], transB=1))
        nodes.append(helper.make_node("Reshape", ["pooled", const("pooled_shape", np.array([1, TEXT_WIDTH], np.int64))],
                                      ["pooled_row"]))
        ids = zero_weighted(nodes, inits, "pooled_row", TEXT_WIDTH, 77, "ids_f", "text")
    nodes.append(helper.make_node("Gemm", [ids, "W", "B"], ["output"], transB=1))
    graph = helper.make_graph(nodes, "text_clip_rn50",
                              [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 77])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, width])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    onnx.checker.check_model(model)
    return model


def tokenizer_files(folder):
    """A tiny byte-level BPE vocabulary: every byte, every byte with </w>, a few merges."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    chars = [chr(c) for c in cs]
    vocab = chars + [c + "</w>" for c in chars]
    merges = [("h", "e"), ("l", "l"), ("ll", "o</w>"), ("he", "llo</w>"), ("c", "a"), ("ca", "t</w>")]
    vocab += ["".join(m) for m in merges]
    vocab += ["<|startoftext|>", "<|endoftext|>"]
    os.makedirs(os.path.join(folder, "clip_tokenizer"), exist_ok=True)
    with open(os.path.join(folder, "clip_tokenizer", "vocab.json"), "w", encoding="utf-8") as f:
        json.dump({t: i for i, t in enumerate(vocab)}, f, ensure_ascii=False)
    with open(os.path.join(folder, "clip_tokenizer", "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
        for a, b in merges:
            f.write(f"{a} {b}\n")
    # The model file itself only names the tokenizer; its data is the folder beside it.
    with open(os.path.join(folder, "clip_tokenizer.xml"), "w", encoding="utf-8") as f:
        f.write("<tokenizer kind=\"clip-bpe\"/>\n")


def main():
    folder = sys.argv[1]
    if sys.argv[2:] == ["--weight", "real"]:
        WEIGHT["real"] = True
    elif sys.argv[2:]:
        sys.exit("usage: make_models.py <model-folder> [--weight real]")
    os.makedirs(folder, exist_ok=True)
    models = {
        "retina_face_320": face_detector(),
        "webface_r50": channel_passthrough("webface_r50", [1, 3, 112, 112], "NCHW", 512),
        "image_classification": classifier(),
        "img_clip_rn50": channel_passthrough("img_clip_rn50", [1, 3, 224, 224], "NCHW", 1024),
        "text_clip_rn50": text_model(),
        "short_retina_face": short_face_detector(),
    }
    for name, model in models.items():
        onnx.save(model, os.path.join(folder, name + ".onnx"))
        # The runtime names models by their .xml file; the ONNX file beside it is read.
        with open(os.path.join(folder, name + ".xml"), "w", encoding="utf-8") as f:
            f.write(f"<model onnx=\"{name}.onnx\"/>\n")
    tokenizer_files(folder)
    with open(os.path.join(folder, "classification_labels.txt"), "w", encoding="utf-8") as f:
        f.write("none\nperson\ncat\n")


if __name__ == "__main__":
    main()
