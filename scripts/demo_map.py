#!/usr/bin/python3
"""Fashion-MNIST on a map: the training images embedded once with
--save-map, the test images placed on that map with --add-to, both drawn.

Usage: demo_map.py PROGRAM OUT_DIR [--train N] [--threads T]

Writes OUT_DIR/fashion.map, OUT_DIR/fashion_map.png and prints the 10-NN
accuracy of the placed test images' labels against the training images'
labels in the map, and the time of each step.
"""
import argparse
import gzip
import os
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

DATA = "/usr/share/datasets/fashion-mnist"
CLASSES = ["T-shirt/top", "Trouser", "Pullover", "Dress", "Coat", "Sandal", "Shirt", "Sneaker",
           "Bag", "Ankle boot"]


def load_part(prefix, n=None):
    with gzip.open(os.path.join(DATA, prefix + "-images-idx3-ubyte.gz"), "rb") as f:
        _, count, rows, cols = struct.unpack(">iiii", f.read(16))
        n = count if n is None else min(n, count)
        X = np.frombuffer(f.read(n * rows * cols), dtype=np.uint8).reshape(n, rows * cols)
    with gzip.open(os.path.join(DATA, prefix + "-labels-idx1-ubyte.gz"), "rb") as f:
        f.read(8)
        y = np.frombuffer(f.read(n), dtype=np.uint8)
    return X.astype(np.float64), y.astype(int)


def write_data(path, X, perplexity=30.0):
    n, D = X.shape
    with open(path, "wb") as f:
        f.write(struct.pack("<iiidd", n, D, 2, perplexity, 1.0))
        f.write(np.ascontiguousarray(X, dtype="<f8").tobytes())


def read_result(path):
    """The positions of result.dat, row i for data row i (the file lists its
    rows in an order of its own, with their numbers)."""
    with open(path, "rb") as f:
        n, d = struct.unpack("<ii", f.read(8))
        positions = np.frombuffer(f.read(8 * n * d), dtype="<f8").reshape(n, d)
        rows = np.frombuffer(f.read(4 * n), dtype="<i4")
    Y = np.empty_like(positions)
    Y[rows] = positions
    return Y


def run(program, folder, args):
    start = time.monotonic()
    subprocess.run([program] + args, cwd=folder, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def knn_accuracy(Y_ref, labels_ref, Y_new, labels_new, k=10):
    """Share of new points whose k nearest map points mostly carry their label."""
    correct = 0
    for start in range(0, len(Y_new), 100):
        block = Y_new[start:start + 100]
        d2 = ((block[:, None, :] - Y_ref[None, :, :]) ** 2).sum(-1)
        nearest = np.argpartition(d2, k, axis=1)[:, :k]
        votes = labels_ref[nearest]
        guess = np.array([np.bincount(v, minlength=10).argmax() for v in votes])
        correct += int((guess == labels_new[start:start + 100]).sum())
    return correct / len(Y_new)


def plot(Y_ref, labels_ref, Y_new, labels_new, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(8, 8), dpi=100)
    ax.scatter(Y_ref[:, 0], Y_ref[:, 1], c=labels_ref, cmap="tab10", s=1, alpha=0.15,
               vmin=-0.5, vmax=9.5, linewidths=0)
    sc = ax.scatter(Y_new[:, 0], Y_new[:, 1], c=labels_new, cmap="tab10", s=4, vmin=-0.5,
                    vmax=9.5, marker="x", linewidths=0.5)
    cbar = fig.colorbar(sc, ax=ax, ticks=range(10), shrink=0.8)
    cbar.ax.set_yticklabels(CLASSES)
    ax.set_title("Fashion-MNIST: %d training images (faint), %d test images placed (x)"
                 % (len(Y_ref), len(Y_new)))
    ax.set_xticks([])
    ax.set_yticks([])
    fig.tight_layout()
    fig.savefig(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("out")
    ap.add_argument("--train", type=int, default=60000)
    ap.add_argument("--threads", type=int, default=0)
    a = ap.parse_args()
    program = os.path.abspath(a.program)
    os.makedirs(a.out, exist_ok=True)
    map_path = os.path.abspath(os.path.join(a.out, "fashion.map"))
    threads = ["--threads", str(a.threads)] if a.threads > 0 else []
    X, y = load_part("train", a.train)
    Xt, yt = load_part("t10k")
    with tempfile.TemporaryDirectory() as work:
        write_data(os.path.join(work, "data.dat"), X)
        t_map = run(program, work, ["--method", "fast", "--seed", "1", "--save-map", map_path]
                    + threads)
        Y = read_result(os.path.join(work, "result.dat"))
        write_data(os.path.join(work, "data.dat"), Xt)
        t_add = run(program, work, ["--add-to", map_path] + threads)
        Yt = read_result(os.path.join(work, "result.dat"))
    accuracy = knn_accuracy(Y, y, Yt, yt)
    png = os.path.join(a.out, "fashion_map.png")
    plot(Y, y, Yt, yt, png)
    print("map of %d training images: %.1f s; %d test images placed: %.1f s (with loading the map)"
          % (len(Y), t_map, len(Yt), t_add))
    print("10-NN accuracy of the placed test images against the map: %.3f" % accuracy)
    print("Plot written to %s" % png)


if __name__ == "__main__":
    sys.exit(main())
