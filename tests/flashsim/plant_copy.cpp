// Plants a block's copy as the tool would have saved it in place: creates DEST, binds the
// copy's record (version 3 on) to that new file, writes it there, and, from version 5 on,
// stamps it with the change time the file then has, again until the two agree. A copy of
// any other version is written as it is. With HIGH, the binding's inode number has those high
// 32 bits in place of the file's own: a copy bound to another file, whose number differs
// from this one's there alone.
//
//   plant-copy SOURCE DEST BLOCK_LEN [HIGH]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "copy_binding.h"

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: plant-copy SOURCE DEST BLOCK_LEN [HIGH]\n");
        return 2;
    }
    std::vector<unsigned char> copy;
    if (std::FILE *in = std::fopen(argv[1], "rb")) {
        int c;
        while ((c = std::fgetc(in)) != EOF)
            copy.push_back(static_cast<unsigned char>(c));
        std::fclose(in);
    } else {
        std::perror(argv[1]);
        return 1;
    }
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    size_t block_len = std::strtoul(argv[3], nullptr, 0);
    bind_copy(copy, block_len, fd, argc == 5 ? std::strtoll(argv[4], nullptr, 0) : -1);
    bool written = write(fd, copy.data(), copy.size()) == static_cast<ssize_t>(copy.size());
    for (int tries = 0; written && tries < 8; ++tries) {
        std::vector<unsigned char> stamped = stamped_as(copy, block_len, fd);
        if (stamped == copy)
            break;
        copy = stamped;
        written = pwrite(fd, copy.data(), copy.size(), 0) == static_cast<ssize_t>(copy.size());
    }
    if (close(fd) != 0 || !written) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
