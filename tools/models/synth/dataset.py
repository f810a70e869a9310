"""A folder of generated photographs, and random training crops taken from it.

Generating a photograph takes about a second, so training reads a cache made once by
make_dataset.py. Pictures are stored as 16-bit integers: clean and dirty differ by less
than 1/255 in faint stains, and 8 bits would blur that difference.
"""
import glob
import os

import numpy as np

from .dirt import fresh_stains
from .photo import make_photo

SCALE16 = 65535.0


def photo_path(folder, seed):
    return os.path.join(folder, f"photo_{seed:07d}.npz")


def write_photo(folder, seed, height, width, dirt_kinds=None):
    p = make_photo(seed, height, width, dirt_kinds)
    q = lambda a: np.round(np.clip(a, 0, 1) * SCALE16).astype(np.uint16)
    tmp = photo_path(folder, seed) + ".tmp.npz"
    np.savez(tmp, dirty=q(p.dirty), clean=q(p.clean), dirt=q(p.dirt_mask), subject=q(p.subject_mask))
    os.replace(tmp, photo_path(folder, seed))


def photo_size(rng, base):
    """Portrait, landscape and square frames around `base` pixels on the long side."""
    long_side = int(base * rng.uniform(0.8, 1.2))
    aspect = rng.choice([0.67, 0.75, 0.8, 1.0, 1.25, 1.5])
    short = int(long_side * min(aspect, 1 / aspect))
    return (long_side, short) if aspect <= 1 else (short, long_side)


PICTURES = ("dirty", "clean", "dirt", "subject")
SUBJECT_PICTURES = ("dirty", "subject")  # all the subject network reads of a photograph


class PhotoCache:
    """All photographs of one folder, or of several in turn, in memory (about 5 MB each at
    800 pixels). `keys` keeps only some pictures of each, for readers that need no more
    (the subject network reads the dirty picture and the subject mask); crops need all."""

    def __init__(self, folders, limit=None, keys=PICTURES):
        folders = [folders] if isinstance(folders, str) else list(folders)
        files = [f for folder in folders for f in sorted(glob.glob(os.path.join(folder, "photo_*.npz")))]
        files = files[:limit]
        if not files:
            raise FileNotFoundError(f"no photographs in {' '.join(folders)}; run make_dataset.py first")
        self.photos = []
        for f in files:
            with np.load(f) as z:
                self.photos.append({k: z[k] for k in keys})
        self.dirt_spots = [self._dirt_spots(p) for p in self.photos] if set(PICTURES) <= set(keys) else None

    @staticmethod
    def _dirt_spots(photo, limit=4096):
        """Up to `limit` coordinates where dirt is visible, for crops that centre on dirt."""
        changed = np.abs(photo["dirty"].astype(np.int32) - photo["clean"]).max(-1) > SCALE16 / 255
        spots = np.argwhere(changed)
        step = max(1, len(spots) // limit)
        return spots[::step]

    def __len__(self):
        return len(self.photos)

    def crop(self, rng, size, focus=0.0, stains=0.0, border=0.0):
        """A random size x size crop (dirty, clean, dirt, subject) as float32, augmented.

        With probability `focus` the crop is placed around a visible dirt pixel: dirt covers
        a few per cent of a photograph, and crops that hold none teach only to keep still.
        With probability `stains` one to three newly drawn stains are added (`fresh_stains`).
        With probability `border` the crop may reach up to half its size past the frame, where
        the photograph's edge repeats, as in the engine's tiles at the edge of a photograph.
        """
        if self.dirt_spots is None:
            raise ValueError("crops need every picture of a photograph; this cache keeps only some")
        for _ in range(20):
            i = rng.integers(len(self.photos))
            p = self.photos[i]
            h, w = p["dirty"].shape[:2]
            if h >= size and w >= size:
                break
        else:
            raise ValueError(f"no photograph holds a {size} crop")
        spots = self.dirt_spots[i]
        if len(spots) and rng.random() < focus:
            cy, cx = spots[rng.integers(len(spots))]
            y = int(np.clip(cy - rng.integers(size // 8, size - size // 8), 0, h - size))
            x = int(np.clip(cx - rng.integers(size // 8, size - size // 8), 0, w - size))
        else:
            y, x = rng.integers(0, h - size + 1), rng.integers(0, w - size + 1)
        if border > 0 and rng.random() < border:
            reach = size // 2
            y, x = rng.integers(-reach, h - size + reach + 1), rng.integers(-reach, w - size + reach + 1)
        rows = np.clip(np.arange(y, y + size), 0, h - 1)
        cols = np.clip(np.arange(x, x + size), 0, w - 1)
        parts = [p[k][rows][:, cols].astype(np.float32) / SCALE16 for k in PICTURES]
        if stains > 0 and rng.random() < stains:
            parts[0], parts[2] = fresh_stains(rng, parts[0], parts[2], parts[3], int(rng.integers(1, 4)))
        turns, flip = rng.integers(4), rng.random() < 0.5
        out = []
        for a in parts:
            a = np.rot90(a, turns, axes=(0, 1))
            out.append(np.ascontiguousarray(a[:, ::-1] if flip else a))
        return out
