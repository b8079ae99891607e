#!/usr/bin/python3
"""The serving program on Fashion-MNIST: latency from push to position and
sustained throughput through real rings (serve_bench), on a map of the
training images, with the test images (784 float64 values a record) as input.

Usage: serve.py PROGRAM SERVE_BENCH [--map FILE] [--train N] [--records N] [--threads T]

Without --map, the map is made first from the first N training images
(--method fast --seed 1 --save-map; default all 60000).
"""
import argparse
import gzip
import os
import struct
import subprocess
import tempfile

import numpy as np

DATA = "/usr/share/datasets/fashion-mnist"


def images(prefix, n=None):
    with gzip.open(os.path.join(DATA, prefix + "-images-idx3-ubyte.gz"), "rb") as f:
        _, count, rows, cols = struct.unpack(">iiii", f.read(16))
        n = count if n is None else min(n, count)
        return np.frombuffer(f.read(n * rows * cols), dtype=np.uint8).reshape(n, rows * cols)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("serve_bench")
    ap.add_argument("--map")
    ap.add_argument("--train", type=int, default=60000)
    ap.add_argument("--records", type=int, default=20000)
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    program = os.path.abspath(a.program)
    with tempfile.TemporaryDirectory() as work:
        map_path = a.map
        if map_path is None:
            X = images("train", a.train).astype(np.float64)
            with open(os.path.join(work, "data.dat"), "wb") as f:
                f.write(struct.pack("<iiidd", X.shape[0], X.shape[1], 2, 30.0, 1.0))
                f.write(X.astype("<f8").tobytes())
            map_path = os.path.join(work, "fashion.map")
            subprocess.run([program, "--method", "fast", "--seed", "1", "--save-map", map_path,
                            "--threads", str(a.threads)], cwd=work, check=True,
                           stdout=subprocess.DEVNULL)
        points = os.path.join(work, "points.f64")
        images("t10k").astype("<f8").tofile(points)
        subprocess.run([os.path.abspath(a.serve_bench), program, map_path, points,
                        "--records", str(a.records), "--threads", str(a.threads)], check=True)


if __name__ == "__main__":
    main()
