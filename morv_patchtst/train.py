"""python3 -m morv_patchtst.train: the command in morv_patchtst.commands.train, where it lives."""

from morv_patchtst.commands.train import command, main  # noqa: F401  (main: the command's entry for scripts)

if __name__ == "__main__":
    command()
