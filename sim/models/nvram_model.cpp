// Model of the parameter-store driver, /dev/nvram. Layout and protocol: nvram_model.h.
#include "sim/models/nvram_model.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
// Serves parameter lookups from a file-backed image that is mapped shared, so edits made here
// reach other mappings of the file without a write call. attach() must succeed first, because the
// lookup and edit methods work directly on the mapping. Driver reads, edits and the text commands
// all identify a parameter by its slot, and an empty name is what marks a slot free.
constexpr char NVRAM_MAGIC[] = "DOORNVRAM1";

char *slot_name(uint8_t *image, size_t slot) {
    return reinterpret_cast<char *>(image + slot * NVRAM_SLOT_BYTES);
}
} // namespace

NvramModel::~NvramModel() {
    // attach() sets the mapping and the descriptor only once every step has succeeded, so a model
    // that never attached has nothing to release here.
    if (image_)
        munmap(image_, NVRAM_IMAGE_BYTES);
    if (image_fd_ >= 0)
        ::close(image_fd_);
}

int NvramModel::attach(const std::string &image_path) {
    int fd = ::open(image_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // Sized before mapping: touching mapped pages beyond the end of the file would raise SIGBUS. A
    // shorter file grows with zeros, a longer one is cut.
    if (ftruncate(fd, NVRAM_IMAGE_BYTES) != 0) {
        ::close(fd);
        return -1;
    }
    void *map = mmap(nullptr, NVRAM_IMAGE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        return -1;
    }
    image_fd_ = fd;
    image_ = static_cast<uint8_t *>(map);
    image_path_ = image_path;
    // A new (all-zero) or foreign image is formatted; a kept one keeps its parameters.
    if (std::memcmp(image_, NVRAM_MAGIC, sizeof NVRAM_MAGIC) != 0) {
        std::memset(image_, 0, NVRAM_IMAGE_BYTES);
        // sizeof counts the terminating NUL, so 11 bytes are written and compared, and a longer
        // text that merely starts with the magic does not match.
        std::memcpy(image_, NVRAM_MAGIC, sizeof NVRAM_MAGIC);
    }
    return 0;
}

int NvramModel::find_slot(const std::string &name) const {
    for (size_t slot = 1; slot < NVRAM_SLOTS; ++slot) {
        const char *stored = slot_name(image_, slot);
        // The comparison reaches the terminator, so a name never matches a mere prefix of another.
        // The size test refuses a 64-byte name, which could otherwise match a field without a NUL.
        if (stored[0] != '\0' && strncmp(stored, name.c_str(), NVRAM_NAME_BYTES) == 0 &&
            name.size() < NVRAM_NAME_BYTES)
            return static_cast<int>(slot);
    }
    return -1;
}

SimResult NvramModel::read(std::vector<uint8_t> &buf) {
    // Recorded before the checks below, so refused and failed reads are counted too.
    last_read_bytes = buf.size();
    SimResult fault;
    if (take_fault(fault))
        return fault;
    if (buf.size() < 4)
        return sim_fail(EINVAL);
    const auto *nul = static_cast<const uint8_t *>(std::memchr(buf.data(), 0, buf.size()));
    std::string name(reinterpret_cast<const char *>(buf.data()),
                     nul ? static_cast<size_t>(nul - buf.data()) : buf.size());
    int slot = name.empty() ? -1 : find_slot(name);
    if (slot < 0)
        return sim_ok(0);
    // For slot 1 the answer is 1 * 256 + 64 = 320, the offset of its value text from the start of
    // the image.
    uint32_t offset = force_offset
                          ? forced_offset
                          : static_cast<uint32_t>(slot * NVRAM_SLOT_BYTES + NVRAM_NAME_BYTES);
    std::memcpy(buf.data(), &offset, sizeof offset);
    return sim_ok(4);
}

int NvramModel::set(const std::string &name, const std::string &value) {
    // The limits of 63 and 191 bytes leave room for the NUL. An embedded NUL would cut the stored
    // text short, so it is refused.
    if (name.empty() || name.size() >= NVRAM_NAME_BYTES || value.size() >= NVRAM_VALUE_BYTES ||
        name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
        return -1;
    int slot = find_slot(name);
    // Only a name not yet stored takes the lowest free slot, which keeps names unique.
    if (slot < 0) {
        for (size_t s = 1; s < NVRAM_SLOTS && slot < 0; ++s)
            if (slot_name(image_, s)[0] == '\0')
                slot = static_cast<int>(s);
        if (slot < 0)
            return -1;
        char *dst = slot_name(image_, static_cast<size_t>(slot));
        std::memset(dst, 0, NVRAM_SLOT_BYTES);
        std::memcpy(dst + NVRAM_NAME_BYTES, value.data(), value.size());
        std::memcpy(dst, name.data(), name.size()); // name last: the slot appears complete
        return 0;
    }
    char *dst = slot_name(image_, static_cast<size_t>(slot)) + NVRAM_NAME_BYTES;
    // Terminate first so that a reader never runs past the new text's end.
    dst[value.size()] = '\0';
    std::memcpy(dst, value.data(), value.size());
    // At least one byte is left to clear, so the value stays terminated and no tail of a longer
    // old value remains.
    std::memset(dst + value.size(), 0, NVRAM_VALUE_BYTES - value.size());
    return 0;
}

int NvramModel::erase(const std::string &name) {
    int slot = find_slot(name);
    if (slot < 0)
        return -1;
    // Zeroing the name frees the slot for set(); other slots do not move, so their offsets stay
    // valid.
    std::memset(slot_name(image_, static_cast<size_t>(slot)), 0, NVRAM_SLOT_BYTES);
    return 0;
}

std::vector<std::pair<std::string, std::string>> NvramModel::list() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t slot = 1; slot < NVRAM_SLOTS; ++slot) {
        const char *name = slot_name(image_, slot);
        if (name[0] == '\0')
            continue;
        // The length bounds keep a field without a NUL, possible through image(), from running
        // into the next one.
        out.emplace_back(std::string(name, strnlen(name, NVRAM_NAME_BYTES - 1)),
                         std::string(name + NVRAM_NAME_BYTES,
                                     strnlen(name + NVRAM_NAME_BYTES, NVRAM_VALUE_BYTES - 1)));
    }
    return out;
}

bool NvramModel::control(const std::vector<std::string> &words, std::string &reply, bool &failed) {
    if (words.empty())
        return false;
    if (words[0] == "params" && words.size() == 1) {
        for (const auto &[name, value] : list())
            reply += name + "=" + value + "\n";
        return true;
    }
    if (words[0] != "param")
        return false;
    // Must precede the store branch, which would otherwise save "--delete" as the value.
    if (words.size() == 3 && words[2] == "--delete") {
        failed = erase(words[1]) != 0;
        if (failed)
            reply = "no parameter " + words[1] + "\n";
        return true;
    }
    if (words.size() == 3) {
        failed = set(words[1], words[2]) != 0;
        if (failed)
            reply = "cannot store parameter " + words[1] + " (name 1-" +
                    std::to_string(NVRAM_NAME_BYTES - 1) + " bytes, value up to " +
                    std::to_string(NVRAM_VALUE_BYTES - 1) + " bytes, store not full)\n";
        return true;
    }
    failed = true;
    reply = "usage: param NAME VALUE | param NAME --delete\n";
    return true;
}
