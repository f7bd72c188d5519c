// What `boardctl card dump` shows of a DESFire card; see desfire_card_dump in desfire_ev1_card.h.
#include "sim/cards/desfire_ev1_card.h"

#include "sim/cards/desfire_ev1_card_util.h"

#include <cstdarg>
#include <cstdio>

using namespace desfire_card_util;

namespace {

// Each byte becomes two lowercase digits with no separator: {0x04, 0xA1} gives "04a1", and an
// empty vector gives an empty string.
std::string hex(const Bytes &b) {
    std::string out;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        out += buf;
    }
    return out;
}

// Text beyond 255 characters is cut without an error, so contents of variable length have to be
// appended outside this function. The attribute makes the compiler check the arguments against the
// format string.
__attribute__((format(printf, 1, 2))) std::string fmt(const char *format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

} // namespace

// Reads the card's memory directly, so no access right applies. File contents and values are the
// committed ones; changes waiting for a commit are not shown.
std::string desfire_card_dump(const DesfireEv1Card &card) {
    const DesfireCardMemory &m = card.memory;
    std::string out;
    out += fmt("desfire-ev1 uid %s\n", hex(card.uid()).c_str());
    out += fmt("free memory %u of %u bytes\n", card.free_memory_bytes(), card.total_memory_bytes());
    out += fmt("picc master key %s version 0x%02x settings 0x%02x\n",
               desfire_key_kind_name(m.picc_key_kind), m.picc_key.version, m.picc_key_settings);
    out += fmt("applications %zu\n", m.applications.size());
    for (const DesfireCardApplication &app : m.applications) {
        out += fmt("application %06x key settings 0x%02x keys %zu %s\n", app.aid, app.key_settings,
                   app.keys.size(), desfire_key_kind_name(app.key_kind));
        for (size_t k = 0; k < app.keys.size(); ++k)
            out += fmt("  key %zu version 0x%02x\n", k, app.keys[k].version);
        for (const auto &[no, f] : app.files) {
            // The line is left open here; the branch for the file type adds its fields and the
            // newline.
            out += fmt("  file %u %s comm %u access %04x", no, desfire_file_type_name(f.type),
                       f.comm, f.access);
            if (is_data_file(f.type)) {
                out += fmt(" size %zu\n", f.data.size());
                // Appended without fmt because 128 data bytes already make 256 digits, more than
                // its buffer holds.
                out += "    data " + hex(f.data) + "\n";
            } else if (f.type == DesfireFileType::Value) {
                out +=
                    fmt(" lower %d upper %d limited credit %s %d\n", f.lower_limit, f.upper_limit,
                        f.limited_credit_enabled ? "on" : "off", f.limited_credit_value);
                out += fmt("    value %d\n", f.value);
            } else {
                out += fmt(" record size %u max records %u records %zu\n", f.record_size,
                           f.max_records, f.records.size());
                // Record 0 is the oldest, since commits append at the back. ReadRecords counts the
                // other way: of three records, its offset 0 is record 2 here.
                for (size_t r = 0; r < f.records.size(); ++r)
                    out += fmt("    record %zu ", r) + hex(f.records[r]) + "\n";
            }
        }
    }
    return out;
}
