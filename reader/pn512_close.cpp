// Closing of the reader device at the reader's shut-down: the expander that the start-up opened
// to power the reader, then the reader device itself.
#include "reader/reader.h"

#include "devices/tca6424a.h"
#include "platform/platform.h"
#include "reader/bus/reader_bus.h"

#include <utility>

int pn512_close() {
    tca6424a_close(); // closes the expander only when its descriptor is greater than 0
    // The closed number is forgotten: a later start-up must not close it again, by then perhaps
    // another module's descriptor.
    return plat_close(std::exchange(reader_device_fd, -1));
}
