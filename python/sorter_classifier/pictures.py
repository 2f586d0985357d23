"""The evaluation's pictures: the threshold sweep (objects hit against good
material rejected) and an HTML page of the worst misses and false rejects."""

import html
import os
from typing import List

import numpy as np

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from .protocol import Thresholds, check_masks  # noqa: E402
from .recording import load_pair  # noqa: E402
from .evaluate import bands_of  # noqa: E402

TRUTH = np.array([255, 230, 0], np.uint8)     # yellow outline
MASK = np.array([255, 0, 255], np.float32)    # magenta fill
TILE_ROWS, TILE_CHANNELS = 64, 8


def sweep_picture(all_figures: List[dict], path: str) -> None:
    fig, ax = plt.subplots(figsize=(6.4, 4.4), dpi=100)
    xs = [100 * f["good_rejected"] for f in all_figures if "objects" in f]
    ys = [100 * f["hit_share"] for f in all_figures if "objects" in f]
    area = [100 * f["foreign_area_fired"] for f in all_figures if "objects" in f]
    labels = ["recorded" if f["threshold"] is None else "/".join(map(str, f["threshold"]))
              for f in all_figures if "objects" in f]
    ax.plot(xs, ys, "o-", label="foreign objects hit")
    ax.plot(xs, area, "s--", label="foreign area fired")
    for x, y, t in zip(xs, ys, labels):
        ax.annotate(t, (x, y), textcoords="offset points", xytext=(4, 4), fontsize=8)
    if xs and min(xs) > 0 and max(xs) / min(xs) > 20:
        ax.set_xscale("log")   # a sweep spans decades of rejection
    ax.set_xlabel("good area rejected (%)")
    ax.set_ylabel("%")
    ax.set_title("Threshold sweep (labels: thresholds)")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def crop_picture(pair, masks, foreign_codes, rows, pixels) -> np.ndarray:
    """The RGB frame's crop with the truth's foreign outline and the model's
    masks (either mask marks the pixel) over it."""
    r0, r1 = rows
    x0, x1 = pixels
    img = pair.rgb[r0:r1, x0:x1].astype(np.float32)
    cols = np.arange(x0, x1) // 4
    marked = (masks[0][r0:r1][:, cols] != 0) | (masks[1][r0:r1][:, cols] != 0)
    img[marked] = 0.45 * img[marked] + 0.55 * MASK
    foreign = np.isin(pair.truth["truth_rgb"][r0:r1, x0:x1], foreign_codes)
    edge = foreign.copy()
    inner = foreign[1:-1, 1:-1] & foreign[:-2, 1:-1] & foreign[2:, 1:-1] & foreign[1:-1, :-2] & foreign[1:-1, 2:]
    edge[1:-1, 1:-1] &= ~inner
    out = img.astype(np.uint8)
    out[edge] = TRUTH
    if out.shape[0] < 200:
        out = np.repeat(np.repeat(out, 2, axis=0), 2, axis=1)
    return out


def _clip(a, b, top):
    a, b = max(0, a), min(top, b)
    return a, b


def worst_page(model, run, out_dir: str, worst: int, names: dict) -> None:
    """worst.html with crops of the largest missed objects and the tiles with
    the most good cells fired, at the run's threshold."""
    pictures = os.path.join(out_dir, "worst")
    os.makedirs(pictures, exist_ok=True)
    missed = sorted((o for o in run.score.judged if not o.hit), key=lambda o: -o.cells)[:worst]
    false_tiles = []
    for k, (fired, truth) in enumerate(zip(run.fired, run.truths)):
        wrong = fired & (truth["foreign_cells"] == 0)
        counts = wrong.reshape(1024 // TILE_ROWS, TILE_ROWS, 256 // TILE_CHANNELS, TILE_CHANNELS).sum(axis=(1, 3))
        for (tr, tc), n in np.ndenumerate(counts):
            if n:
                false_tiles.append((int(n), k, tr, tc))
    false_tiles = sorted(false_tiles, reverse=True)[:worst]

    wanted = {o.pair for o in missed} | {k for _, k, _, _ in false_tiles}
    cache = {}
    for k in wanted:
        recording, name = run.scored[k]
        pair = load_pair(os.path.join(recording.path, name))
        th = run.threshold or pair.thresholds or (8, 8)
        masks = check_masks(model(pair.spectral, pair.rgb, Thresholds(*th), bands_of(recording, pair)))
        cache[k] = (pair, masks, recording.foreign_codes())

    items = []
    for n, o in enumerate(missed):
        pair, masks, codes = cache[o.pair]
        first = run.first_rows[o.pair]
        rows = _clip(o.row_begin - first - 24, o.row_end - first + 24, 1024)
        pixels = _clip(o.pixel_begin - 48, o.pixel_end + 48, 4096)
        name = f"miss_{n}.png"
        plt.imsave(os.path.join(pictures, name), crop_picture(pair, masks, codes, rows, pixels))
        items.append(("miss", name, f"{names.get(o.material, o.material)} missed: {o.cells} cells, belt rows "
                      f"{o.row_begin}-{o.row_end - 1}, pixels {o.pixel_begin}-{o.pixel_end - 1} ({pair.name})"))
    for n, (count, k, tr, tc) in enumerate(false_tiles):
        pair, masks, codes = cache[k]
        rows = _clip(tr * TILE_ROWS - 16, (tr + 1) * TILE_ROWS + 16, 1024)
        pixels = _clip(tc * TILE_CHANNELS * 16 - 32, (tc + 1) * TILE_CHANNELS * 16 + 32, 4096)
        name = f"false_{n}.png"
        plt.imsave(os.path.join(pictures, name), crop_picture(pair, masks, codes, rows, pixels))
        items.append(("false", name, f"{count} good cells fired in rows {rows[0]}-{rows[1] - 1}, "
                      f"channels {tc * TILE_CHANNELS}-{(tc + 1) * TILE_CHANNELS - 1} ({pair.name})"))

    th = "as recorded" if run.threshold is None else "/".join(map(str, run.threshold))
    parts = ["<!doctype html><meta charset=utf-8><title>Worst misses and false rejects</title>",
             "<style>body{font-family:sans-serif;background:#222;color:#eee} figure{display:inline-block;"
             "margin:8px;vertical-align:top} img{border:1px solid #666;image-rendering:pixelated}"
             "figcaption{max-width:420px;font-size:13px}</style>",
             f"<h1>Worst misses and false rejects, thresholds {html.escape(th)}</h1>",
             "<p>RGB frame crops; <span style='color:#ffe600'>yellow</span>: the truth's outline of foreign "
             "matter; <span style='color:#f0f'>magenta</span>: the model's masks.</p>"]
    for kind, title in (("miss", "Missed objects, largest first"), ("false", "Good material rejected, most first")):
        parts.append(f"<h2>{title}</h2>")
        chosen = [i for i in items if i[0] == kind]
        if not chosen:
            parts.append("<p>none</p>")
        for _, name, caption in chosen:
            parts.append(f"<figure><img src='worst/{name}'><figcaption>{html.escape(caption)}</figcaption></figure>")
    with open(os.path.join(out_dir, "worst.html"), "w") as f:
        f.write("\n".join(parts) + "\n")
