// The shell blocks of the README and of the docs, which the tests run as users would.
#pragma once

#include <string>

// The ```sh block that follows the mark `<!-- NAME:` in the document at `path` (the README
// by default), without its first `skip` lines (those that set the example's names or reach
// the board); empty when there is no such block.
std::string readme_block(const std::string &name, int skip = 0, const char *path = nullptr);
