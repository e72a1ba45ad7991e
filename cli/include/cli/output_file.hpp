// Where a run's output goes: never onto one of its inputs, and never leaving a
// regular file half written.
#pragma once

#include <span>
#include <string_view>

namespace morv {

// Ends the run through fail() with "OUT is also the input" when out names the
// same file as one of the inputs (the same device and inode, links followed).
// A path that does not exist yet is no input's.
void refuse_output_onto_input(std::string_view out, std::span<const std::string_view> inputs);

// Whether path is, or leads by links to, a regular file.
bool is_regular_file(std::string_view path);

// Ends the run through fail(), naming out, when write_output could not create its
// file there (a missing or read-only folder, a folder given as the file). Leaves
// nothing behind; what is not a regular file is left to the write itself.
void check_output_can_be_made(std::string_view out);

// Writes bytes as the whole content of path. A regular file, or a path that does
// not exist yet, is written beside itself and renamed into place (through links,
// onto the file they lead to; an existing file keeps its mode), so a failure
// leaves the old file whole and no partial one; anything else (a terminal, a
// pipe, /dev/stdout) is opened and written straight through. Ends the run through
// fail() on any failure, naming path.
void write_output(std::string_view path, std::string_view bytes);

}  // namespace morv
