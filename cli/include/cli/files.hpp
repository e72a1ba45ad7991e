// The run's files: the windows file it reads and the files it writes, never onto
// one of its inputs and never leaving a regular file of one name half written.
// Windows and forecasts are headerless little-endian binary32, in memory exactly as
// on disk.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "support/float_vector.hpp"

namespace morv {

struct WindowBatch {
    FloatVector values;  // n * input_len values, file order
    std::uint64_t n;     // at least 1
};

// Reads the whole file into one buffer of exactly its size. Ends the run through fail() on any
// failure. The descriptor is left open until the process ends.
WindowBatch read_windows(std::string_view path, std::uint64_t input_len);

// As read_windows, but what is not a regular file (a pipe, /dev/stdin) is read to
// its end and then checked, instead of taken at the size it reports (0).
WindowBatch read_windows_to_end(std::string_view path, std::uint64_t input_len);

// Writes the batch as the file's whole content (write_output: a regular file of one name is
// replaced whole or not at all). Ends the run through fail() on any failure.
void write_forecasts(std::string_view path, std::span<const float> forecasts);

// Ends the run through fail() with "OUT is also the input" when out names the
// same file as one of the inputs (the same device and inode, links followed).
// A path that does not exist yet is no input's.
void refuse_output_onto_input(std::string_view out, std::span<const std::string_view> inputs);

// Whether path is, or leads by links to, a regular file.
bool is_regular_file(std::string_view path);

// Whether path names one of the process's descriptors (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N) rather than a file by a name of its own, whatever it leads to.
bool names_a_descriptor(std::string_view path);

// Ends the run through fail(), naming out, when write_output could not create its
// file there (a missing or read-only folder, a folder given as the file, a file of
// several names it may not write). Leaves nothing behind; what is not a regular file
// is left to the write itself.
void check_output_can_be_made(std::string_view out);

// Writes bytes as the whole content of path. A regular file of one name, or a path
// that does not exist yet, is written beside itself and renamed into place (through
// links, onto the file they lead to; an existing file keeps its mode), so a failure
// leaves the old file whole and no partial one. A file with other hard links is
// truncated and written in place, so that every name sees the new bytes (a failure
// leaves it partial); so is anything else (a terminal, a pipe, /dev/stdout when it
// is not a regular file). /dev/stdout that is a regular file is that file. Ends the
// run through fail() on any failure, naming path.
void write_output(std::string_view path, std::string_view bytes);

}  // namespace morv
