"""python3 -m morv_patchtst.make_windows: the command in morv_patchtst.commands.make_windows, where it lives."""

from morv_patchtst.commands.make_windows import command, main  # noqa: F401  (main: the command's entry for scripts)

if __name__ == "__main__":
    command()
