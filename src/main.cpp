#include "command.h"

int main(int argc, char **argv) {
    return boardmac_main(argc, argv);
}
