#include "board/flash.h"

#include "board/writer.h"

int flash_probe(std::FILE *, flash_geometry *) {
    return 0;
}

int flash_write_fields(std::FILE *, const flash_geometry *, const board_iface *,
                       const board_field *, int) {
    return WRITE_FAILED;
}
