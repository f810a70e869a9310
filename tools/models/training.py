"""What both training scripts share: a clock-driven learning rate, averaged weights, checkpoints.

Runs are limited by wall-clock minutes, not steps, because a step's cost depends on the
machine's load. The learning rate therefore follows the clock: a short warm-up, then a
cosine down to 2 % of the peak exactly when the time is up, so the final weights are always
the annealed ones. An exponential moving average of the weights smooths out the last
steps' noise; it is what gets validated and saved.
"""
import copy
import math
import os
import time

import numpy as np
import torch

WARMUP = 0.03
FLOOR = 0.02


def add_common_arguments(ap, run, minutes=60, lr=2e-3):
    ap.add_argument("--data", nargs="+", default=["/work/data/train"],
                    help="folders of training photographs, used together")
    ap.add_argument("--val", default="/work/data/val", help="validation photographs (other seeds)")
    ap.add_argument("--run", default=run)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--minutes", type=float, default=minutes)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--lr", type=float, default=lr)
    ap.add_argument("--ema", type=float, default=0.995, help="decay of the weight average")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--init", help="start from these weights (weights.pt of an earlier run)")
    ap.add_argument("--resume", action="store_true", help="continue the checkpoint in --run")


def load_weights(path, architecture=None):
    """The averaged weights of a run's weights.pt or checkpoint.pt (so a stopped run's latest
    average can be exported or trained on without a final save), or a bare state dict.

    Runs record the architecture options they were trained with (nets.clean_architecture);
    given `architecture`, weights recorded with other values are refused (ValueError).
    Bare state dicts (imported streams, older runs) record nothing and are taken as they are.
    """
    state = torch.load(path, map_location="cpu", weights_only=False)
    if "average" not in state:
        return state
    refuse_other_architecture(path, state.get("architecture"), architecture)
    return state["average"]


def refuse_other_architecture(path, recorded, architecture):
    """ValueError when options recorded with the weights at `path` differ from `architecture`."""
    if not recorded or not architecture:
        return
    differs = [key for key, value in recorded.items() if key in architecture and architecture[key] != value]
    if differs:
        trained = ", ".join(f"{key}={recorded[key]}" for key in differs)
        asked = ", ".join(f"{key}={architecture[key]}" for key in differs)
        raise ValueError(f"{path} was trained with {trained}, not {asked}: give its architecture options")


def widen_inputs(state, net):
    """`state` with each convolution that reads more channels in `net` than it did given
    zero weights for the extra ones, which come last; the network then computes what the
    earlier one did and learns from there what the new inputs are worth."""
    own = net.state_dict()
    grown = dict(state)
    for key, value in state.items():
        target = own.get(key)
        if target is None or target.shape == value.shape:
            continue
        if target.dim() != 4 or target.shape[0] != value.shape[0] or target.shape[2:] != value.shape[2:] \
                or target.shape[1] < value.shape[1]:
            raise ValueError(f"{key}: weights of shape {tuple(value.shape)} do not fit {tuple(target.shape)}")
        extra = value.new_zeros((value.shape[0], target.shape[1] - value.shape[1], *value.shape[2:]))
        grown[key] = torch.cat([value, extra], 1)
    return grown


def learning_rate(peak, fraction):
    if fraction < WARMUP:
        return peak * max(fraction / WARMUP, 0.01)
    t = min((fraction - WARMUP) / (1 - WARMUP), 1.0)
    return peak * (FLOOR + (1 - FLOOR) * 0.5 * (1 + math.cos(math.pi * t)))


class TimedRun:
    """Optimiser, schedule, weight average, checkpoints and log of one training run."""

    def __init__(self, args, net, architecture=None):
        torch.manual_seed(args.seed)
        torch.set_num_threads(args.threads)
        os.makedirs(args.run, exist_ok=True)
        self.args, self.net, self.architecture = args, net, architecture
        self.rng = np.random.default_rng(args.seed)
        self.step, self.spent = 0, 0.0
        if args.init:
            self._init_from(args.init)
        self.opt = torch.optim.Adam(net.parameters(), lr=args.lr)
        self.average = copy.deepcopy(net).requires_grad_(False)
        self.checkpoint = os.path.join(args.run, "checkpoint.pt")
        self.log_path = os.path.join(args.run, "log.csv")
        if args.resume and os.path.exists(self.checkpoint):
            self._load()
        self.started = time.time() - self.spent
        self.log_file = open(self.log_path, "a")

    def _init_from(self, path):
        """Earlier weights; layers the earlier network did not have keep their initialisation,
        and layers that read more channels now get zeros for the new ones."""
        missing, unexpected = self.net.load_state_dict(widen_inputs(load_weights(path), self.net), strict=False)
        if unexpected:
            raise ValueError(f"{path} holds weights this network does not have: {unexpected}")
        if missing:
            print(f"not in {path}, left as initialised: {', '.join(missing)}", flush=True)

    def elapsed(self):
        return time.time() - self.started

    def fraction(self):
        """How much of the run's time is spent, 0 .. 1 (and beyond once it is up)."""
        return self.elapsed() / (self.args.minutes * 60)

    def running(self):
        return self.fraction() < 1

    def update(self, loss):
        lr = learning_rate(self.args.lr, self.fraction())
        for group in self.opt.param_groups:
            group["lr"] = lr
        self.opt.zero_grad()
        loss.backward()
        self.opt.step()
        self.step += 1
        decay = min(self.args.ema, (1 + self.step) / (10 + self.step))
        with torch.no_grad():
            for a, p in zip(self.average.parameters(), self.net.parameters()):
                a.lerp_(p, 1 - decay)
        return lr

    def record(self, *values):
        self.log_file.write(",".join(str(v) for v in (self.step, *values, round(self.elapsed()))) + "\n")
        self.log_file.flush()

    def save(self, final=False):
        torch.save({"net": self.net.state_dict(), "average": self.average.state_dict(),
                    "architecture": self.architecture, "opt": self.opt.state_dict(), "step": self.step,
                    "rng": self.rng, "spent": self.elapsed()}, self.checkpoint)
        if final:
            torch.save({"average": self.average.state_dict(), "architecture": self.architecture},
                       os.path.join(self.args.run, "weights.pt"))

    def _load(self):
        state = torch.load(self.checkpoint, weights_only=False)
        refuse_other_architecture(self.checkpoint, state.get("architecture"), self.architecture)
        self.net.load_state_dict(state["net"])
        self.average.load_state_dict(state.get("average", state["net"]))
        self.opt.load_state_dict(state["opt"])
        self.step, self.rng, self.spent = state["step"], state["rng"], state.get("spent", 0.0)
        self._forget_log_after(self.step)

    def _forget_log_after(self, step):
        """Drop log rows of steps the checkpoint does not hold (a run stopped between two
        saves logged them), so that the resumed run does not log those steps twice."""
        if not os.path.exists(self.log_path):
            return
        with open(self.log_path) as f:
            rows = [row for row in f if int(row.split(",", 1)[0]) <= step]
        with open(self.log_path, "w") as f:
            f.writelines(rows)
