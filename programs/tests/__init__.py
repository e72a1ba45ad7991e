"""Suites that run morv-forecast beside the Python module."""
