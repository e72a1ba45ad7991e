"""python3 -m morv_patchtst.plot: the command in morv_patchtst.commands.plot, where it lives."""

from morv_patchtst.commands.plot import command, main  # noqa: F401  (main: the command's entry for scripts)

if __name__ == "__main__":
    command()
