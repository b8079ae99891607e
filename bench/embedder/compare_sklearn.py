#!/usr/bin/python3
"""Compare the embedder program with scikit-learn's TSNE (run as a black box).

Same data (the bundled digits, normalised as the program does: whole matrix
into [0, 1]), 2 dimensions, perplexity 30, 1000 iterations, learning rate
1000, early exaggeration 4, random initialisation. Each run happens in a
child process so that its peak memory can be read.

Usage: compare_sklearn.py PROGRAM [--sizes 500,1000,1797] [--methods ...]
Prints a Markdown table.
"""
import argparse
import gzip
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def load_digits():
    with gzip.open(os.path.join(ROOT, "data", "digits.csv.gz"), "rt") as f:
        raw = np.loadtxt(f, delimiter=",")
    return raw[:, :64], raw[:, 64].astype(int)


def knn_accuracy(Y, labels, k=10):
    # Leave-one-out by querying k + 1 neighbours and dropping the point itself.
    from sklearn.neighbors import NearestNeighbors

    nn = NearestNeighbors(n_neighbors=k + 1).fit(Y)
    _, idx = nn.kneighbors(Y)
    idx = idx[:, 1:]
    votes = labels[idx]
    pred = np.array([np.bincount(v, minlength=10).argmax() for v in votes])
    return float(np.mean(pred == labels))


def run_embedder(program, X):
    n, d = X.shape
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "data.dat"), "wb") as f:
            f.write(struct.pack("<iiidd", n, d, 2, 30.0, 1.0))
            f.write(np.ascontiguousarray(X, dtype="<f8").tobytes())
        t0 = time.perf_counter()
        # GNU time reports the program's own peak memory (a child forked
        # straight from this Python process would count its image too).
        p = subprocess.run(["/usr/bin/time", "-f", "%M", program], cwd=tmp,
                           capture_output=True, text=True)
        wall = time.perf_counter() - t0
        stdout = p.stdout
        if p.returncode != 0:
            raise SystemExit("embedder failed:\n" + stdout + p.stderr)
        peak_kib = float(p.stderr.strip().splitlines()[-1])
        errors = re.findall(r"Iteration 1000 \(error = ([-0-9.naif]+)\)", stdout)
        with open(os.path.join(tmp, "result.dat"), "rb") as f:
            m, dims = struct.unpack("<ii", f.read(8))
            Y = np.frombuffer(f.read(8 * m * dims), dtype="<f8").reshape(m, dims)
            index = np.frombuffer(f.read(4 * m), dtype="<i4")
    return {
        "Y": Y,
        "index": index,
        "wall": wall,  # includes the 2-3 s clock measurement of the banner
        "peak_mib": peak_kib / 1024.0,
        "kl": float(errors[0]) if errors else float("nan"),
    }


CHILD = r"""
import json, sys, time, resource
import numpy as np
from sklearn.manifold import TSNE
X = np.load(sys.argv[1]); method = sys.argv[2]
kw = dict(n_components=2, perplexity=30.0, learning_rate=1000.0, early_exaggeration=4.0,
          init="random", method=method, random_state=0)
try:
    t = TSNE(n_iter=1000, **kw)
except TypeError:
    t = TSNE(max_iter=1000, **kw)
t0 = time.perf_counter(); Y = t.fit_transform(X); wall = time.perf_counter() - t0
np.save(sys.argv[3], Y)
print(json.dumps({"wall": wall, "kl": float(t.kl_divergence_),
                  "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}))
"""


def run_sklearn(X, method):
    with tempfile.TemporaryDirectory() as tmp:
        xin = os.path.join(tmp, "x.npy")
        yout = os.path.join(tmp, "y.npy")
        np.save(xin, X)
        out = subprocess.run([sys.executable, "-c", CHILD, xin, method, yout],
                             capture_output=True, text=True, check=True)
        res = json.loads(out.stdout.strip().splitlines()[-1])
        res["Y"] = np.load(yout)
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--sizes", default="500,1000,1797")
    ap.add_argument("--methods", default="embedder,exact,barnes_hut")
    args = ap.parse_args()
    args.program = os.path.abspath(args.program)
    from sklearn.manifold import trustworthiness

    X_all, labels_all = load_digits()
    X_all = (X_all - X_all.min()) / X_all.max()
    rng = np.random.default_rng(0)
    print("| points | method | wall s | peak MiB | KL | 10-NN acc | trust(10) |")
    print("|---|---|---|---|---|---|---|")
    for size in [int(s) for s in args.sizes.split(",")]:
        rows = np.sort(rng.choice(len(X_all), size, replace=False)) if size < len(X_all) \
            else np.arange(len(X_all))
        X, labels = X_all[rows], labels_all[rows]
        for method in args.methods.split(","):
            if method == "embedder":
                r = run_embedder(args.program, X)
                Xo, lo = X[r["index"]], labels[r["index"]]
                name = "embedder (exact)"
            else:
                r = run_sklearn(X, method)
                Xo, lo = X, labels
                name = f"sklearn {method}"
            acc = knn_accuracy(r["Y"], lo)
            tw = trustworthiness(Xo, r["Y"], n_neighbors=10)
            print(f"| {size} | {name} | {r['wall']:.1f} | {r['peak_mib']:.0f} | {r['kl']:.3f} | "
                  f"{acc:.3f} | {tw:.3f} |", flush=True)


if __name__ == "__main__":
    main()
