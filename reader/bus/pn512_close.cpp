// Closing of the reader device. Kept in a translation unit of its own: it reaches the expander
// (devices/), which only the reader start-up and shut-down need.
#include "reader/bus/reader_bus.h"

#include "devices/tca6424a.h"
#include "platform/platform.h"

int pn512_close() {
    tca6424a_close(); // closes the expander only when its descriptor is greater than 0
    return plat_close(reader_device_fd);
}
