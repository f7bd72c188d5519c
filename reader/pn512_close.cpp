// Closing of the reader device at the reader's shut-down: the expander that the start-up opened
// to power the reader, then the reader device itself.
#include "reader/reader.h"

#include "devices/tca6424a.h"
#include "platform/platform.h"
#include "reader/bus/reader_bus.h"

int pn512_close() {
    tca6424a_close(); // closes the expander only when its descriptor is greater than 0
    return plat_close(reader_device_fd);
}
