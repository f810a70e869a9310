"""Checks of the synthetic data, the networks, the tile path and the export.

    cd tools/models && /usr/bin/python3 -m unittest test_models
"""
import argparse
import math
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import damage_breakdown  # noqa: E402
import dirt_breakdown  # noqa: E402
import export  # noqa: E402
from evaluate import median_baseline  # noqa: E402
import head_limits  # noqa: E402
from import_stream import load_stream_weights  # noqa: E402
import metrics  # noqa: E402
import nets  # noqa: E402
import training  # noqa: E402
from pipeline import engine_upscale, enlarge_mask, predict_by_tiles, reduce256, run_tile  # noqa: E402
from synth import make_photo  # noqa: E402
from synth.dataset import SUBJECT_PICTURES, PhotoCache, write_photo  # noqa: E402
from synth.dirt import fresh_stains  # noqa: E402


class SyntheticPhotos(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.photos = {seed: make_photo(seed, 240, 200) for seed in (3, 4, 11)}

    def test_same_seed_gives_the_same_photograph(self):
        again = make_photo(3, 240, 200)
        first = self.photos[3]
        for name in ("dirty", "clean", "dirt_mask", "subject_mask"):
            np.testing.assert_array_equal(getattr(first, name), getattr(again, name), err_msg=name)
        self.assertFalse(np.array_equal(first.dirty, self.photos[4].dirty))

    def test_ground_truth_is_consistent(self):
        for seed, p in self.photos.items():
            with self.subTest(seed=seed):
                for img in (p.dirty, p.clean):
                    self.assertEqual(img.shape, (240, 200, 3))
                    self.assertTrue(0 <= img.min() and img.max() <= 1)
                differs = np.abs(p.dirty - p.clean).max(-1) > 1e-6
                # every changed pixel is dirt, and dirt never shows on a person (lens softness
                # may carry a trace across the outline, as in a photograph)
                self.assertFalse((differs & (p.dirt_mask <= 0)).any())
                self.assertLess(np.abs(p.dirty - p.clean)[p.subject_mask >= 0.999].max(initial=0), 0.1 / 255)

    def test_dirt_can_be_limited_to_some_kinds(self):
        none = make_photo(11, 240, 200, dirt_kinds=())
        np.testing.assert_array_equal(none.dirty, none.clean)
        specks = make_photo(11, 240, 200, dirt_kinds=("specks",))
        self.assertGreater(np.abs(specks.dirty - specks.clean).max(), 0.1)

    def test_typical_photographs_have_dirt_and_people(self):
        self.assertTrue(any(p.dirt_mask.max() > 0.5 for p in self.photos.values()))
        self.assertTrue(any(p.subject_mask.mean() > 0.05 for p in self.photos.values()))

    def test_people_beyond_the_frame_or_tiny_give_sound_pictures(self):
        cases = ((1182, 438, 657),  # a head wholly beyond the right edge, shoulders inside: failed
                 (171, 96, 400),    # a whole person beyond a wide, low frame: failed
                 (2069, 20, 700))   # a face one pixel high: its colour was not a number
        for seed, height, width in cases:
            with self.subTest(seed=seed):
                photo = make_photo(seed, height, width)
                self.assertEqual(photo.dirty.shape, (height, width, 3))
                for img in (photo.dirty, photo.clean, photo.subject_mask):
                    self.assertTrue(np.isfinite(img).all() and 0 <= img.min() and img.max() <= 1)

    def test_fresh_stains_land_on_the_backdrop_and_in_the_dirt_mask(self):
        photo = self.photos[4]
        rng = np.random.default_rng(2)
        dirty, mask = fresh_stains(rng, photo.dirty, photo.dirt_mask, photo.subject_mask, 3)
        changed = np.abs(dirty - photo.dirty).max(-1) > metrics.DIRT_VISIBLE
        self.assertGreater(changed.sum(), 50)
        self.assertFalse(changed[photo.subject_mask > 0.999].any(), "a stain on the person")
        self.assertTrue((mask[changed] > photo.dirt_mask[changed]).all(), "a stain missing from the mask")
        self.assertTrue((mask >= photo.dirt_mask - 1e-6).all())


class TilePath(unittest.TestCase):
    def test_upscale_matches_the_engine_formula(self):
        # 2x2 -> 4x4: the first row extrapolates (1.25 row0 - 0.25 row1), column 0 does not
        src = torch.tensor([[1.0, 2.0], [3.0, 5.0]])[None, None]
        out = engine_upscale(src, 4, 4)[0, 0]
        self.assertAlmostEqual(out[0, 0].item(), 1.25 * 1 - 0.25 * 3, places=6)
        self.assertAlmostEqual(out[2, 0].item(), 0.25 * 1 + 0.75 * 3, places=6)
        self.assertAlmostEqual(out[3, 3].item(), 5.0, places=6)

    def test_upscale_matches_a_direct_loop_for_factor_three(self):
        rng = np.random.default_rng(0)
        src = rng.random((5, 7)).astype(np.float32)
        ours = engine_upscale(torch.from_numpy(src)[None, None], 15, 21)[0, 0].numpy()
        ref = np.zeros((15, 21))
        for i in range(15):
            u = i * (5 / 15) - 0.25
            r0 = max(0, math.floor(u))
            fy = u - r0
            for j in range(21):
                v = j * (7 / 21) - 0.25
                c0 = math.floor(v)
                fx = v - c0
                a, b = min(max(0, c0), 6), min(c0 + 1, 6)
                r1 = min(r0 + 1, 4)
                ref[i, j] = (src[min(r0, 4), a] * (1 - fx) * (1 - fy) + src[min(r0, 4), b] * fx * (1 - fy)
                             + src[r1, a] * (1 - fx) * fy + src[r1, b] * fx * fy)
        np.testing.assert_allclose(ours, ref, atol=1e-5)

    def test_a_network_that_changes_nothing_returns_the_tile_exactly(self):
        identity = lambda x, return_all=False: [x] if return_all else x
        tile = torch.rand(1, 3, 48, 48)
        for k in (1, 2, 3):
            out, _ = run_tile(identity, tile, k)
            torch.testing.assert_close(out, tile, atol=1e-6, rtol=0)


    def test_tiles_cover_the_image_once_at_every_factor(self):
        # an identity network must give the picture back: any tile or core misplacement shows
        image = np.random.default_rng(2).random((50, 70, 3)).astype(np.float32)
        for k in (1, 2, 3):
            with self.subTest(k=k):
                out = predict_by_tiles(lambda t: t, image, tile_size=32, tile_step=16, k=k)
                np.testing.assert_allclose(out, image, atol=1e-5)


def plain_clean_net(**options):
    """The cleaning network without its optional parts, whatever the shipped one has."""
    plain = {"smooth_correction": False, "context": False, "residual_background": False}
    return nets.clean_net(**{**plain, **options})


class Networks(unittest.TestCase):
    def test_budgets_and_shapes(self):
        for build, size, budget, out_ch in ((plain_clean_net, 832, 8e9, 3), (nets.clean_net, 832, 8e9, 3),
                                            (nets.mask_net, 256, 1e9, 1)):
            with self.subTest(net=build.__name__):
                g = build()
                self.assertLessEqual(g.flops(size, size)[0], budget)
                with torch.no_grad():
                    self.assertEqual(tuple(g(torch.rand(1, 3, 128, 192)).shape), (1, out_ch, 128, 192))

    def test_closed_gate_leaves_the_picture_alone(self):
        g = nets.clean_net()
        gate = g.nodes[nets.gate_node(g)].conv
        with torch.no_grad():
            gate.weight.zero_()
            gate.bias.fill_(-30.0)
            x = torch.rand(1, 3, 64, 64)
            torch.testing.assert_close(g(x), x, atol=1e-7, rtol=0)

    def test_gate_floor_closes_a_nearly_closed_gate_and_keeps_an_open_one(self):
        g = nets.clean_net(gate_floor=0.1, residual_background=False).eval()
        gate = g.nodes[nets.gate_node(g)].conv
        background = g.nodes[g.outputs[1]].conv
        x = torch.rand(1, 3, 64, 64)
        with torch.no_grad():
            gate.weight.zero_()
            background.weight.zero_()
            background.bias.fill_(0.5)
            gate.bias.fill_(-3.0)  # sigmoid 0.047: below the floor
            torch.testing.assert_close(g(x), x, atol=0, rtol=0)
            gate.bias.fill_(30.0)  # fully open: the background replaces the picture
            torch.testing.assert_close(g(x), torch.full_like(x, 0.5), atol=1e-6, rtol=0)
            stream = export.to_stream(g).to_bytes()
            _, _, worst, ok = export.check(g, stream, 64, 3, 1e-4, "clean")
            self.assertTrue(ok, f"largest difference {worst}")

    def test_additions_start_as_the_network_without_them(self):
        # weights of the plain network load into each variant, which then computes the same
        torch.manual_seed(3)
        plain = plain_clean_net()
        with torch.no_grad():
            plain.nodes[nets.gate_node(plain)].conv.bias.fill_(1.0)  # open: the background shows
        x = torch.rand(1, 3, 128, 128)
        self.assertGreater(float((plain(x) - x).abs().mean()), 0.01)
        for options, new_weights in (({"smooth_correction": True}, 2), ({"context": True}, 8),
                                     ({"input_means": 1}, 0), ({"context": True, "input_means": 4}, 8)):
            with self.subTest(**options):
                variant = plain_clean_net(**options).eval()
                grown = training.widen_inputs(plain.state_dict(), variant)
                missing, unexpected = variant.load_state_dict(grown, strict=False)
                self.assertEqual((len(missing), unexpected), (new_weights, []))
                with torch.no_grad():
                    torch.testing.assert_close(variant(x), plain(x), atol=0, rtol=0)

    def test_residual_background_starts_as_the_input(self):
        g = nets.clean_net().eval()
        x = torch.rand(1, 3, 64, 64)
        with torch.no_grad():
            g.nodes[nets.gate_node(g)].conv.bias.fill_(30.0)  # fully open: the background shows
            values = g(x, return_all=True)
            torch.testing.assert_close(values[nets.background_node(g)], x, atol=0, rtol=0)
            torch.testing.assert_close(values[-1], x, atol=1e-6, rtol=0)

    def test_smooth_correction_passes_what_exceeds_its_dead_zone(self):
        plain, smooth = plain_clean_net(), plain_clean_net(smooth_correction=True)
        smooth.load_state_dict(plain.state_dict(), strict=False)
        x = torch.rand(1, 3, 64, 64)
        correction = smooth.nodes[nets.correction_node(smooth)].conv
        with torch.no_grad():
            torch.testing.assert_close(smooth(x), plain(x), atol=0, rtol=0)
            # below the dead zone nothing passes; above it, what exceeds it
            correction.bias.copy_(torch.tensor([0.5, -0.5, 0.9]) * nets.SHIPPED_CORRECTION_DEAD_ZONE)
            torch.testing.assert_close(smooth(x), plain(x), atol=0, rtol=0)
            correction.bias.copy_(torch.tensor([0.1, -0.1, 0.0]))
            shift = torch.tensor([0.1 - nets.SHIPPED_CORRECTION_DEAD_ZONE, nets.SHIPPED_CORRECTION_DEAD_ZONE - 0.1, 0.0])
            torch.testing.assert_close(smooth(x), plain(x) + shift[None, :, None, None], atol=1e-6, rtol=0)

    def test_head_limits_take_the_network_apart_as_it_computes(self):
        # the row with the network's own parts must be the network; the perfect correction
        # without a dead zone must undo smooth dirt
        torch.manual_seed(5)
        net = nets.clean_net().eval()
        with torch.no_grad():
            for p in net.parameters():
                p.add_(0.05 * torch.randn_like(p))
        clean = torch.full((1, 3, 128, 128), 0.6)
        dirty = clean.clone()
        dirty[..., 32:96, 32:96] -= 0.05
        options = argparse.Namespace(gate_floor=nets.SHIPPED_GATE_FLOOR,
                                     correction_dead_zone=nets.SHIPPED_CORRECTION_DEAD_ZONE)
        rows = head_limits.results(net, options, dirty, clean)
        shipped = f"correction, dead zone {round(255 * nets.SHIPPED_CORRECTION_DEAD_ZONE)}"
        torch.testing.assert_close(rows[shipped], rows["as exported"], atol=1e-6, rtol=0)
        torch.testing.assert_close(rows["perfect correction, dead zone 0"][..., 40:88, 40:88],
                                   clean[..., 40:88, 40:88], atol=1e-6, rtol=0)

    def test_mask_output_lies_in_zero_to_one(self):
        with torch.no_grad():
            y = nets.mask_net()(torch.rand(2, 3, 64, 64) * 4 - 2)
        self.assertTrue(0 <= y.min() and y.max() <= 1)

    def test_export_computes_what_pytorch_computes(self):
        torch.manual_seed(0)
        for name, build in (("clean", plain_clean_net), ("clean", nets.clean_net), ("mask", nets.mask_net),
                            ("clean", lambda: nets.clean_net(input_means=1)),
                            ("clean", lambda: nets.clean_net(residual_background=False))):
            with self.subTest(net=name, layers=len(build().nodes)):
                g = build().eval()
                with torch.no_grad():
                    for p in g.parameters():
                        p.add_(0.05 * torch.randn_like(p))
                stream = export.to_stream(g).to_bytes()
                _, _, worst, ok = export.check(g, stream, 64, 1, 1e-4, name)
                self.assertTrue(ok, f"largest difference {worst}")
                # read back, the stream gives the very weights it was written from
                again = build()
                load_stream_weights(again, stream)
                for (key, mine), theirs in zip(g.state_dict().items(), again.state_dict().values()):
                    torch.testing.assert_close(theirs, mine, atol=0, rtol=0, msg=key)

    def test_a_stream_of_another_network_is_refused(self):
        other_floor = nets.clean_net(gate_floor=nets.SHIPPED_GATE_FLOOR + 0.1)
        for stream_net, graph, message in ((nets.mask_net(), nets.clean_net(), "layers"),
                                           (other_floor, nets.clean_net(), "values")):
            with self.subTest(message=message):
                stream = export.to_stream(stream_net).to_bytes()
                with self.assertRaisesRegex(ValueError, message):
                    load_stream_weights(graph, stream)


class MaskInput(unittest.TestCase):
    def test_reduction_uses_the_engine_boxes(self):
        rng = np.random.default_rng(1)
        for h, w in ((300, 517), (256, 256), (200, 300)):  # 200 < 256: boxes of one row
            img = rng.random((h, w, 3))
            ours = reduce256(img)
            for r, c in ((0, 0), (255, 255), (100, 37)):
                y0, y1 = r * h // 256, max((r + 1) * h // 256, r * h // 256 + 1)
                x0, x1 = c * w // 256, max((c + 1) * w // 256, c * w // 256 + 1)
                np.testing.assert_allclose(ours[r, c], img[y0:y1, x0:x1].mean((0, 1)), rtol=1e-5)


    def test_mask_enlargement_follows_the_engine_formula(self):
        pred = np.random.default_rng(3).random((256, 256)).astype(np.float32)
        h, w = 300, 517
        ours = enlarge_mask(pred, h, w)
        for i, j in ((0, 0), (299, 516), (150, 211)):
            v, u = 256 / h * i - 0.25, 256 / w * j - 0.25
            r0, c0 = math.floor(v), math.floor(u)
            fy, fx = v - r0, u - c0
            p = lambda r, c: pred[min(max(r, 0), 255), min(max(c, 0), 255)]
            value = ((1 - fy) * (1 - fx) * p(r0, c0) + (1 - fy) * fx * p(r0, c0 + 1)
                     + fy * (1 - fx) * p(r0 + 1, c0) + fy * fx * p(r0 + 1, c0 + 1))
            self.assertLessEqual(abs(int(ours[i, j]) - int(min(max(value, 0), 1) * 255)), 1)


class Figures(unittest.TestCase):
    def test_perfect_and_idle_cleaning(self):
        clean = np.full((40, 40, 3), 0.5, np.float32)
        dirty = clean.copy()
        dirty[10:13, 10:13] = 0.1
        subject = np.zeros((40, 40), np.float32)
        subject[30:, 30:] = 1
        shifted = clean + 2 / 255  # every pixel changed by 2/255, the subject too
        cases = [("perfect", clean, 1.0, 0.0, 0.0), ("idle", dirty, 0.0, 0.0, 0.0),
                 ("damaging", shifted, 1 - (2 / 255) / 0.4, 2.0, 2.0)]
        for name, result, removed, damage, subject_change in cases:
            with self.subTest(name):
                fig = metrics.summarise([metrics.figures(result, dirty, clean, subject)])
                self.assertAlmostEqual(fig["dirt_removed"], removed, places=4)
                self.assertAlmostEqual(fig["backdrop_damage"], damage, places=3)
                self.assertAlmostEqual(fig["subject_change"], subject_change, places=3)

    def test_breakdown_splits_the_dirt_error_without_losing_any(self):
        # a strong speck beside a person, cleaned; a faint wide stain further off, left
        clean = np.full((64, 64, 3), 0.5, np.float32)
        dirty = clean.copy()
        dirty[30:32, 6:8] = 0.5 - 40 / 255
        dirty[20:60, 24:60] = 0.5 - 10 / 255
        subject = np.zeros((64, 64), np.float32)
        subject[:, :3] = 1
        result = dirty.copy()
        result[30:32, 6:8] = clean[30:32, 6:8]
        sums = dirt_breakdown.breakdown(result, dirty, clean, subject)
        total = np.abs(dirty - clean)[metrics.regions(dirty, clean, subject)[0]].sum()
        speck, stain = 2 * 2 * 3 * 40 / 255, 40 * 36 * 3 * 10 / 255
        expected = {"contrast (1/255)": {5: (speck, 0.0), 3: (stain, stain)},
                    "area (pixels)": {0: (speck, 0.0), 2: (stain, stain)},
                    "from people (px)": {0: (speck, 0.0), 1: (stain, stain)}}
        for table, rows in expected.items():
            with self.subTest(table):
                before, after = sums[table]
                self.assertAlmostEqual(before.sum(), total, places=3)
                for row, (b, a) in rows.items():
                    self.assertAlmostEqual(before[row], b, places=2)
                    self.assertAlmostEqual(after[row], a, places=2)


    def test_damage_breakdown_puts_a_change_where_it_lies(self):
        # one speck in the middle, nobody; a 3/255 change in a block at the top edge, far from it
        clean = np.full((64, 64, 3), 0.5, np.float32)
        dirty = clean.copy()
        dirty[30:32, 30:32] = 0.2
        subject = np.zeros((64, 64), np.float32)
        result = dirty.copy()
        result[0:4, 50:60] += 3 / 255
        sums = damage_breakdown.breakdown(result, dirty, clean, subject)
        backdrop = metrics.regions(dirty, clean, subject)[1].sum()
        expected_row = {"from edge (px)": 0, "from dirt (px)": 3, "from people (px)": 3, "brightness (1/255)": 1}
        for table, row in expected_row.items():
            with self.subTest(table):
                pixels, change = sums[table]
                self.assertEqual(pixels.sum(), backdrop)
                self.assertAlmostEqual(change[row], 40 * 3.0, places=2)
                self.assertAlmostEqual(change.sum(), change[row], places=4)


class Baseline(unittest.TestCase):
    def test_median_removes_a_speck_and_leaves_smooth_backdrop(self):
        yy, xx = np.mgrid[0:60, 0:60] / 60.0
        clean = np.repeat((0.3 + 0.3 * xx + 0.1 * yy)[..., None], 3, -1).astype(np.float32)
        # shrunk by k, the change comes back through the bilinear enlargement: softer edges
        for k, speck, kept in ((1, 2, 0.05), (2, 4, 0.5), (3, 6, 0.5)):
            with self.subTest(k=k):
                dirty = clean.copy()
                dirty[30:30 + speck, 24:24 + speck] = 0.05
                out = median_baseline(dirty, k, radius=2, threshold=10 / 255)
                spot = (slice(30, 30 + speck), slice(24, 24 + speck))
                before, after = np.abs(dirty - clean)[spot].mean(), np.abs(out - clean)[spot].mean()
                self.assertLess(after, kept * before)
                far = np.ones((60, 60), bool)
                far[20:46, 14:40] = False
                np.testing.assert_allclose(out[far], dirty[far], atol=1e-6)


class Training(unittest.TestCase):
    def test_learning_rate_warms_up_and_is_annealed_when_the_time_is_up(self):
        peak = 1e-3
        cases = [("start", 0.0, 0.01 * peak), ("warm", training.WARMUP, peak),
                 ("deadline", 1.0, training.FLOOR * peak), ("overrun", 1.3, training.FLOOR * peak)]
        for name, fraction, expected in cases:
            with self.subTest(name):
                self.assertAlmostEqual(training.learning_rate(peak, fraction), expected, places=9)
        self.assertGreater(training.learning_rate(peak, 0.5), training.learning_rate(peak, 0.9))

    def test_weights_load_from_every_save_and_other_architectures_are_refused(self):
        # a checkpoint holds the raw and the averaged weights: the average is what counts
        raw, average = nets.mask_net().state_dict(), nets.mask_net().state_dict()
        residual = nets.clean_architecture(nets.shipped_clean_options())
        plain = dict(residual, residual_background=False)
        saves = {"bare": average, "final": {"average": average, "architecture": residual},
                 "checkpoint": {"net": raw, "average": average, "architecture": residual, "opt": {}, "step": 3}}
        cases = [("bare", plain, True), ("final", residual, True), ("checkpoint", None, True),
                 ("final", plain, False), ("checkpoint", plain, False)]
        with tempfile.TemporaryDirectory() as folder:
            for save, asked, accepted in cases:
                with self.subTest(save=save, asked=asked):
                    path = f"{folder}/{save}.pt"
                    torch.save(saves[save], path)
                    if not accepted:
                        with self.assertRaisesRegex(ValueError, "residual_background=True"):
                            training.load_weights(path, asked)
                        continue
                    loaded = training.load_weights(path, asked)
                    self.assertEqual(loaded.keys(), average.keys())
                    for key in average:
                        torch.testing.assert_close(loaded[key], average[key], atol=0, rtol=0)

    def test_resumed_run_continues_its_checkpoint_and_log(self):
        with tempfile.TemporaryDirectory() as folder:
            args = argparse.Namespace(seed=1, threads=1, run=folder, init=None, lr=1e-3, resume=True,
                                      minutes=60, ema=0.995)
            first = training.TimedRun(args, nets.mask_net())
            first.step = 2
            first.save()
            for step in (1, 2, 3, 4):  # steps 3 and 4 were logged after the last save
                first.step = step
                first.record(0.5)
            first.log_file.close()
            resumed = training.TimedRun(args, nets.mask_net())
            resumed.step += 1
            resumed.record(0.25)
            resumed.log_file.close()
            steps = [row.split(",")[0] for row in Path(folder, "log.csv").read_text().splitlines()]
            self.assertEqual(steps, ["1", "2", "3"])

    def test_crops_hold_dirt_when_focused_and_repeat_the_edge_past_the_frame(self):
        # two folders, as for a training set mixing photographs of two sizes
        with tempfile.TemporaryDirectory() as small, tempfile.TemporaryDirectory() as large:
            write_photo(small, 5, 300, 260)
            write_photo(large, 6, 420, 380)
            cache = PhotoCache([small, large])
            self.assertEqual([p["dirty"].shape[0] for p in cache.photos], [300, 420])
            rng = np.random.default_rng(0)
            for _ in range(40):
                dirty, clean, _, _ = cache.crop(rng, 64, focus=1.0)
                self.assertEqual(dirty.shape, (64, 64, 3))
                self.assertGreater(np.abs(dirty - clean).max(), metrics.DIRT_VISIBLE)
            # crops past the frame repeat its edge (grain makes neighbouring rows differ elsewhere)
            def repeats_an_edge(picture):
                return any(np.array_equal(line[0], line[1]) for line in
                           (picture, picture[::-1], picture.swapaxes(0, 1), picture.swapaxes(0, 1)[::-1]))
            inside = [repeats_an_edge(cache.crop(rng, 128)[1]) for _ in range(20)]
            past = [repeats_an_edge(cache.crop(rng, 128, border=1.0)[1]) for _ in range(20)]
            self.assertEqual((any(inside), sum(past) >= 5), (False, True))
            # the subject network's cache keeps two pictures, and has no crops to give
            subject_only = PhotoCache(small, keys=SUBJECT_PICTURES)
            self.assertEqual(set(subject_only.photos[0]), set(SUBJECT_PICTURES))
            with self.assertRaises(ValueError):
                subject_only.crop(rng, 64)
