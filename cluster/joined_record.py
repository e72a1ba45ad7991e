"""The record beside the joined forecasts, F.forecast.json (morv_patchtst.core.forecast_record): the one
morv-forecast writes beside its forecasts, byte for byte as one run of it on the whole windows file, with
the tool's options as given, would have written it. Each task's own record describes its shard only."""

from __future__ import annotations

import os
from dataclasses import dataclass

from morv_patchtst.core.forecast_record import PROGRAM, size_and_crc32


def json_string(text: str) -> bytes:
    """text as morv-forecast quotes it: its bytes as the file system has them, with a backslash before
    each quote and backslash and \\u00XX for each control character, every other byte as it is."""
    out = bytearray(b'"')
    for byte in os.fsencode(text):
        if byte in b'"\\':
            out += b"\\" + bytes([byte])
        elif byte < 0x20:
            out += b"\\u%04x" % byte
        else:
            out.append(byte)
    return bytes(out + b'"')


@dataclass(frozen=True)
class JoinedRecord:
    """What the record says of every run of these options; the windows and the bytes come with the run."""
    network: str  # --data's name or --params' path, as given
    members: int
    windows_file: str  # --windows as given
    vars: int
    horizon: int

    def text(self, windows: int, forecasts: list[str]) -> bytes:
        """The record of the forecasts of `windows` windows that the files hold one after another."""
        size, crc = size_and_crc32(forecasts)
        fields = [(b"program", json_string(PROGRAM)), (b"network", json_string(self.network)),
                  (b"members", b"%d" % self.members), (b"windows_file", json_string(self.windows_file)),
                  (b"windows", b"%d" % windows), (b"vars", b"%d" % self.vars), (b"horizon", b"%d" % self.horizon),
                  (b"bytes", b"%d" % size), (b"crc32", b"%d" % crc)]
        return b"{" + b", ".join(b'"%s": %s' % field for field in fields) + b"}\n"
