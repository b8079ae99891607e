#!/usr/bin/python3
"""Landmark runs of the embedder on Fashion-MNIST (Debian's dataset-fashion-mnist).

For each (N, landmarks) the program runs on the first N training images
(784 dimensions); the phases are timed from the moments its progress lines
arrive: neighbour search, walks, optimiser. Also printed: the 10-NN accuracy
of the landmarks' labels in the embedding, and the neighbour search's rate
beside its floor (N x N x D multiply-adds at the measured peak rate).

Usage: landmarks.py PROGRAM PEAK_FLOPS [--runs 10000:1000,20000:2000]
"""
import argparse
import gzip
import os
import re
import struct
import subprocess
import tempfile
import time

import numpy as np

DATA = "/usr/share/datasets/fashion-mnist"


def load(n):
    with gzip.open(os.path.join(DATA, "train-images-idx3-ubyte.gz"), "rb") as f:
        _, count, rows, cols = struct.unpack(">iiii", f.read(16))
        X = np.frombuffer(f.read(n * rows * cols), dtype=np.uint8).reshape(n, rows * cols)
    with gzip.open(os.path.join(DATA, "train-labels-idx1-ubyte.gz"), "rb") as f:
        f.read(8)
        y = np.frombuffer(f.read(n), dtype=np.uint8)
    return X.astype(np.float64), y.astype(int)


def knn_accuracy(Y, labels, k=10):
    sq = (Y ** 2).sum(1)
    D = sq[:, None] + sq[None, :] - 2 * Y @ Y.T
    np.fill_diagonal(D, np.inf)
    idx = np.argsort(D, axis=1)[:, :k]
    pred = np.array([np.bincount(labels[r], minlength=10).argmax() for r in idx])
    return float(np.mean(pred == labels))


def run(program, X, n_landmarks):
    N, D = X.shape
    marks = {}
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "data.dat"), "wb") as f:
            f.write(struct.pack("<iiidd", N, D, 2, 30.0, n_landmarks / N))
            f.write(np.ascontiguousarray(X, dtype="<f8").tobytes())
        p = subprocess.Popen([program], cwd=tmp, stdout=subprocess.PIPE, text=True, bufsize=1)
        for line in p.stdout:
            now = time.perf_counter()
            for key, pat in (("search", "Computing affinities using random walks"),
                             ("weights", "Computing Gaussian weights"),
                             ("walks", "Performing random walks"),
                             ("affinities_done", "Affinities of input data"),
                             ("start", "Starting iterations"),
                             ("wrote", "Wrote the")):
                if line.startswith(pat):
                    marks[key] = now
        if p.wait() != 0:
            raise SystemExit("embedder failed")
        end = time.perf_counter()
        with open(os.path.join(tmp, "result.dat"), "rb") as f:
            m, dims = struct.unpack("<ii", f.read(8))
            Y = np.frombuffer(f.read(8 * m * dims), dtype="<f8").reshape(m, dims)
            index = np.frombuffer(f.read(4 * m), dtype="<i4")
    return {
        "search": marks["weights"] - marks["search"],
        "walks": marks["affinities_done"] - marks["walks"],
        "optimiser": marks.get("wrote", end) - marks["start"],
        "Y": Y,
        "index": index,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("peak_flops")
    ap.add_argument("--runs", default="10000:1000,20000:2000,10000:2000,20000:1000")
    args = ap.parse_args()
    args.program = os.path.abspath(args.program)
    peak_line = subprocess.run([args.peak_flops], capture_output=True, text=True,
                               check=True).stdout
    peak = float(peak_line.split()[0])
    print(f"peak: {peak_line.strip()}")
    print("| N | landmarks | search s | search floor s | search G madd/s | walks s |"
          " optimiser s | 10-NN acc |")
    print("|---|---|---|---|---|---|---|---|")
    for spec in args.runs.split(","):
        N, n = (int(v) for v in spec.split(":"))
        X, y = load(N)
        r = run(args.program, X, n)
        madds = float(N) * N * X.shape[1]
        acc = knn_accuracy(r["Y"], y[r["index"]])
        print(f"| {N} | {n} | {r['search']:.1f} | {madds / peak:.2f} | "
              f"{madds / r['search'] / 1e9:.1f} | {r['walks']:.1f} | {r['optimiser']:.1f} | "
              f"{acc:.3f} |", flush=True)


if __name__ == "__main__":
    main()
