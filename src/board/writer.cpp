#include "board/writer.h"

#include <cstdio>
#include <cstring>

#include "board/device.h"
#include "board/field.h"
#include "board/flash.h"

namespace {

// The label field gets the text and zero padding; the buffer has room to spare.
constexpr int LABEL_BUF_LEN = 22;
static_assert(LABEL_BUF_LEN >= LABEL_LEN, "the buffer holds the whole field");

int plan_fields(const board_iface *iface, const unsigned char *label, board_field *fields) {
    int count = 0;
    fields[count++] = {FIELD_MAC, iface->mac_at, iface->mac, MAC_LEN};
    if (iface->label_at != NO_FIELD)
        fields[count++] = {FIELD_LABEL, iface->label_at, label, LABEL_LEN};
    // A zero flags value means: keep the byte the partition holds.
    if (iface->op_flag != nullptr && *iface->op_flag != 0)
        fields[count++] = {FIELD_OPFLAG, iface->opflag_at, iface->op_flag, 1};
    return count;
}

int write_fields_in_place(std::FILE *fp, const board_iface *iface, const board_field *fields,
                          int count) {
    for (int i = 0; i < count; ++i) {
        if (!write_field(fp, &fields[i]))
            return WRITE_FAILED;
        confirm_field(iface, &fields[i]);
    }
    return WRITE_DONE;
}

} // namespace

int write_field(std::FILE *fp, const board_field *field) {
    int err = device_write(fp, field->at, field->bytes, static_cast<size_t>(field->len));
    if (err != 0) {
        report_write_error(field->at, err);
        return 0;
    }
    return device_verify(fp, field->at, field->bytes, static_cast<size_t>(field->len));
}

void confirm_field(const board_iface *iface, const board_field *field) {
    const unsigned char *b = field->bytes;
    if (field->kind == FIELD_MAC)
        std::printf("%s Hardware Address:%02X:%02X:%02X:%02X:%02X:%02X\n", iface->write_name, b[0],
                    b[1], b[2], b[3], b[4], b[5]);
    else if (field->kind == FIELD_OPFLAG)
        std::printf("%s OpFlag:0x%02X\n", iface->write_name, b[0]);
}

int board_addr_write(int index) {
    const board_iface *iface = board_iface_at(index);
    if (iface == nullptr)
        return WRITE_FAILED;

    unsigned char label[LABEL_BUF_LEN] = {};
    std::memcpy(label, PLATFORM_LABEL_TEXT, sizeof(PLATFORM_LABEL_TEXT));
    board_field fields[MAX_FIELDS];
    int count = plan_fields(iface, label, fields);

    board_device dev("r+");
    if (dev.fp == nullptr)
        return WRITE_FAILED;

    flash_geometry geometry;
    if (flash_probe(dev.fp, &geometry) && geometry.needs_erase)
        return flash_write_fields(dev.fp, &geometry, iface, fields, count);
    return write_fields_in_place(dev.fp, iface, fields, count);
}
