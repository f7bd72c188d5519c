// Reader shut-down: pn512_close closes the expander only when it is open, then the reader
// device, on the sim-local board.
#include "devices/tca6424a.h"
#include "platform/platform.h"
#include "reader/bus/reader_bus.h"
#include "reader/reader.h"
#include "tests/support/sim_fixture.h"

#include <fcntl.h>

namespace {
using ReaderCloseTest = SimBoardTest;

TEST_F(ReaderCloseTest, CloseClosesTheExpanderOnlyWhenOpen) {
    pn512_bus.iDeviceFd = plat_open("/dev/pn512", O_RDWR);
    ASSERT_GE(pn512_bus.iDeviceFd, 0);
    ASSERT_EQ(tca6424a_close(), -1); // expander not open
    EXPECT_EQ(sim_local_open_devices(), 1);
    EXPECT_EQ(pn512_close(), 0);
    EXPECT_EQ(sim_local_open_devices(), 0);

    pn512_bus.iDeviceFd = plat_open("/dev/pn512", O_RDWR);
    ASSERT_EQ(tca6424a_open(TCA6424A_PATH), 0);
    EXPECT_EQ(sim_local_open_devices(), 2);
    EXPECT_EQ(pn512_close(), 0);
    EXPECT_EQ(sim_local_open_devices(), 0);
    EXPECT_EQ(tca6424a_close(), -1);
    // A closed number is not kept, so a later start-up cannot close it a second time.
    EXPECT_EQ(pn512_bus.iDeviceFd, -1);
}
} // namespace
