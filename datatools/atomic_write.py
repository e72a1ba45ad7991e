"""Names the training tool still takes from here; they live in toolcore.atomic_write."""

from toolcore.atomic_write import write_all  # noqa: F401
