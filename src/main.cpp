#include <csignal>

#include "command.h"
#include "exit_status.h"
#include "standard_fds.h"

int main(int argc, char **argv) {
    // With a standard descriptor closed and nothing to fill it with, the device could be
    // opened in its place and take the tool's output: the run ends here, with nowhere to
    // say why.
    if (!fill_standard_fds())
        return EXIT_NOT_WRITTEN;
    // A reader that went away must not turn a write that landed into a death by SIGPIPE:
    // the exit status still says what happened on the flash.
    std::signal(SIGPIPE, SIG_IGN);
    return boardmac_main(argc, argv);
}
