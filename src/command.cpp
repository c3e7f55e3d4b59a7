/*
 * Turns the command line into one display or one write. The checks run in a fixed order: options,
 * index, MAC present, flags range, MAC text. The address and flags then pass to the writer through
 * the interface's global record rather than as arguments, so the record must be filled before
 * board_addr_write is called.
 */
#include "command.h"

#include <cstdio>

#include "args/options.h"
#include "board/display.h"
#include "board/records.h"
#include "board/writer.h"
#include "exit_status.h"
#include "mac_text.h"

namespace {

void print_usage(const char *prog) {
    std::puts("Usage:");
    std::printf("\t%s -i <if_idx> -m <MAC> -f <opFlag>\n", prog);
    std::puts("\t-i: Index number, 0: eth0, 1: eth1, 2: WiFi0, 3: WiFi1");
    std::puts("\t-m: MAC Address, Ex:0A1B2C000001");
    std::puts("\t-f: Modal operational configuration.");
    std::puts("\t    1: 5G Only, 2: 2G Only, 3: 5GHz & 2GHz\n");
}

} // namespace

int boardmac_main(int argc, char **argv) {
    int index = 0;
    const char *mac_text = nullptr;
    int op_flag = 0;
    // Kept apart from the value, since index 0 is a valid interface.
    int index_seen = 0;
    int mac_seen = 0;
    int op_flag_seen = 0;

    opt_spec specs[3];
    opt_spec_set(&specs[0], 'i', 1, OPT_INT, &index, &index_seen, "set num mac");
    opt_spec_set(&specs[1], 'm', 1, OPT_STR, &mac_text, &mac_seen, "set mac address");
    opt_spec_set(&specs[2], 'f', 1, OPT_INT, &op_flag, &op_flag_seen, "set WLAN OpFlag");

    if (!parse_options(argc, argv, 1, specs, 3, nullptr, OPT_INT, ""))
        return EXIT_NOT_WRITTEN;
    if (!index_seen) {
        // Started with no argument vector (or, on newer kernels, one empty argument).
        print_usage(argc > 0 && argv[0][0] != '\0' ? argv[0] : "boardmac");
        return EXIT_NOT_WRITTEN;
    }
    const board_iface *iface = board_iface_at(index);
    if (iface == nullptr) {
        std::printf("The device <%d> Not Existing", index);
        return EXIT_NOT_WRITTEN;
    }
    // This comes before the flags check, so `-i 2 -f 9` still displays. A display also ends with
    // the "not written" status.
    if (!mac_seen) {
        std::puts("No MAC Address");
        board_addr_show(index);
        return EXIT_NOT_WRITTEN;
    }
    // Checked for every interface, although only the radios store the flags.
    if (op_flag_seen && (op_flag < OPFLAG_MIN || op_flag > OPFLAG_MAX)) {
        std::puts("The OpFlag value is out of range");
        return EXIT_NOT_WRITTEN;
    }
    if (!parse_mac_text(mac_text, iface->mac, iface->record_name))
        return EXIT_NOT_WRITTEN;
    // Without -f this stores 0, which makes the writer keep the partition's flags byte; an
    // explicit `-f 0` was refused above.
    if (iface->op_flag != nullptr)
        *iface->op_flag = static_cast<unsigned char>(op_flag);

    return board_addr_write(index) == WRITE_DONE ? EXIT_WRITTEN : EXIT_NOT_WRITTEN;
}
