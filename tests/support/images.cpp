/*
 * Builds flash images in memory for the tests, stores them in files and compares them. The sparse
 * image copies ranges of the fully patterned one onto an erased background, so both carry the same
 * fields at the same offsets. Directories for the files lie below one folder, made on first use
 * and removed by gtest after the last test.
 */
#include "images.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

image_bytes erased_image(size_t size) {
    return image_bytes(size, 0xFF);
}

image_bytes provisioned_image(size_t size) {
    // Without the i >> 8 term the bytes would repeat every 256, since 256 * 37 is a multiple of
    // 256; with it, byte 0 is 5 and byte 0x100 is 16.
    image_bytes img(size);
    // Not a repeating byte, so that a shifted or misplaced write shows.
    for (size_t i = 0; i < size; ++i)
        img[i] = static_cast<unsigned char>((i * 37 + (i >> 8) * 11 + 5) & 0xFF);
    // A field that would run past the end of a smaller image is left out whole, which keeps
    // patched() within its bounds.
    auto put = [&](size_t at, std::vector<unsigned char> bytes) {
        if (at + bytes.size() <= size)
            img = patched(img, at, bytes);
    };
    put(0x0000, {0x02, 0x00, 0x00, 0x00, 0x00, 0x10});
    put(0x0006, {0x02, 0x00, 0x00, 0x00, 0x00, 0x11});
    put(0x1002, {0x02, 0x00, 0x00, 0x00, 0x00, 0x20});
    put(0x1021, {0x02});
    put(0x5002, {0x02, 0x00, 0x00, 0x00, 0x00, 0x21});
    put(0x5021, {0x01});
    return img;
}

image_bytes realistic_image(size_t size) {
    image_bytes provisioned = provisioned_image(size);
    image_bytes img = erased_image(size);
    auto keep = [&](size_t at, size_t len) {
        for (size_t i = at; i < at + len && i < size; ++i)
            img[i] = provisioned[i];
    };
    keep(0x0000, 12);
    keep(0x1000, RADIO_CALIBRATION_LEN);
    keep(0x5000, RADIO_CALIBRATION_LEN);
    return img;
}

// The caller must make sure that at + bytes.size() is at most base.size(): nothing is checked here
// and the image never grows. base is taken by value, so the result is a separate image.
image_bytes patched(image_bytes base, size_t at, const std::vector<unsigned char> &bytes) {
    std::memcpy(base.data() + at, bytes.data(), bytes.size());
    return base;
}

std::vector<unsigned char> label_field() {
    const char text[] = "Tavrin AP Platform";
    std::vector<unsigned char> field(20, 0);
    std::memcpy(field.data(), text, sizeof(text) - 1);
    return field;
}

namespace {

std::string make_temp_dir(const std::string &pattern) {
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return std::string(buf.data());
}

// A nonzero result would stop nftw's walk. FTW_DEPTH hands over a directory after its contents, as
// remove() takes only empty ones.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return std::remove(path);
}

// One folder for all the scratch folders of a test program, removed when it ends.
class scratch_root : public ::testing::Environment {
  public:
    const std::string &path() {
        if (path_.empty())
            path_ = make_temp_dir(::testing::TempDir() + "boardmac-tests-XXXXXX");
        return path_;
    }
    void TearDown() override {
        if (!path_.empty())
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

  private:
    std::string path_;
};

scratch_root *const root = static_cast<scratch_root *>(
    ::testing::AddGlobalTestEnvironment(new scratch_root)); // gtest owns it

} // namespace

std::string scratch_dir() {
    std::string pattern = root->path() + "/XXXXXX";
    return make_temp_dir(pattern);
}

void write_file(const std::string &path, const image_bytes &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    // A failed ASSERT ends only this function; the calling test goes on.
    ASSERT_NE(f, nullptr) << path;
    // An empty vector's data() may be null, which fwrite must not be given.
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    // Buffered bytes may reach the file only now, so a full disk can first show here.
    ASSERT_EQ(std::fclose(f), 0);
}

image_bytes read_file(const std::string &path) {
    image_bytes bytes;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return bytes;
    }
    unsigned char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

std::string describe_difference(const image_bytes &want, const image_bytes &got) {
    char line[160];
    if (want.size() != got.size()) {
        std::snprintf(line, sizeof(line), "size %zu, expected %zu", got.size(), want.size());
        return line;
    }
    // want.size() means no difference found yet. Want 1, 2, 3 and got 1, 9, 8 give 2 bytes, first
    // at 0x0001: 0x09, expected 0x02.
    size_t first = want.size(), count = 0;
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i]) {
            if (first == want.size())
                first = i;
            ++count;
        }
    if (count == 0)
        return "identical";
    std::snprintf(line, sizeof(line), "%zu bytes differ, first at 0x%04zx: 0x%02x, expected 0x%02x",
                  count, first, got[first], want[first]);
    return line;
}
