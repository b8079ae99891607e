#!/usr/bin/python3
"""Landmark runs of the embedder on Fashion-MNIST (Debian's dataset-fashion-mnist).

For each (N, landmarks) the program runs on the first N images (784
dimensions; the 60000 training images, then the 10000 test images); the
phases are timed from the moments its progress lines arrive: neighbour
search, walks, optimiser. Also printed: the 10-NN accuracy
of the landmarks' labels in the embedding, and the neighbour search's rate
beside its floor (N x N x D multiply-adds at the measured peak rate).

Usage: landmarks.py PROGRAM PEAK_FLOPS [--runs 10000:1000,20000:2000]

A run N:N embeds every point (the Gaussian path): its affinities column is
the calibration, there is no search or walk.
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


def load_part(prefix, n):
    with gzip.open(os.path.join(DATA, prefix + "-images-idx3-ubyte.gz"), "rb") as f:
        _, count, rows, cols = struct.unpack(">iiii", f.read(16))
        n = min(n, count)
        X = np.frombuffer(f.read(n * rows * cols), dtype=np.uint8).reshape(n, rows * cols)
    with gzip.open(os.path.join(DATA, prefix + "-labels-idx1-ubyte.gz"), "rb") as f:
        f.read(8)
        y = np.frombuffer(f.read(n), dtype=np.uint8)
    return X, y


def load(n):
    """The first n images: the 60000 training images, then the 10000 test images."""
    X, y = load_part("train", n)
    if n > len(y):
        Xt, yt = load_part("t10k", n - len(y))
        X, y = np.vstack([X, Xt]), np.concatenate([y, yt])
    return X.astype(np.float64), y.astype(int)


def knn_accuracy(Y, labels, k=10):
    sq = (Y ** 2).sum(1)
    D = sq[:, None] + sq[None, :] - 2 * Y @ Y.T
    np.fill_diagonal(D, np.inf)
    idx = np.argsort(D, axis=1)[:, :k]
    pred = np.array([np.bincount(labels[r], minlength=10).argmax() for r in idx])
    return float(np.mean(pred == labels))


def run(program, X, n_landmarks):
    """Runs the program once; phase times from the moments its lines arrive.

    Until the start-up banner is printed (its clock measurement takes 2-3 s
    and overlaps the run) the program's output is held back and arrives at
    once: a phase whose first line came with the banner has no time of its
    own here. The search is then the affinities' total (the program's own
    figure) less the walks, and when the walks began before the banner too,
    only their sum is known (search is None).
    """
    N, D = X.shape
    marks = {}
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "data.dat"), "wb") as f:
            f.write(struct.pack("<iiidd", N, D, 2, 30.0,
                                1.0 if n_landmarks >= N else n_landmarks / N))
            f.write(np.ascontiguousarray(X, dtype="<f8").tobytes())
        begin = time.perf_counter()
        p = subprocess.Popen(["/usr/bin/time", "-f", "peak-kib %M", "-o",
                              os.path.join(tmp, "time.txt"), program],
                             cwd=tmp, stdout=subprocess.PIPE, text=True, bufsize=1)
        affinities = None
        for line in p.stdout:
            now = time.perf_counter()
            for key, pat in (("banner", "Detected"),
                             ("search", "Computing affinities using random walks"),
                             ("weights", "Computing Gaussian weights"),
                             ("walks", "Performing random walks"),
                             ("affinities_done", "Affinities of input data"),
                             ("start", "Starting iterations"),
                             ("wrote", "Wrote the")):
                if line.startswith(pat):
                    marks[key] = now
            m = re.match(r"Affinities of input data computed in ([0-9.]+) seconds", line)
            if m:
                affinities = float(m.group(1))
        if p.wait() != 0:
            raise SystemExit("embedder failed")
        end = time.perf_counter()
        with open(os.path.join(tmp, "time.txt")) as f:
            peak_mib = int(re.search(r"peak-kib (\d+)", f.read()).group(1)) / 1024
        with open(os.path.join(tmp, "result.dat"), "rb") as f:
            m, dims = struct.unpack("<ii", f.read(8))
            Y = np.frombuffer(f.read(8 * m * dims), dtype="<f8").reshape(m, dims)
            index = np.frombuffer(f.read(4 * m), dtype="<i4")
    banner = marks.get("banner", begin)

    def held(key):
        return marks[key] <= banner + 0.05

    if "walks" not in marks:  # every point a landmark: the Gaussian path
        walks = search = None
    else:
        walks = None if held("walks") else marks["affinities_done"] - marks["walks"]
    if "walks" not in marks:
        pass
    elif not held("search"):
        search = marks["weights"] - marks["search"]
    elif walks is not None:
        search = affinities - walks
    else:
        search = None
    return {
        "search": search,
        "walks": walks,
        "affinities": affinities,
        "optimiser": marks.get("wrote", end) - marks["start"],
        "total": end - begin,
        "peak_mib": peak_mib,
        "Y": Y,
        "index": index,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("peak_flops")
    ap.add_argument("--runs", default="10000:1000,20000:2000,70000:5000,5000:5000,10000:10000,20000:20000")
    args = ap.parse_args()
    args.program = os.path.abspath(args.program)
    peak_line = subprocess.run([args.peak_flops], capture_output=True, text=True,
                               check=True).stdout
    peak = float(peak_line.split()[0])
    print(f"peak: {peak_line.strip()}")
    print("| N | landmarks | search s | search floor s | search G madd/s | walks s |"
          " affinities s | optimiser s | total s | peak MiB | 10-NN acc |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")

    def fmt(v, spec=".1f"):
        return "-" if v is None else format(v, spec)

    for spec in args.runs.split(","):
        N, n = (int(v) for v in spec.split(":"))
        X, y = load(N)
        r = run(args.program, X, n)
        madds = float(N) * N * X.shape[1]
        rate = None if r["search"] is None else madds / r["search"] / 1e9
        acc = knn_accuracy(r["Y"], y[r["index"]])
        print(f"| {N} | {n} | {fmt(r['search'])} | {madds / peak:.2f} | {fmt(rate)} | "
              f"{fmt(r['walks'])} | {r['affinities']:.1f} | {r['optimiser']:.1f} | "
              f"{r['total']:.1f} | {r['peak_mib']:.0f} | {acc:.3f} |", flush=True)


if __name__ == "__main__":
    main()
