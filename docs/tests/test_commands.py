"""Every command the README and docs/ show, run as written on small generated inputs.

The pages' fenced `sh` and `python` blocks are read in page order and run one after
another, each `sh` block in its own bash with -euo pipefail and each `python` block in
its own /usr/bin/python3 with the built module on its path, from a scratch root that looks like a checkout: every
top-level entry of the repository linked in, `build` the build folder, and `data/` a
generated series CSV in the ETT files' shape for each of ETTh1 and ETTh2. What makes them
small is a table of substitutions below (fewer windows, rounds and epochs), applied to the
commands and nothing else. A block's info string says how it is checked:

    ```sh             run
    ```sh ci          the README's two commands: .ci/run runs them as written
    ```sh root-slurm  run where a local Slurm cluster can be started (root, Slurm installed)
    ```sh no-run      a synopsis or a step that changes tracked files: bash -n, and each
                      `python3 -m MODULE` in it answers --help
    ```python         run
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
import unicodedata
import unittest
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from cluster.tests.slurm_forecast_runs import SLURM_MISSING

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("MORV_BUILD", REPO / "build")).resolve()
BENCHMARKS_BUILT = os.environ.get("MORV_BENCHMARKS", "1") == "1"  # a build without them has no kernels_bench
PAGES = ["README.md", "docs/python.md", "docs/data-tools.md", "docs/results.md", "docs/training.md",
         "docs/benchmarks.md", "docs/cluster.md", "docs/design.md", "docs/layout.md", "examples/README.md"]
FENCE = re.compile(r"^```(?P<language>sh|python)(?: (?P<kind>[\w-]+))?\n(?P<body>.*?)^```$", re.MULTILINE | re.DOTALL)
KINDS = {"run", "ci", "root-slurm", "no-run"}
BLOCK_SECONDS = 600
README_LINES = 200

# (page, text in a command, what it becomes): the same commands on small inputs.
SMALL = [
    ("README.md", "--out scratch/mine.bin", "--out scratch/mine.bin --epochs 1 --max-steps 2"),
    ("docs/training.md", "--loss huber",
     "--loss huber --epochs 1 --max-steps 2 --train-rows 0:800 --val-rows 800:1200"),
    ("docs/benchmarks.md", "--windows 1000 --rounds 9", "--windows 8 --rounds 1 --threads 1"),
    ("docs/benchmarks.md", "--batch 8,16,32,256", "--batch 8"),
    ("docs/benchmarks.md", "compare_programs --build build --windows 1000",
     "compare_programs --build build --windows 1000 --rounds 1 --threads 1"),
    ("docs/benchmarks.md", "--count 500 --rounds 3", "--count 8 --rounds 1"),
    ("docs/benchmarks.md", "--count 1000 --rounds 9 --singles 300", "--count 8 --rounds 1 --singles 2"),
    ("docs/benchmarks.md", "--benchmark_repetitions=3", "--benchmark_repetitions=1 --benchmark_min_time=0.001"),
    ("docs/benchmarks.md", "synthetic scratch/w1000.bin 1000", "synthetic scratch/w1000.bin 16"),
    ("docs/cluster.md", "scratch/w.bin 2785", "scratch/w.bin 40"),
    ("docs/benchmarks.md", "--series 7000 --frame-series 10000 --rounds 5", "--series 14 --frame-series 20 --rounds 1"),
    ("docs/training.md", "bench.public_series --work scratch/public",
     "bench.public_series --work scratch/public --series co2 --epochs 1"),
    ("docs/training.md", "bench.short_monthly --work scratch/short --minutes 3",
     "bench.short_monthly --work scratch/short --minutes 0.1"),
]
NAMES = ["HUFL", "HULL", "MUFL", "MULL", "LUFL", "LULL", "OT"]


LINK = re.compile(r"\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^ {0,3}#{1,6}[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$", re.MULTILINE)
FENCE_LINE = re.compile(r" {0,3}(`{3,}|~{3,})")


def prose(text: str) -> str:
    """The page without its fenced code: a # there is a comment, not a heading."""
    kept, fence = [], None
    for line in text.splitlines():
        m = FENCE_LINE.match(line)
        if fence is None and m:
            fence = m[1]
        elif fence is not None:
            if m and m[1][0] == fence[0] and len(m[1]) >= len(fence) and not line[m.end():].strip():
                fence = None
        else:
            kept.append(line)
    return "\n".join(kept)


