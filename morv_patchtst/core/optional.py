"""Packages only some tools need (pip's extras): one missing is an error line that says how to install it."""

from __future__ import annotations

import importlib

from morv_patchtst.core.errors import ToolError

# import name: (what needs it, the package as people call it, pip's extra, Debian's package)
OPTIONAL = {
    "torch": ("training", "PyTorch", "training", "python3-torch"),
    "matplotlib": ("plotting", "matplotlib", "plots", "python3-matplotlib"),
}


def require(module: str) -> None:
    """Import module, one of OPTIONAL; its absence is a ToolError naming pip's extra and Debian's package.
    Called once the command line is known to be good, before any data is read."""
    try:
        importlib.import_module(module)
    except ModuleNotFoundError as e:
        # A module missing inside an installed package is that package's fault, not this message's.
        if e.name is None or e.name.split(".")[0] != module:
            raise
        what, shown, extra, debian = OPTIONAL[module]
        raise ToolError(f"{what} needs {shown}: pip install 'morv-patchtst[{extra}]' "
                        f"(Debian: apt-get install {debian})") from None
