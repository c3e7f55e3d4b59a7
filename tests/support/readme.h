// The README's shell blocks, which the tests run as users would.
#pragma once

#include <string>

// The ```sh block that follows the README's mark `<!-- NAME:`, without its first `skip`
// lines (those that set the example's names); empty when there is no such block.
std::string readme_block(const std::string &name, int skip = 0);
