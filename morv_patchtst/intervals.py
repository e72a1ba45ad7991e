"""python3 -m morv_patchtst.intervals: the command in morv_patchtst.commands.intervals, where it lives."""

from morv_patchtst.commands.intervals import command, main  # noqa: F401  (main: the command's entry for scripts)

if __name__ == "__main__":
    command()
