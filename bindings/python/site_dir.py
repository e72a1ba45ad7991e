"""Prints where Python modules installed under a prefix are found by this interpreter.

The interpreter's own site folder under that prefix where it has one (Debian's python3:
/usr/local/lib/python3.11/dist-packages for /usr/local, /usr/lib/python3/dist-packages
for /usr); otherwise the prefix's site-packages, which a virtual environment made
there searches and PYTHONPATH can name.

    python3 -I site_dir.py PREFIX
"""

import os
import site
import sys
import sysconfig


def site_dir(prefix: str) -> str:
    root = os.path.realpath(prefix)
    for folder in site.getsitepackages():
        if os.path.realpath(folder).startswith(root + os.sep):
            return folder
    return sysconfig.get_path("platlib", "posix_prefix", vars={"base": prefix, "platbase": prefix})


if __name__ == "__main__":
    print(site_dir(sys.argv[1]))
