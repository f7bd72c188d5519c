/*
 * Creates and removes temporary directories, and lays one out as a simulated board's root before
 * resetting the board on it.
 */
#include "tests/support/sim_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/doortest.XXXXXX";
    if (!mkdtemp(templ.data()))
        ADD_FAILURE() << "mkdtemp failed";
    path_ = templ;
}

TempDir::~TempDir() {
    // With an error_code, a failed removal does not throw from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void SimBoardTest::SetUp() {
    ::mkdir((root() + "/tmp").c_str(), 0755);
    ::mkdir((root() + "/usrdata").c_str(), 0755);
    ASSERT_EQ(sim_local_reset(root()), 0);
}
