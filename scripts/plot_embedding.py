#!/usr/bin/python3
"""Scatter plot of a 2-D embedding CSV (columns x, y, label, ...) coloured by label."""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(src: str, dst: str) -> None:
    xs, ys, labels = [], [], []
    with open(src, newline="") as f:
        for row in csv.DictReader(f):
            xs.append(float(row["x"]))
            ys.append(float(row["y"]))
            labels.append(int(row["label"]))
    fig, ax = plt.subplots(figsize=(7, 7), dpi=100)
    sc = ax.scatter(xs, ys, c=labels, cmap="tab10", s=6, vmin=-0.5, vmax=9.5)
    cbar = fig.colorbar(sc, ax=ax, ticks=range(10), shrink=0.8)
    cbar.set_label("digit")
    ax.set_title(f"Handwritten digits ({len(xs)} points), embedder, perplexity 30")
    ax.set_xticks([])
    ax.set_yticks([])
    fig.tight_layout()
    fig.savefig(dst)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: plot_embedding.py EMBEDDING.csv OUT.png")
    main(sys.argv[1], sys.argv[2])
