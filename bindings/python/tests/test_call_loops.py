"""The loops that call expf and erff, as built into the module and the programs.

A window makes 261,072 of these calls. A loop of one call a turn takes a third longer where its
turn lies within one 64-byte block of code than where it spans two, so its speed, and the module's
against a program's, would hang on where the linker happens to put it. Each such loop must make
four calls a turn, a body longer than a block: as fast wherever it lies.

Run through ctest, which passes the programs' paths (MORV_PATCHTST, MORV_PATCHTST_LOOPED,
MORV_FORECAST) and the build folder (MORV_BUILD_DIR), whose python/ holds the module.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import unittest
from dataclasses import dataclass
from pathlib import Path

BLOCK = 64
CALLS_A_TURN = 4
# Each function that calls the maths library once per value, and what it calls.
CALLERS = {
    "morv::patchtst::ops::softmax_rows(": "expf",
    "morv::patchtst::steps::erff_each(": "erff",
}
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
JUMP_TARGET = re.compile(r"^([0-9a-f]+) <")


@dataclass
class Instruction:
    address: int
    mnemonic: str
    operands: str


@dataclass
class Loop:
    start: int
    end: int  # the first byte after its jump back
    calls: int

    def describe(self, callee: str) -> str:
        return (f"the loop at {self.start:#x} ({self.end - self.start} bytes) makes {self.calls} {callee} "
                f"call{'s' if self.calls != 1 else ''} a turn")


def disassembly(binary: Path) -> dict[str, list[Instruction]]:
    """Each function of a binary, by its demangled name, as its instructions in order."""
    text = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", str(binary)],
                          capture_output=True, text=True, check=True).stdout
    functions: dict[str, list[Instruction]] = {}
    body: list[Instruction] | None = None
    for line in text.splitlines():
        if found := FUNCTION.match(line):
            body = functions.setdefault(found.group(1), [])
        elif body is not None and (found := INSTRUCTION.match(line)):
            body.append(Instruction(int(found.group(1), 16), found.group(2), found.group(3)))
    return functions


def call_loops(body: list[Instruction], callee: str) -> list[Loop]:
    """The innermost loops of a function (a jump back, and no other inside it) that call callee."""
    calls_callee = re.compile(rf"<{callee}(@|>)")
    backs = []
    for i, instruction in enumerate(body[:-1]):
        target = JUMP_TARGET.match(instruction.operands)
        if instruction.mnemonic.startswith("j") and target and int(target.group(1), 16) <= instruction.address:
            backs.append((int(target.group(1), 16), body[i + 1].address))
    loops = []
    for start, end in backs:
        if any((s, e) != (start, end) and start <= s and e <= end for s, e in backs):
            continue
        calls = sum(1 for c in body if start <= c.address < end and c.mnemonic == "call"
                    and calls_callee.search(c.operands))
        if calls:
            loops.append(Loop(start, end, calls))
    return loops


def built() -> dict[str, Path]:
    """The binaries of this build that carry the forward pass: the programs, and the module if built."""
    binaries = {}
    for variable in ("MORV_PATCHTST", "MORV_PATCHTST_LOOPED", "MORV_FORECAST"):
        if os.environ.get(variable):
            binaries[variable] = Path(os.environ[variable])
    module = sorted((Path(os.environ.get("MORV_BUILD_DIR", "build")) / "python" / "morv_patchtst").glob("_engine*.so"))
    if module:
        binaries["the module"] = module[0]
    return binaries


@unittest.skipUnless(shutil.which("objdump"), "objdump (binutils) is not installed")
@unittest.skipIf(os.environ.get("MORV_SANITIZE"), "a sanitizer's build lays its loops out as it instruments them")
class CallLoops(unittest.TestCase):
    def test_every_loop_of_maths_calls_makes_four_a_turn_in_every_binary(self):
        binaries = built()
        self.assertIn("MORV_PATCHTST", binaries, "run through ctest, which names the programs")
        for name, binary in binaries.items():
            functions = disassembly(binary)
            for caller, callee in CALLERS.items():
                with self.subTest(binary=name, caller=caller):
                    # The function and its clones (its cold part, say).
                    bodies = [body for function, body in functions.items() if function.startswith(caller)]
                    self.assertTrue(bodies, f"{binary}: no function {caller}...)")
                    loops = [loop for body in bodies for loop in call_loops(body, callee)]
                    self.assertTrue(loops, f"{binary}: {caller}...) has no loop that calls {callee}")
                    for loop in loops:
                        self.assertGreaterEqual(loop.calls, CALLS_A_TURN, f"{binary}: {loop.describe(callee)}")
                        self.assertGreater(loop.end - loop.start, BLOCK, f"{binary}: {loop.describe(callee)}")


if __name__ == "__main__":
    unittest.main()
