"""Names the training tool still takes from here; they live in toolcore."""

from toolcore.arguments import positive_int, row_range  # noqa: F401
from toolcore.cli import run  # noqa: F401
