#include "command.h"
#include "standard_fds.h"

int main(int argc, char **argv) {
    fill_standard_fds();
    return boardmac_main(argc, argv);
}
