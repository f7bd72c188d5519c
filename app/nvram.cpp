// Parameter store access; see nvram.h.
#include "app/nvram.h"

#include "app/log.h"
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

NvramStore nvram_store{};
DoorParams &door_params = nvram_store.door_params;

namespace {
// Requests up to this size (name and NUL) use a buffer on the stack; longer ones the heap.
constexpr size_t NVRAM_LOCAL_REQUEST_BYTES = 2048;

// Opens and maps the store. Result true when it is open and mapped.
bool nvram_open_store() {
    if (nvram_store.fd >= 0)
        return true;
    int fd = plat_open("/dev/nvram", O_RDWR);
    if (fd < 0) {
        log_perror("/dev/nvram");
        return false;
    }
    void *map = plat_mmap(nullptr, NVRAM_MAP_BYTES, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        log_perror("/dev/nvram");
        plat_close(fd);
        return false;
    }
    nvram_store.fd = fd;
    nvram_store.map_base = static_cast<const char *>(map);
    return true;
}

struct NamedParam {
    const char *name;
    const char *missing_message;
    const char *field_label; // printed as "label:value"
    int32_t DoorParams::*field;
};

constexpr NamedParam DOOR_PARAMS[] = {
    {"14100", "Error get P_OPEN_DOOR_INTER_TM!", "respondInterTm", &DoorParams::respondInterTm},
    {"14101", "Error get P_OPEN_DOOR_HOLD_TM!", "openHoldTm", &DoorParams::openHoldTm},
    {"14102", "Error get P_DOOR_MAGNETIC_CHECK!", "doorMagneticCheckTm",
     &DoorParams::doorMagneticCheckTm},
    {"14103", "Error get P_OPEN_DOOR_ENABLE_SNAP!", "enableSnap", &DoorParams::enableSnap},
};
} // namespace

const char *nvram_get(const char *name) {
    size_t name_len = name ? std::strlen(name) : 0;
    if (name_len == 0) {
        std::puts("nvram_get name error");
        return nullptr;
    }
    NvramStore &store = nvram_store;
    store.store_failed = false;
    if (!nvram_open_store()) {
        store.store_failed = true;
        return nullptr;
    }

    char local[NVRAM_LOCAL_REQUEST_BYTES];
    char *request = local;
    if (name_len + 1 > sizeof local) {
        request = static_cast<char *>(std::malloc(name_len + 1));
        if (!request) {
            std::puts("malloc error");
            return nullptr;
        }
    }
    std::memcpy(request, name, name_len + 1);

    const char *value = nullptr;
    const ssize_t got = plat_read(store.fd, request, name_len + 1);
    store.store_failed = got < 0;
    if (got == 4) {
        uint32_t offset = 0;
        std::memcpy(&offset, request, sizeof offset);
        // The value must start inside the mapping and end (its NUL) before the mapping ends.
        if (offset < NVRAM_MAP_BYTES &&
            std::memchr(store.map_base + offset, '\0', NVRAM_MAP_BYTES - offset) != nullptr)
            value = store.map_base + offset;
    }
    if (request != local)
        std::free(request);
    return value;
}

bool nvram_store_failed() {
    return nvram_store.store_failed;
}

int32_t nvram_text_to_int(const char *text) {
    long v = std::strtol(text, nullptr, 10);
    // Matters where long is 64 bits: "3000000000" becomes 2147483647. Text without leading digits
    // gives 0.
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

int get_reader_type() {
    const char *text = nvram_get("14105");
    return text ? nvram_text_to_int(text) : -1;
}

int get_open_hold_tm() {
    const char *text = nvram_get("14101");
    if (!text) {
        std::printf("Error get P_OPEN_DOOR_HOLD_TM!");
        return -1;
    }
    door_params.openHoldTm = nvram_text_to_int(text);
    return 0;
}

int get_door_params() {
    // Cleared first so no old value survives a failed read: if "14102" is missing, the first two
    // fields hold new values and the last two stay 0.
    door_params = DoorParams{0, 0, 0, 0};
    for (const NamedParam &p : DOOR_PARAMS) {
        const char *text = nvram_get(p.name);
        if (!text) {
            std::printf("%s", p.missing_message);
            return -1;
        }
        door_params.*p.field = nvram_text_to_int(text);
        std::printf("%s:%d\n", p.field_label, door_params.*p.field);
    }
    return 0;
}

void nvram_close() {
    NvramStore &store = nvram_store;
    if (store.map_base)
        plat_munmap(const_cast<char *>(store.map_base), NVRAM_MAP_BYTES);
    if (store.fd >= 0)
        plat_close(store.fd);
    store.map_base = nullptr;
    store.fd = -1;
}