def slug(heading: str) -> str:
    """GitHub's anchor of a heading: its text (a link's text, not its target) lower-cased, punctuation
    but - and _ dropped, each space a -."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading).lower()
    return "".join(c for c in text if c in " -" or unicodedata.category(c)[0] in "LMN"
                   or unicodedata.category(c) == "Pc").replace(" ", "-")


def page_anchors(text: str) -> list[str]:
    """The anchors of a page's headings in order; a repeated one gets -1, -2, ... as on GitHub."""
    taken: dict[str, int] = {}
    found = []
    for m in HEADING.finditer(prose(text)):
        anchor = base = slug(m[1])
        while anchor in taken:
            taken[base] += 1
            anchor = f"{base}-{taken[base]}"
        taken[anchor] = 0
        found.append(anchor)
    return found


@dataclass
class Block:
    page: str
    line: int
    kind: str
    body: str
    language: str = "sh"

    def __str__(self) -> str:
        return f"{self.page}:{self.line}"


def blocks(page: str) -> list[Block]:
    text = (REPO / page).read_text()
    found = []
    for m in FENCE.finditer(text):
        found.append(Block(page, text.count("\n", 0, m.start()) + 1, m["kind"] or "run", m["body"], m["language"]))
    return found


def made_small(block: Block) -> str:
    body = block.body
    for page, old, new in SMALL:
        if page == block.page:
            body = body.replace(old, new)
    return body


