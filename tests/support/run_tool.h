// Runs the real boardmac binary through scripts/on-image and collects what it did.
#pragma once

#include <string>
#include <vector>

struct tool_run {
    int status = -1; // exit status; 77 when no private namespace could be made
    std::string out; // stdout, byte for byte
};

// The program under test, as the build configured it (and its emulator, for a target build).
const std::string &boardmac_path();
// What the program is started under: the build's emulator, or a checker; may be empty.
const std::string &boardmac_runner();
std::vector<std::string> boardmac_command(const std::vector<std::string> &args);

// Runs `command` with stdout captured; stderr passes through for diagnostics.
tool_run run_captured(const std::vector<std::string> &command);

// scripts/on-image with its leading arguments (an image, --read-only IMAGE, --no-device),
// then boardmac with `args`.
tool_run run_on_image(const std::vector<std::string> &stand_in,
                      const std::vector<std::string> &args);

// The exit status scripts/on-image gives when it cannot make its namespace.
constexpr int NO_NAMESPACE = 77;
