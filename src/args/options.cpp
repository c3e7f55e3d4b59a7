#include "args/options.h"

#include <cstdio>

#include "args/number.h"
#include "args/result.h"

void opt_spec_set(opt_spec *spec, char letter, int has_value, int kind, void *dest, int *seen,
                  const char *desc) {
    spec->letter = letter;
    spec->has_value = has_value;
    spec->kind = kind;
    spec->dest = dest;
    spec->seen = seen;
    spec->desc = desc;
}

namespace {

// Stores a value text by kind; returns PARSE_FAILED for an invalid number.
int store_value(int kind, void *dest, const char *value, const char *name) {
    if (kind == OPT_INT) {
        // A refused number leaves the destination as it was. With no terminators, the whole text
        // must be a number: "12x" fails.
        if (!parse_number(value, static_cast<int *>(dest), nullptr, nullptr)) {
            std::printf("** Error: invalid number '%s' for %s\n", value, name);
            return PARSE_FAILED;
        }
    } else if (kind == OPT_STR) {
        *static_cast<const char **>(dest) = value;
    }
    return PARSE_OK;
}

void reset_specs(opt_spec *specs, int count) {
    for (int i = 0; i < count; ++i) {
        opt_spec &spec = specs[i];
        if (spec.seen != nullptr)
            *spec.seen = 0;
        // Options with a value keep the caller's start value until they are given.
        if (!spec.has_value && (spec.kind == OPT_INT || spec.kind == OPT_BOOL))
            *static_cast<int *>(spec.dest) = 0;
    }
}

// The first row with the letter wins. A lone dash searches for NUL, so it matches only a row whose
// letter is NUL.
opt_spec *find_spec(opt_spec *specs, int count, char letter) {
    for (int i = 0; i < count; ++i)
        if (specs[i].letter == letter)
            return &specs[i];
    return nullptr;
}

// Handles one "-x..." argument at argv[*index]; may consume the next argument as the value.
int parse_flag(int argc, char **argv, int *index, opt_spec *specs, int count) {
    const char *arg = argv[*index];
    char letter = arg[1]; // NUL for a lone dash
    opt_spec *spec = find_spec(specs, count, letter);
    int result = PARSE_OK;

    if (spec != nullptr && spec->seen != nullptr && *spec->seen) {
        std::printf("** Error: %s already specified\n", spec->desc);
        result = PARSE_FAILED;
    }
    if (spec != nullptr && spec->has_value) {
        const char *value = nullptr;
        if (letter != '\0' && arg[2] == '=')
            value = arg + 3;
        else if (*index + 1 < argc)
            value = argv[++*index];

        if (value == nullptr) {
            spec = nullptr; // reported as an unknown flag below
        } else {
            if (!store_value(spec->kind, spec->dest, value, spec->desc))
                result = PARSE_FAILED;
            if (spec->seen != nullptr)
                *spec->seen = 1;
        }
    } else if (spec != nullptr) {
        if (spec->kind == OPT_INT)
            ++*static_cast<int *>(spec->dest);
        else if (spec->kind == OPT_BOOL)
            *static_cast<int *>(spec->dest) = 1;
    }

    // The letter as it was typed; a lone dash has none, and nothing is printed between the
    // quotes (a NUL byte would reach the output).
    if (spec == nullptr) {
        std::printf("** Error: invalid flag '%.1s'\n", arg + 1);
        result = PARSE_FAILED;
    }
    return result;
}

} // namespace

int parse_options(int argc, char **argv, int first, opt_spec *specs, int count, void *default_dest,
                  int default_kind, const char *default_name) {
    int result = PARSE_OK;
    int default_seen = 0;

    // Null afterwards tells the caller that no such argument came; an OPT_INT default keeps its
    // start value.
    if (default_dest != nullptr && default_kind == OPT_STR)
        *static_cast<const char **>(default_dest) = nullptr;
    reset_specs(specs, count);

    for (int i = first; i < argc; ++i) {
        if (argv[i][0] == '-') {
            // For "-x 5" at index 1, parse_flag leaves i at 2 and the loop steps to 3.
            if (!parse_flag(argc, argv, &i, specs, count))
                result = PARSE_FAILED;
            continue;
        }
        if (default_dest == nullptr) {
            std::puts("** Error: no default/non-flag arguments supported");
            result = PARSE_FAILED;
            continue;
        }
        if (default_seen) {
            std::printf("** Error: %s already specified\n", default_name);
            result = PARSE_FAILED;
        }
        if (!store_value(default_kind, default_dest, argv[i], default_name))
            result = PARSE_FAILED;
        default_seen = 1;
    }
    return result;
}
