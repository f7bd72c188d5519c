// The instance lock on a sim-local board whose file system fails a look at the lock file: the
// lock is not taken on a file it could not check, and the next try takes it.
#include "app/instance_lock.h"
#include "sim/sim_local.h"
#include "tests/support/sim_fixture.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using InstanceLockTest = SimBoardTest;

TEST_F(InstanceLockTest, ALockFileThatCannotBeLookedAtIsNotTakenAndTheNextTryTakesIt) {
    sim_local_fail_call(SimCall::Stat, 0, 1, EIO);
    long holder = -1;
    EXPECT_EQ(instance_lock_try(&holder), -1) << "a lock file nobody could check was taken";
    EXPECT_EQ(holder, 0);
    EXPECT_EQ(sim_local_call_faults_pending(SimCall::Stat), 0) << "the lock file was not looked at";

    EXPECT_EQ(instance_lock_try(&holder), 0);
    std::ifstream in(root() + INSTANCE_LOCK_PATH);
    long written = 0;
    in >> written;
    EXPECT_EQ(written, static_cast<long>(::getpid())) << "the holder's id is not in the file";
    instance_lock_release();
}

} // namespace
