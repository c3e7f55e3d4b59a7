#include "board/writer.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

#include "board/device.h"
#include "board/error_text.h"
#include "board/flash.h"

namespace {

// The label field's bytes: the text, then zeros; made when the program is compiled.
struct label_field {
    unsigned char bytes[LABEL_LEN];
    constexpr label_field() : bytes() {
        for (int i = 0; PLATFORM_LABEL_TEXT[i] != '\0'; ++i)
            bytes[i] = static_cast<unsigned char>(PLATFORM_LABEL_TEXT[i]);
    }
};
constexpr label_field LABEL;

int plan_fields(const board_iface *iface, board_field *fields) {
    int count = 0;
    fields[count++] = {FIELD_MAC, iface->mac_at, iface->mac, MAC_LEN};
    if (iface->label_at != NO_FIELD)
        fields[count++] = {FIELD_LABEL, iface->label_at, LABEL.bytes, LABEL_LEN};
    // A zero flags value means: keep the byte the partition holds.
    if (iface->op_flag != nullptr && *iface->op_flag != 0)
        fields[count++] = {FIELD_OPFLAG, iface->opflag_at, iface->op_flag, 1};
    return count;
}

// An image, or a device that a write simply overwrites: the fields go where they belong,
// and the run is done, and says so, only once they are on storage.
int write_fields_in_place(board_device *dev, const board_iface *iface, const board_field *fields,
                          int count) {
    for (int i = 0; i < count; ++i)
        if (!write_field(dev->fd, &fields[i]))
            return WRITE_FAILED;
    int err = dev->sync_and_close();
    if (err != 0) {
        report_sync_error(err);
        return WRITE_FAILED;
    }
    for (int i = 0; i < count; ++i)
        confirm_field(iface, &fields[i]);
    return WRITE_DONE;
}

// An image is written in place, but only where it already has bytes: growing a short one
// would fill the gap with zeros, which programmed onto a board would wipe its calibration.
// A character device that is not flash is refused: on a board the device always answers.
// So is a block device (an mtdblock node, a loop device): the kernel's block layer would
// erase and rewrite a whole erase block from its cache, with no copy anywhere.
bool stand_in_usable(int fd, int probe_err, const board_field *fields, int count) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return true; // the writes themselves will say what is wrong
    if (S_ISCHR(st.st_mode)) {
        std::printf("Cannot write %s: not an MTD device: %s\n", BOARD_DATA_DEVICE,
                    error_text(probe_err));
        return false;
    }
    if (S_ISBLK(st.st_mode)) {
        std::printf("Cannot write %s: it is a block device, not an MTD character device\n",
                    BOARD_DATA_DEVICE);
        return false;
    }
    return !S_ISREG(st.st_mode) || fields_fit(fields, count, static_cast<long>(st.st_size));
}

} // namespace

int board_addr_write(int index) {
    const board_iface *iface = board_iface_at(index);
    if (iface == nullptr)
        return WRITE_FAILED;

    board_field fields[MAX_FIELDS];
    int count = plan_fields(iface, fields);

    board_device dev(O_RDWR);
    if (dev.fd < 0)
        return WRITE_FAILED;

    flash_geometry geometry;
    if (flash_probe(dev.fd, &geometry)) {
        if (!flash_take_for_writing(dev.fd, &geometry, fields, count))
            return WRITE_FAILED;
        if (geometry.needs_erase)
            return flash_write_fields(dev.fd, &geometry, iface, fields, count);
    } else if (!stand_in_usable(dev.fd, errno, fields, count)) {
        return WRITE_FAILED;
    }
    return write_fields_in_place(&dev, iface, fields, count);
}
