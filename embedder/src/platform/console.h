// Standard output of the program, set up once at start.
#pragma once

// Buffers standard output so that a host reading through a pipe sees each
// progress line as it comes.
void set_progress_output_buffering();
