"""python3 -m morv_patchtst.evaluate: the command in morv_patchtst.commands.evaluate, where it lives."""

from morv_patchtst.commands.evaluate import command, main  # noqa: F401  (main: the command's entry for scripts)

if __name__ == "__main__":
    command()
