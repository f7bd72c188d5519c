// Model of the parameter-store driver, /dev/nvram.
//
// The store is a 131072-byte image kept in the file `nvram.img` of the board root. The model
// maps it read-write; the system maps the same file read-only and shared, so a value changed
// here is seen by the system at once.
//
// Image layout (offsets in bytes, every text NUL-terminated):
//
//   offset  size   meaning
//   0       256    header: "DOORNVRAM1" then zeros
//   256*k   64     slot k (k = 1..511): parameter name, empty for a free slot
//   +64     192    slot k: value text
//
// Driver protocol: read(fd, buf, n) takes the parameter name from buf (up to the first NUL, or
// all n bytes); when the name is stored it writes the 32-bit offset of the value text (native
// byte order) into buf[0..3] and returns 4, otherwise it returns 0. A count below 4 cannot
// carry the answer and is refused with EINVAL.
#pragma once

#include "sim/device_model.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

constexpr size_t NVRAM_IMAGE_BYTES = 131072;
constexpr size_t NVRAM_SLOT_BYTES = 256;
constexpr size_t NVRAM_NAME_BYTES = 64;
constexpr size_t NVRAM_VALUE_BYTES = NVRAM_SLOT_BYTES - NVRAM_NAME_BYTES;
constexpr size_t NVRAM_SLOTS = NVRAM_IMAGE_BYTES / NVRAM_SLOT_BYTES; // slot 0 is the header

class NvramModel : public DeviceModel {
  public:
    explicit NvramModel(Board &board) : DeviceModel(board) {}
    ~NvramModel() override;

    // Opens (or creates) the image file in the board root. Result 0, or -1.
    int attach(const std::string &image_path);

    const char *path() const override { return "/dev/nvram"; }
    SimResult read(std::vector<uint8_t> &buf) override;
    std::string mmap_file() const override { return image_path_; }
    bool control(const std::vector<std::string> &words, std::string &reply, bool &failed) override;

    // Stores `value` under `name`. Result 0, or -1 (name empty or too long, value too long,
    // store full).
    int set(const std::string &name, const std::string &value);
    // Removes `name`. Result 0, or -1 when it is not stored.
    int erase(const std::string &name);
    // Every stored (name, value) pair in slot order.
    std::vector<std::pair<std::string, std::string>> list() const;

    // The writable image, for tests that need contents the protocol cannot make.
    uint8_t *image() { return image_; }

    // Byte count of the last lookup read (what the driver was handed).
    size_t last_read_bytes = 0;

    // When set, every lookup of a stored name answers this offset instead of the real one.
    bool force_offset = false;
    uint32_t forced_offset = 0;

  private:
    int find_slot(const std::string &name) const;

    std::string image_path_;
    int image_fd_ = -1;
    uint8_t *image_ = nullptr;
};
