#!/usr/bin/python3
"""Maps: the 60000 Fashion-MNIST training images embedded with --save-map,
the 10000 test images placed on that map with --add-to.

Figures: the wall and CPU (user + system) time of each program run (the
placement's include reading data.dat and loading the map), its peak memory, and the 10-NN
accuracy of the test images: the share whose label is the majority label
of their 10 nearest training images in the map. Beside it, with --umap,
Debian's umap-learn: fit on the training images, transform of the test
images, the same accuracy.

Usage: maps.py EMBEDDER [--threads N] [--seed S] [--umap] [--workdir DIR]
                 [--map FILE --map-result FILE]

With --map (and the result.dat of the run that wrote it, --map-result) the
map is not made again: the placement and the peer run against it.
"""
import argparse
import os
import sys
import subprocess
import tempfile

import numpy as np
from sklearn.neighbors import NearestNeighbors

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from landmarks import load_part  # noqa: E402
from large import read_result, write_data  # noqa: E402


def timed(cmd, cwd):
    """Runs cmd under GNU time: (wall s, CPU s (user + system), peak MiB, output lines)."""
    tfile = os.path.join(cwd, "time.txt")
    out = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", tfile] + cmd, cwd=cwd,
                         stdout=subprocess.PIPE, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{cmd} failed:\n{out.stdout[-2000:]}")
    with open(tfile) as f:
        wall, user, system, peak = f.read().split()[-4:]
    return float(wall), float(user) + float(system), int(peak) / 1024, out.stdout.splitlines()


def placed_accuracy(Y_ref, y_ref, Y_new, y_new, k=10):
    """Share of new points whose k nearest reference points' majority label is theirs."""
    nn = NearestNeighbors(n_neighbors=k).fit(Y_ref)
    _, idx = nn.kneighbors(Y_new)
    votes = y_ref[idx]
    pred = np.array([np.bincount(r, minlength=10).argmax() for r in votes])
    return float(np.mean(pred == y_new))


UMAP_CODE = """
import sys, time, numpy as np, umap
X = np.load(sys.argv[1]); Xt = np.load(sys.argv[2])
t0, c0 = time.perf_counter(), time.process_time()
m = umap.UMAP(n_components=2).fit(X)
t1, c1 = time.perf_counter(), time.process_time()
Yt = m.transform(Xt)
t2, c2 = time.perf_counter(), time.process_time()
np.save(sys.argv[3], m.embedding_); np.save(sys.argv[4], Yt)
print("TIMES", t1 - t0, t2 - t1, c1 - c0, c2 - c1)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("embedder")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--umap", action="store_true")
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--map", default=None)
    ap.add_argument("--map-result", default=None)
    args = ap.parse_args()
    if (args.map is None) != (args.map_result is None):
        raise SystemExit("--map and --map-result come together")
    X, y = load_part("train", 60000)
    Xt, yt = load_part("t10k", 10000)
    X, Xt = X.astype(np.float64), Xt.astype(np.float64)
    threads = ["--threads", str(args.threads)] if args.threads else []
    work = args.workdir or tempfile.mkdtemp(prefix="maps-bench-")
    os.makedirs(work, exist_ok=True)
    mp = os.path.abspath(args.map) if args.map else os.path.join(work, "fashion.map")

    print("\n### Maps: 60000 Fashion-MNIST training images, 10000 test images placed\n")
    print("| step | wall s | CPU s | peak MiB | 10-NN acc of test images |")
    print("|---|---|---|---|---|")
    if args.map is None:
        write_data(os.path.join(work, "data.dat"), X)
        wall, cpu, peak, _ = timed([args.embedder, "--method", "fast", "--seed", str(args.seed),
                                    "--save-map", mp] + threads, work)
        Y, index = read_result(os.path.join(work, "result.dat"))
        print(f"| map of 60000 (--method fast --save-map) | {wall:.1f} | {cpu:.1f} | {peak:.0f} | - |",
              flush=True)
    else:
        Y, index = read_result(args.map_result)
    y_map = y[index]

    write_data(os.path.join(work, "data.dat"), Xt)
    wall, cpu, peak, _ = timed([args.embedder, "--add-to", mp] + threads, work)
    Yt, tindex = read_result(os.path.join(work, "result.dat"))
    acc = placed_accuracy(Y, y_map, Yt, yt[tindex])
    print(f"| place 10000 (--add-to, incl. loading) | {wall:.1f} | {cpu:.1f} | {peak:.0f} | {acc:.3f} |",
          flush=True)

    if args.umap:
        np.save(os.path.join(work, "X.npy"), X)
        np.save(os.path.join(work, "Xt.npy"), Xt)
        script = os.path.join(work, "peer.py")
        with open(script, "w") as f:
            f.write(UMAP_CODE)
        wall, cpu, peak, lines = timed(["/usr/bin/python3", script, "X.npy", "Xt.npy", "Y.npy",
                                        "Yt.npy"], work)
        fit_s, transform_s, fit_cpu, transform_cpu = next(
            map(float, l.split()[1:5]) for l in lines if l.startswith("TIMES"))
        Yu = np.load(os.path.join(work, "Y.npy"))
        Ytu = np.load(os.path.join(work, "Yt.npy"))
        acc = placed_accuracy(Yu, y, Ytu, yt)
        print(f"| umap-learn fit of 60000 | {fit_s:.1f} | {fit_cpu:.1f} | {peak:.0f} (whole script) | - |")
        print(f"| umap-learn transform of 10000 | {transform_s:.1f} | {transform_cpu:.1f} | - | {acc:.3f} |")


if __name__ == "__main__":
    main()