def write_series(path: Path, rows: int, seed: int) -> None:
    """An hourly series shaped like a transformer's loads and oil temperature: daily cycles, drift, noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(rows)[:, None]
    values = (np.arange(1, 8)[None, :] + 2 * np.sin(2 * np.pi * (t / 24 + np.arange(7) / 7))
              + 0.5 * np.sin(2 * np.pi * t / (24 * 7)) + 0.001 * t + 0.3 * rng.standard_normal((rows, 7)))
    dates = np.datetime64("2016-07-01T00:00") + np.arange(rows).astype("timedelta64[h]")
    with open(path, "w") as f:
        f.write(",".join(["date", *NAMES]) + "\n")
        for date, row in zip(dates, values):
            f.write(str(date).replace("T", " ") + ":00," + ",".join(f"{v:.6f}" for v in row) + "\n")


def tracked_changes() -> str:
    return subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=REPO, capture_output=True,
                          text=True).stdout


class DocumentedCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.root = Path(tmp.name) / "checkout"
        cls.root.mkdir()
        for entry in REPO.iterdir():
            if entry.name not in {"build", "data", "scratch", ".git"}:
                (cls.root / entry.name).symlink_to(entry)
        (cls.root / "build").symlink_to(BUILD)
        (cls.root / "data").mkdir()
        for seed, name in enumerate(("ETTh1", "ETTh2")):
            write_series(cls.root / "data" / f"{name}.csv", 14_600, seed)
        cls.env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        cls.tracked_before = tracked_changes()

    def run_block(self, block: Block) -> None:
        # The build folder is the checkout's own, shared with the other suites: a page builds it
        # with the README's command, never from a block run here.
        self.assertNotRegex(block.body, r"(?m)(^|[;&|(]\s*)cmake\s",
                            f"{block}: builds; leave that to the README's command")
        # A cluster a block starts is stopped even when the block fails before its own stop.
        for folder in re.findall(r'local-cluster start "\$PWD/([^"]+)"', block.body):
            self.addCleanup(subprocess.run, [str(self.root / "cluster" / "local-cluster"), "stop",
                                             str(self.root / folder)], capture_output=True)
        if block.language == "python":
            command = ["/usr/bin/python3", "-c", made_small(block)]
            env = dict(self.env, PYTHONPATH=os.pathsep.join([str(self.root / "build" / "python"), str(self.root)]))
        else:
            command, env = ["bash", "-euo", "pipefail", "-c", made_small(block)], self.env
        try:
            done = subprocess.run(command, cwd=self.root, env=env,
                                  capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=BLOCK_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail(f"{block}: still running after {BLOCK_SECONDS} s")
        self.assertEqual(done.returncode, 0, f"{block} failed:\n{made_small(block)}\n--- stdout\n{done.stdout[-3000:]}"
                                             f"\n--- stderr\n{done.stderr[-3000:]}")

    def check_unrun(self, block: Block) -> None:
        syntax = subprocess.run(["bash", "-n", "-c", block.body], capture_output=True, text=True)
        self.assertEqual(syntax.returncode, 0, f"{block}: {syntax.stderr}")
        for module in re.findall(r"python3 -m ([\w.]+)", block.body):
            answer = subprocess.run([sys.executable, "-m", module, "--help"], cwd=self.root, env=self.env,
                                    capture_output=True, text=True)
            self.assertEqual(answer.returncode, 0, f"{block}: {module} --help: {answer.stderr}")

    def test_every_page_command_works_as_written(self) -> None:
        ci = (REPO / ".ci" / "run").read_text()
        for page in PAGES:
            for block in blocks(page):
                with self.subTest(str(block)):
                    self.assertIn(block.kind, KINDS, f"{block}: unknown kind of block")
                    if block.language == "python":
                        self.assertEqual(block.kind, "run", f"{block}: a python block is run as it is")
                    if block.kind == "ci":
                        for command in block.body.splitlines():
                            self.assertIn(command.split("  #")[0].rstrip(), ci, f"{block}: .ci/run does not run it")
                    elif block.kind == "no-run":
                        self.check_unrun(block)
                    elif block.kind == "root-slurm" and SLURM_MISSING is not None:
                        self.skipTest(f"{block}: {SLURM_MISSING}")
                    elif block.page == "docs/benchmarks.md" and not BENCHMARKS_BUILT:
                        self.skipTest(f"{block}: the build has no benchmarks (MORV_BENCHMARKS=OFF)")
                    else:
                        self.run_block(block)
        self.assertEqual(tracked_changes(), self.tracked_before, "a documented command changed a tracked file")


class PageLinksTest(unittest.TestCase):
    def test_slugs_as_github_makes_them(self) -> None:
        # (headings of one page, their anchors as GitHub gives them)
        for headings, want in [
            (["Threads and the first window"], ["threads-and-the-first-window"]),
            (["Side by side with PyTorch, TorchScript and ONNX Runtime"],
             ["side-by-side-with-pytorch-torchscript-and-onnx-runtime"]),
            (["`morv-patchtst` and `morv_patchtst`: options"], ["morv-patchtst-and-morv_patchtst-options"]),
            (["Rows 336–8640 (train)", "Windows & truth"], ["rows-3368640-train", "windows--truth"]),
            (["See [the design](design.md#a-run)"], ["see-the-design"]),
            (["Results", "Results", "Results-1", "Results"], ["results", "results-1", "results-1-1", "results-2"]),
        ]:
            with self.subTest(headings=headings):
                text = "".join(f"## {h}\n\ntext\n\n" for h in headings)
                self.assertEqual(page_anchors(text), want)

    def test_headings_in_code_are_not_headings(self) -> None:
        text = "# Page\n\n```sh\n# a comment\n```\n\n~~~~\n## inside\n```\n## still inside\n~~~~\n## After ##\n"
        self.assertEqual(page_anchors(text), ["page", "after"])

    def test_pages_link_only_to_what_exists(self) -> None:
        # Files, and the headings of Markdown pages: file.md#anchor, or #anchor within the page.
        for page in PAGES:
            for target in LINK.findall(prose((REPO / page).read_text())):
                if re.match(r"[A-Za-z][\w+.-]*:", target):  # a URL
                    continue
                path, _, anchor = target.partition("#")
                linked = (REPO / page).parent / path if path else REPO / page
                with self.subTest(page=page, link=target):
                    self.assertTrue(linked.exists(), f"{page} links to {target}")
                    if anchor and linked.suffix == ".md":
                        self.assertIn(anchor, page_anchors(linked.read_text()),
                                      f"{page} links to {target}: no heading of {path or page} has that anchor")


class ReadmeTest(unittest.TestCase):
    def test_the_readme_is_one_page(self) -> None:
        # A user's page: depth lives in docs/.
        lines = (REPO / "README.md").read_text().splitlines()
        self.assertLessEqual(len(lines), README_LINES, f"README.md has {len(lines)} lines")

    def test_it_says_what_the_tool_is_before_its_commands(self) -> None:
        text = (REPO / "README.md").read_text()
        first_fence = text.index("```")
        self.assertRegex(text[:first_fence], r"forecaster", "the README's first words say what the tool is")


if __name__ == "__main__":
    unittest.main()
