#!/usr/bin/python3
"""Large runs of the embedder's fast method, with the peers beside it.

Parts (--parts, comma-separated; all by default):
  fashion70k  all 70000 Fashion-MNIST images (train then test, 784 dims), 2-D,
              perplexity 30, --method fast; Debian's umap-learn on the same
              images (default settings, 2-D)
  fashion20k  the first 20000 images: fast, the exact method, scikit-learn's
              Barnes-Hut TSNE (perplexity 30, 1000 iterations); each embedding's
              KL under the exact P (exact_kl) beside the method's own figure
  mixture     1,000,000 points from a mixture of 20 Gaussian clusters in 50 dims
  scaling     the same mixture at n = 10^4, 10^5, 10^6: time per phase, memory
  mixture3d   the 10^6-point mixture embedded in 3-D
  schedule    the iteration count: --iterations N for N in --counts on the 70000
              images and the mixture at 10^5 (--schedule-sizes adds 10^6): KL
              and 10-NN accuracy against the 1000-iteration run
  threads     the 70000 images on 1 and 2 threads: the same bytes, the speed-up

Every run's wall time includes reading the data file; peak memory is the
resident peak of the process (GNU time). The 10-NN accuracy is the share of
points whose label is the majority of their 10 nearest other points'
labels in the embedding (leave one out).

Usage: large.py EMBEDDER EXACT_KL [--parts ...] [--threads N]
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np
from sklearn.neighbors import NearestNeighbors

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from landmarks import load  # noqa: E402


def knn_accuracy(Y, labels, k=10):
    nn = NearestNeighbors(n_neighbors=k + 1).fit(Y)
    _, idx = nn.kneighbors(Y)
    votes = labels[idx[:, 1:]]
    classes = labels.max() + 1
    counts = np.zeros((len(labels), classes), dtype=np.int32)
    for c in range(k):
        np.add.at(counts, (np.arange(len(labels)), votes[:, c]), 1)
    return float(np.mean(counts.argmax(1) == labels))


def write_data(path, X, dims=2, perplexity=30.0, spec=1.0):
    with open(path, "wb") as f:
        f.write(struct.pack("<iiidd", X.shape[0], X.shape[1], dims, perplexity, spec))
        np.ascontiguousarray(X, dtype="<f8").tofile(f)


def read_result(path):
    with open(path, "rb") as f:
        m, d = struct.unpack("<ii", f.read(8))
        Y = np.fromfile(f, dtype="<f8", count=m * d).reshape(m, d)
        index = np.fromfile(f, dtype="<i4", count=m)
    return Y, index


def write_result(path, Y):
    n, d = Y.shape
    with open(path, "wb") as f:
        f.write(struct.pack("<ii", n, d))
        np.ascontiguousarray(Y, dtype="<f8").tofile(f)
        np.arange(n, dtype="<i4").tofile(f)
        np.zeros(n, dtype="<f8").tofile(f)


def timed(cmd, cwd, on_line=None):
    """Runs cmd under GNU time; returns (wall s, peak MiB, output lines with arrival times)."""
    tfile = os.path.join(cwd, "time.txt")
    begin = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/time", "-f", "peak-kib %M", "-o", tfile] + cmd, cwd=cwd,
                         stdout=subprocess.PIPE, text=True, bufsize=1)
    lines = []
    for line in p.stdout:
        lines.append((time.perf_counter() - begin, line.rstrip("\n")))
    if p.wait() != 0:
        raise SystemExit(f"{cmd} failed:\n" + "\n".join(l for _, l in lines[-5:]))
    wall = time.perf_counter() - begin
    with open(tfile) as f:
        peak = int(re.search(r"peak-kib (\d+)", f.read()).group(1)) / 1024
    return wall, peak, lines


def run_embedder(program, workdir, args):
    """The program on workdir/data.dat; phases from its progress lines."""
    wall, peak, lines = timed([program] + args, workdir)

    def first(prefix):
        return next((t for t, l in lines if l.startswith(prefix)), None)

    affinities = next(float(m.group(1)) for _, l in lines
                      for m in [re.match(r"Affinities of input data computed in ([0-9.]+)", l)] if m)
    read = first("Read the")
    search_start = first("Finding nearest neighbours")
    search_end = first("Computing P-values")  # the calibration follows the search
    phases = {
        "affinities": affinities,
        "iterations": first("Wrote the") - first("Starting iterations"),
        "wall": wall,
        "peak_mib": peak,
        "search": None if search_end is None or search_start is None
        else search_end - search_start,
        "read": read,
        "errors": [float(m.group(1)) for _, l in lines
                   for m in [re.match(r"Iteration \d+ \(error = ([0-9.]+)\)", l)] if m],
    }
    Y, index = read_result(os.path.join(workdir, "result.dat"))
    return phases, Y, index


UMAP_CODE = """
import sys, numpy as np, umap
X = np.load(sys.argv[1])
Y = umap.UMAP(n_components=2, random_state=None).fit_transform(X)
np.save(sys.argv[2], Y)
"""

BH_CODE = """
import sys, numpy as np
from sklearn.manifold import TSNE
X = np.load(sys.argv[1])
X = (X - X.min()) / (X.max() - X.min())
kw = dict(n_components=2, perplexity=30.0, method="barnes_hut", init="random",
          learning_rate=200.0, n_jobs=int(sys.argv[3]))
