#include <csignal>

#include "command.h"
#include "standard_fds.h"

int main(int argc, char **argv) {
    fill_standard_fds();
    // A reader that went away must not turn a write that landed into a death by SIGPIPE:
    // the exit status still says what happened on the flash.
    std::signal(SIGPIPE, SIG_IGN);
    return boardmac_main(argc, argv);
}
