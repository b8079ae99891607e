// The few file operations the exchange files need beyond stdio, one
// implementation per platform: opening the input without blocking on what is
// not a regular file, and replacing the result by renaming a finished file
// over it.
#pragma once

#include <cstdio>
#include <string>

enum class open_input_status { ok, cannot_open, directory, not_regular };

// Opens `path` for binary reading. The open itself never blocks (a FIFO with
// no writer, a device), and only a regular file is accepted; `*out` is set
// only on ok.
open_input_status open_regular_input(const char* path, std::FILE** out);

// Creates a new, empty file beside `path` (same folder, a name of its own
// that did not exist before) for binary writing; its name goes to *temp_path.
// Null when no such file can be created.
std::FILE* create_file_beside(const char* path, std::string* temp_path);

// Flushes `f` to the file and the file to its storage, then closes it
// (always). False when any of this failed.
bool flush_and_close(std::FILE* f);

// Renames `from` over `to` in one step: a reader of `to` sees the old file or
// the new one, and whatever `to` was (a file, a link, a FIFO) is replaced,
// never written through. False when the rename failed (`from` stays).
bool replace_file(const char* from, const char* to);
