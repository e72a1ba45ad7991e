"""The C++ programs' Python-side tests live in programs.tests."""
