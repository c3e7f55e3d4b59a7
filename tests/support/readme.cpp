/*
 * Cuts one marked shell block out of a document by plain text searches, each starting from where
 * the last one hit.
 */
#include "readme.h"

#include "images.h"
#include "tool_under_test.h"

std::string readme_block(const std::string &name, int skip, const char *path) {
    image_bytes text = read_file(path != nullptr ? path : README_PATH);
    std::string readme(text.begin(), text.end());
    size_t mark = readme.find("<!-- " + name + ":");
    if (mark == std::string::npos)
        return "";
    size_t start = readme.find("```sh\n", mark);
    if (start == std::string::npos)
        return "";
    start += 6;
    // skip must not exceed the number of lines in the block.
    for (int i = 0; i < skip; ++i)
        start = readme.find('\n', start) + 1;
    return readme.substr(start, readme.find("```\n", start) - start);
}
