// Feeds random argument vectors through the whole command flow. The fuzz build points the
// device path at a place that does not exist, so no run ever reaches a real partition.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "board/layout.h"
#include "command.h"

namespace {

constexpr int MAX_ARGS = 16;
constexpr size_t MAX_TEXT = 4096;

} // namespace

// The input is the arguments after the program name, separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static_assert(sizeof(BOARD_DATA_DEVICE_PATH) > 1, "a device path is set");
    if (std::strcmp(BOARD_DATA_DEVICE, "/dev/mtd5") == 0)
        std::abort(); // never fuzz against the real device
    if (size > MAX_TEXT)
        return 0;

    // Each argument gets its own exact-size copy, so that reading past its end is caught.
    char *argv[MAX_ARGS + 2] = {};
    int argc = 0;
    argv[argc++] = strdup("boardmac");
    size_t start = 0;
    while (size > 0 && start <= size && argc <= MAX_ARGS) {
        const void *nul = std::memchr(data + start, 0, size - start);
        size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
        char *arg = static_cast<char *>(std::malloc(end - start + 1));
        std::memcpy(arg, data + start, end - start);
        arg[end - start] = '\0';
        argv[argc++] = arg;
        start = end + 1;
    }

    int status = boardmac_main(argc, argv);
    if (status != 0 && status != 1)
        std::abort();
    for (int i = 0; i < argc; ++i)
        std::free(argv[i]);
    return 0;
}
