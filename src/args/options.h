// A table-driven parser of single-letter options ("-x value", "-x=value").
#pragma once

// What an option stores through `dest`.
constexpr int OPT_INT = 0;  // int: the parsed number, or a counter for a flag
constexpr int OPT_STR = 1;  // const char *: points into the argument vector
constexpr int OPT_BOOL = 2; // int: set to 1 by a flag

struct opt_spec {
    char letter;
    int has_value;
    int kind;
    void *dest;
    int *seen; // may be null
    const char *desc;
};

void opt_spec_set(opt_spec *spec, char letter, int has_value, int kind, void *dest, int *seen,
                  const char *desc);

// Walks argv[first..argc), storing through the table. Every bad argument is reported on
// stdout and the walk goes on; returns PARSE_OK only when none was bad. Non-option
// arguments go to `default_dest` (may be null: then they are refused).
int parse_options(int argc, char **argv, int first, opt_spec *specs, int count, void *default_dest,
                  int default_kind, const char *default_name);
