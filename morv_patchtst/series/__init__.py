"""Series as the tools and the module read them: CSV files (wide or long) and DataFrames, their
calendars and dates, the splits and window choices of the tools, short histories extended to a
window, and the checks of a network's windows."""