try:
    t = TSNE(n_iter=1000, **kw)
except TypeError:
    t = TSNE(max_iter=1000, **kw)
Y = t.fit_transform(X)
np.save(sys.argv[2], Y)
print("KL", t.kl_divergence_)
"""


def run_python(code, workdir, X, threads=None):
    np.save(os.path.join(workdir, "X.npy"), X)
    script = os.path.join(workdir, "peer.py")
    with open(script, "w") as f:
        f.write(code)
    cmd = ["/usr/bin/python3", script, "X.npy", "Y.npy"] + ([str(threads)] if threads else [])
    wall, peak, lines = timed(cmd, workdir)
    Y = np.load(os.path.join(workdir, "Y.npy"))
    kl = next((float(l.split()[1]) for _, l in lines if l.startswith("KL ")), None)
    return wall, peak, Y, kl


def fmt(v, spec=".1f"):
    return "-" if v is None else format(v, spec)


def fashion70k(args):
    X, y = load(70000)
    print("\n### 70000 Fashion-MNIST images, 2-D, perplexity 30\n")
    print("| method | wall s | neighbours s | affinities s | iterations s | peak MiB | 10-NN acc | KL (own P) |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        write_data(os.path.join(tmp, "data.dat"), X)
        ph, Y, index = run_embedder(args.program, tmp, ["--method", "fast", "--seed", "1"] + args.thread_args)
        acc = knn_accuracy(Y, y[index])
        print(f"| embedder --method fast | {ph['wall']:.1f} | {fmt(ph['search'])} | {ph['affinities']:.1f} | "
              f"{ph['iterations']:.1f} | {ph['peak_mib']:.0f} | {acc:.3f} | {ph['errors'][-1]:.3f} |", flush=True)
        # The index's recall at k = 90 (3 x perplexity) on 1000 of the images.
        tool = os.path.join(os.path.dirname(args.exact_kl), "nearest_recall")
        out = subprocess.run([tool, os.path.join(tmp, "data.dat"), "90", "1000"], capture_output=True,
                             text=True, check=True).stdout
        m = re.search(r"^recall@90 ([0-9.]+) over (\d+) points$", out, re.M)
        t = re.search(r"^index search ([0-9.]+) s", out, re.M)
        recall = (f"\nRecall of the approximate neighbours at k = 90 against brute force: {m.group(1)} "
                  f"(over {m.group(2)} images; the index over all 70000 in {t.group(1)} s)")
    with tempfile.TemporaryDirectory() as tmp:
        wall, peak, Y, _ = run_python(UMAP_CODE, tmp, X.astype(np.float32))
        acc = knn_accuracy(Y, y)
        print(f"| umap-learn (defaults) | {wall:.1f} | - | - | - | {peak:.0f} | {acc:.3f} | - |", flush=True)
    print(recall, flush=True)


def fashion20k(args):
    X, y = load(20000)
    print("\n### First 20000 Fashion-MNIST images, 2-D, perplexity 30 (fast: its default schedule; exact and Barnes-Hut: 1000 iterations)\n")
    print("| method | wall s | affinities s | iterations s | peak MiB | 10-NN acc | KL (own P) | KL (exact P) |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data.dat")
        write_data(data, X)
        rows, files = [], []
        for name, opts in (("embedder --method fast", ["--method", "fast"]), ("embedder (exact)", [])):
            ph, Y, index = run_embedder(args.program, tmp, opts + ["--seed", "1"] + args.thread_args)
            saved = os.path.join(tmp, f"result-{len(files)}.dat")
            os.replace(os.path.join(tmp, "result.dat"), saved)
            files.append(saved)
            rows.append((name, ph["wall"], ph["affinities"], ph["iterations"], ph["peak_mib"],
                         knn_accuracy(Y, y[index]), ph["errors"][-1]))
        wall, peak, Y, kl = run_python(BH_CODE, tmp, X, threads=args.threads or os.cpu_count())
        saved = os.path.join(tmp, "result-bh.dat")
        write_result(saved, Y)
        files.append(saved)
        rows.append(("scikit-learn TSNE (Barnes-Hut)", wall, None, None, peak, knn_accuracy(Y, y), kl))
        out = subprocess.run([args.exact_kl, data] + files, capture_output=True, text=True, check=True).stdout
        exact = {m.group(1): float(m.group(2)) for m in re.finditer(r"^(\S+) KL ([0-9.]+)$", out, re.M)}
        for (name, wall, aff, it, peak, acc, own), f in zip(rows, files):
            print(f"| {name} | {wall:.1f} | {fmt(aff)} | {fmt(it)} | {peak:.0f} | {acc:.3f} | "
                  f"{fmt(own, '.3f')} | {exact[f]:.3f} |", flush=True)


def mixture(n, seed=5, dims=50, clusters=20):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=3.0, size=(clusters, dims))
    labels = rng.integers(0, clusters, size=n)
    X = centres[labels] + rng.normal(size=(n, dims))
    return X, labels


def scaling(args, sizes, dims=2):
    print(f"\n### Mixture of 20 Gaussian clusters in 50 dimensions, {dims}-D, perplexity 30, --method fast\n")
    print("| n | wall s | neighbours s | affinities s | iterations s | s per 50 iterations | peak MiB | 10-NN acc |")
    print("|---|---|---|---|---|---|---|---|")
    for n in sizes:
        X, labels = mixture(n)
        with tempfile.TemporaryDirectory() as tmp:
            write_data(os.path.join(tmp, "data.dat"), X, dims=dims)
            del X
            ph, Y, index = run_embedder(args.program, tmp, ["--method", "fast", "--seed", "1"] + args.thread_args)
            acc = knn_accuracy(Y, labels[index])
            print(f"| {n} | {ph['wall']:.1f} | {fmt(ph['search'])} | {ph['affinities']:.1f} | "
                  f"{ph['iterations']:.1f} | {ph['iterations'] / 20:.2f} | {ph['peak_mib']:.0f} | {acc:.3f} |",
                  flush=True)


def schedule(args):
    counts = sorted({int(c) for c in args.counts.split(",")} | {1000}, reverse=True)
    sets = [("Fashion-MNIST 70000", lambda: load(70000))]
    for n in [int(s) for s in args.schedule_sizes.split(",") if s]:
        sets.append((f"mixture {n}", lambda n=n: mixture(n)))
    print("\n### Iteration count: quality against 1000 iterations (--method fast --seed 1)\n")
    print("| data | iterations | exaggerated | KL (own P) | KL / KL(1000) | 10-NN acc | acc - acc(1000) | "
          "iterations s | wall s |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, make in sets:
        X, labels = make()
        with tempfile.TemporaryDirectory() as tmp:
            write_data(os.path.join(tmp, "data.dat"), X)
            del X
            ref = None
            for count in counts:
                ph, Y, index = run_embedder(args.program, tmp, ["--method", "fast", "--seed", "1",
                                                                "--iterations", str(count)] + args.thread_args)
                kl, acc = ph["errors"][-1], knn_accuracy(Y, labels[index])
                if ref is None:
                    ref = (kl, acc)
                print(f"| {name} | {count} | {min(250, count // 3)} | {kl:.4f} | {kl / ref[0]:.4f} | {acc:.4f} | "
                      f"{acc - ref[1]:+.4f} | {ph['iterations']:.1f} | {ph['wall']:.1f} |", flush=True)


def threads(args):
    X, y = load(70000)
    print("\n### Thread scaling: 70000 Fashion-MNIST images, --method fast --seed 1\n")
    print("| threads | wall s | neighbours s | affinities s | iterations s | result.dat |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        write_data(os.path.join(tmp, "data.dat"), X)
        first = None
        for t in (1, 2):
            ph, _, _ = run_embedder(args.program, tmp, ["--method", "fast", "--seed", "1", "--threads", str(t)])
            with open(os.path.join(tmp, "result.dat"), "rb") as f:
                data = f.read()
            first = data if first is None else first
            same = "reference" if t == 1 else ("same bytes" if data == first else "DIFFERENT bytes")
            print(f"| {t} | {ph['wall']:.1f} | {fmt(ph['search'])} | {ph['affinities']:.1f} | "
                  f"{ph['iterations']:.1f} | {same} |", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("exact_kl")
    ap.add_argument("--parts", default="fashion70k,fashion20k,scaling,threads")
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--counts", default="500,750", help="schedule: iteration counts beside 1000")
    ap.add_argument("--schedule-sizes", default="100000", help="schedule: mixture sizes")
    ap.add_argument("--cpus", type=int, default=2,
                    help="run everything (ours and the peers) on the first N CPUs this process "
                         "may use, N threads each (0: all of them)")
    args = ap.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    if args.cpus > 0 and len(allowed) > args.cpus:
        # The goals are stated for a machine of two cores: on a larger one
        # every run is held to as many CPUs, the peers' thread pools sized
        # to them (the children inherit both).
        os.sched_setaffinity(0, allowed[:args.cpus])
    used = len(os.sched_getaffinity(0))
    if args.cpus > 0:
        for var in ("NUMBA_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
            os.environ[var] = str(used)
        if not args.threads:
            args.threads = used
    print(f"CPUs used: {sorted(os.sched_getaffinity(0))} of {len(allowed)}", flush=True)
    args.thread_args = ["--threads", str(args.threads)] if args.threads else []
    args.program = os.path.abspath(args.program)
    args.exact_kl = os.path.abspath(args.exact_kl)
    for part in args.parts.split(","):
        if part == "fashion70k":
            fashion70k(args)
        elif part == "fashion20k":
            fashion20k(args)
        elif part == "scaling":
            scaling(args, [int(s) for s in args.sizes.split(",")])
        elif part == "mixture":
            scaling(args, [1000000])
        elif part == "mixture3d":
            scaling(args, [1000000], dims=3)
        elif part == "schedule":
            schedule(args)
        elif part == "threads":
            threads(args)
        else:
            raise SystemExit(f"unknown part {part}")


if __name__ == "__main__":
    main()
