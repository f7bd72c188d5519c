// Parameter store access: the daemon's only view of the unit's parameter store, /dev/nvram.
//
// Owns the store descriptor and its 128 KiB read-only shared mapping (opened on the first
// lookup, kept for the process's life) and the door parameters read from it, in one record
// (NvramStore). Parameters have decimal-text names ("14101") and text values; the driver's
// lookup protocol is: read() of the NUL-terminated name answers the 32-bit offset of the value
// text in the store (native byte order) and returns 4.
#pragma once

#include <cstdint>

// Size of the store and of its mapping, in bytes.
constexpr unsigned NVRAM_MAP_BYTES = 131072;

// The door parameters, all 0 until read.
struct DoorParams {
    int32_t respondInterTm;      // "14100" P_OPEN_DOOR_INTER_TM, read and printed only
    int32_t openHoldTm;          // "14101" P_OPEN_DOOR_HOLD_TM, door hold time in seconds
    int32_t doorMagneticCheckTm; // "14102" P_DOOR_MAGNETIC_CHECK, read and printed only
    int32_t enableSnap;          // "14103" P_OPEN_DOOR_ENABLE_SNAP, read and printed only
};

// The parameter store's state: the store descriptor and its mapping (opened on the first
// lookup), whether the last lookup failed in the store, and the door parameters read from it.
struct NvramStore {
    int fd = -1;                    // /dev/nvram; negative: not open
    const char *map_base = nullptr; // the NVRAM_MAP_BYTES read-only shared mapping
    bool store_failed = false;      // the last nvram_get failed in the store itself
    DoorParams door_params{0, 0, 0, 0};
};

// The process's parameter store, on which the operations below act. A test makes it fresh with
// `nvram_store = NvramStore{}` (after nvram_close).
extern NvramStore nvram_store;

// The process's door parameters: nvram_store.door_params.
extern DoorParams &door_params;

// Looks up parameter `name` (NUL-terminated). Result: the parameter's NUL-terminated value text
// inside the mapping (valid for the process's life), or null when the name is empty, the store
// cannot be opened or mapped (the next call tries again), memory runs out, the driver does not
// know the name, or the driver's offset or the value text do not lie wholly inside the mapping.
[[nodiscard]] const char *nvram_get(const char *name);

// Whether the last nvram_get failed in the store itself (it could not be opened or mapped, or
// the driver refused the lookup) rather than for a name the store does not hold.
bool nvram_store_failed();

// Converts a value text as strtol(text, NULL, 10) does, clamped to the signed 32-bit range.
int32_t nvram_text_to_int(const char *text);

// Parameter "14105", the card reader type (0: 125 kHz reader, other: 13.56 MHz reader), or -1
// when it is missing.
int get_reader_type();

// Re-reads "14101" into door_params.openHoldTm. Result 0, or -1 (printing
// "Error get P_OPEN_DOOR_HOLD_TM!") with openHoldTm unchanged when the parameter is missing.
int get_open_hold_tm();

// Fills door_params from "14100" to "14103", printing each value read. Result 0 when all four
// were read; -1 at the first missing one (its message printed, the remaining fields 0).
int get_door_params();

// Unmaps and closes the store, back to the state before the first lookup. The daemon never
// calls it; tests do, between simulated boards.
void nvram_close();
