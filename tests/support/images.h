// Board images that the end-to-end tests start from.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

using image_bytes = std::vector<unsigned char>;

constexpr size_t PARTITION_SIZE = 64 * 1024;

// A freshly erased partition: every byte 0xFF.
image_bytes erased_image(size_t size = PARTITION_SIZE);

// A provisioned board: calibration-like data everywhere, and known fields:
// eth0 02:00:00:00:00:10, eth1 02:00:00:00:00:11,
// wifi0 02:00:00:00:00:20 flags 0x02, wifi1 02:00:00:00:00:21 flags 0x01.
image_bytes provisioned_image(size_t size = PARTITION_SIZE);

// A board as it mostly is: erased but for the wired addresses at the start and each
// radio's block (its fields as in provisioned_image() and RADIO_CALIBRATION_LEN bytes of
// calibration-like data) at 0x1000 and 0x5000.
constexpr size_t RADIO_CALIBRATION_LEN = 0xE00;
image_bytes realistic_image(size_t size = PARTITION_SIZE);

// `base` with `bytes` put at `at`.
image_bytes patched(image_bytes base, size_t at, const std::vector<unsigned char> &bytes);

// The radio label field as the tool writes it.
std::vector<unsigned char> label_field();

// A fresh, empty directory for one test's files.
std::string scratch_dir();

void write_file(const std::string &path, const image_bytes &bytes);
image_bytes read_file(const std::string &path);

// Where the first difference lies, or "identical", for failure messages.
std::string describe_difference(const image_bytes &want, const image_bytes &got);
