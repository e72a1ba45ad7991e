"""python3 -m morv_patchtst.forecast_csv: the command in morv_patchtst.commands.forecast_csv, where it lives."""

from morv_patchtst.commands.forecast_csv import command, main  # noqa: F401  (main: the command's entry for scripts)

if __name__ == "__main__":
    command()
