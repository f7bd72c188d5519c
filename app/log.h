// The daemon's log: every diagnostic goes to standard output, unbuffered and in order.
#pragma once

// Makes standard output unbuffered, so that log lines appear at once and in the order they are
// written, whether standard output is a terminal, a pipe or a file. Called first by main.
void log_init();

// Prints `what`, a colon and the text of the current errno, then a line end, to standard
// output (the daemon's perror: it keeps every diagnostic on the one log stream).
void log_perror(const char *what);
