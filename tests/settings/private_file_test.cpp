// The one check that a settings or key file is private, on real files of each kind and mode.
#include "settings/private_file.h"
#include "tests/support/sim_fixture.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks private_file_check on a stat result and private_file_check_fd on an open descriptor,
// using real regular files, directories and FIFOs made in the test's own directory. Each table row
// breaks one or more rules, and the expected result is the first one broken in the order kind,
// owner, mode. The fixture makes the files, and both functions must give the same answer for the
// same file. name_of and PrintTo turn a result into a word, so a failed comparison prints a name
// and not raw bytes.
const char *name_of(PrivateFile r) {
    switch (r) {
    case PrivateFile::Private:
        return "Private";
    case PrivateFile::NoStatus:
        return "NoStatus";
    case PrivateFile::NotRegular:
        return "NotRegular";
    case PrivateFile::WrongOwner:
        return "WrongOwner";
    case PrivateFile::OpenToOthers:
        return "OpenToOthers";
    }
    // The switch has no default, so a compiler that checks enum switches can point out a missing
    // enumerator. This line serves values that match none of the cases.
    return "?";
}

} // namespace

// Stands outside the unnamed namespace because gtest finds PrintTo by argument-dependent lookup,
// which searches the namespace of PrivateFile itself.
void PrintTo(PrivateFile r, std::ostream *os) {
    *os << name_of(r);
}

namespace {

enum class Kind { Regular, Directory, Fifo };

class PrivateFileTest : public SimBoardTest {
  protected:
    // A file of `kind` with permission bits `mode` in the test's directory; its path.
    std::string make(Kind kind, mode_t mode) {
        // The counter rises before use, giving f1, f2 and so on. Names within a test therefore
        // differ, which O_EXCL, mkdir and mkfifo need, since all of them fail on an existing path.
        const std::string path = root() + "/f" + std::to_string(++made_);
        if (kind == Kind::Regular)
            ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        else if (kind == Kind::Directory)
            ::mkdir(path.c_str(), 0700);
        else
            ::mkfifo(path.c_str(), 0600);
        // The mode is set in a second step because the process's umask removes bits from the mode
        // given at creation: under umask 022 a file asked for with 0666 would get 0644.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

  private:
    // gtest builds a new fixture object for each test, so numbering restarts at f1 every time.
    int made_ = 0;
};

TEST_F(PrivateFileTest, RefusesTheFirstRuleAFileBreaksInOrder) {
    // Files the test creates belong to its effective user, so this is the owner the rule should be
    // asked about.
    const uid_t me = ::geteuid();
    struct Row {
        const char *what;
        Kind kind;
        mode_t mode;
        bool regular_file;
        bool owner_accepted; // the rule's answer for the file's owner
        PrivateFile result;
    } rows[] = {
        {"OwnerOnlyReadWrite", Kind::Regular, 0600, true, true, PrivateFile::Private},
        {"OwnerOnlyReadOnly", Kind::Regular, 0400, true, true, PrivateFile::Private},
        {"OwnerMayExecute", Kind::Regular, 0700, true, true, PrivateFile::Private},
        {"GroupMayRead", Kind::Regular, 0640, true, true, PrivateFile::OpenToOthers},
        {"GroupMayWrite", Kind::Regular, 0620, true, true, PrivateFile::OpenToOthers},
        {"GroupMayExecute", Kind::Regular, 0610, true, true, PrivateFile::OpenToOthers},
        {"OthersMayRead", Kind::Regular, 0604, true, true, PrivateFile::OpenToOthers},
        {"OthersMayWrite", Kind::Regular, 0602, true, true, PrivateFile::OpenToOthers},
        {"OthersMayExecute", Kind::Regular, 0601, true, true, PrivateFile::OpenToOthers},
        {"OwnerRefused", Kind::Regular, 0600, true, false, PrivateFile::WrongOwner},
        {"OwnerBeforeMode", Kind::Regular, 0666, true, false, PrivateFile::WrongOwner},
        {"Directory", Kind::Directory, 0700, true, true, PrivateFile::NotRegular},
        {"Fifo", Kind::Fifo, 0600, true, true, PrivateFile::NotRegular},
        {"KindBeforeOwnerAndMode", Kind::Directory, 0777, true, false, PrivateFile::NotRegular},
        {"AnyKindWhenAsked", Kind::Directory, 0700, false, true, PrivateFile::Private},
        {"AnyKindStillPrivate", Kind::Fifo, 0660, false, true, PrivateFile::OpenToOthers},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = make(row.kind, row.mode);
        // A start value that is not the test user's id, so the comparison below also fails when
        // the rule was not called at all.
        uid_t asked = static_cast<uid_t>(-1);
        PrivateFileRule rule;
        rule.regular_file = row.regular_file;
        // The lambda refers to asked and row of this pass of the loop, so the rule must not be
        // kept beyond it.
        rule.owner_allowed = [&](uid_t owner) {
            asked = owner;
            return row.owner_accepted;
        };
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(private_file_check(st, rule), row.result);
        // A file refused for its kind may be turned down before its owner is looked at, so those
        // rows make no claim about the callback.
        if (row.result != PrivateFile::NotRegular) {
            EXPECT_EQ(asked, me); // the rule is asked about the file's own owner
        }
        // The same through a descriptor of the file (a FIFO opened without waiting).
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        // The owner has read permission in every row, so opening for reading works for all modes
        // in the table, and a directory can be opened this way too.
        ASSERT_GE(fd, 0);
        struct stat from_fd {};
        EXPECT_EQ(private_file_check_fd(fd, rule, &from_fd), row.result);
        // The status is handed back for refused files as well, and the inode number shows it
        // describes the same file.
        EXPECT_EQ(from_fd.st_ino, st.st_ino);
        ::close(fd);
    }
}

TEST_F(PrivateFileTest, AnEmptyOwnerRuleTakesAnyOwner) {
    const std::string path = make(Kind::Regular, 0600);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the copy in memory is changed, because giving a real file to another user needs
    // privileges the test may not have. The default rule has no owner callback and accepts 12345;
    // the rule set below accepts just uid 0.
    st.st_uid = 12345; // somebody else's file
    EXPECT_EQ(private_file_check(st, PrivateFileRule{}), PrivateFile::Private);
    PrivateFileRule root_only;
    root_only.owner_allowed = [](uid_t owner) { return owner == 0; };
    EXPECT_EQ(private_file_check(st, root_only), PrivateFile::WrongOwner);
}

TEST_F(PrivateFileTest, ADescriptorWithoutStatusIsNoStatusWithTheReason) {
    const int fd = ::open(make(Kind::Regular, 0600).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd); // no longer a descriptor
    struct stat st {};
    // A recognisable inode number shows whether a failed call wrote to the caller's structure.
    st.st_ino = 77;
    // Cleared so that EBADF must come from the call. Nothing may open a file between the close and
    // the check, or the descriptor number could be in use again.
    errno = 0;
    EXPECT_EQ(private_file_check_fd(fd, PrivateFileRule{}, &st), PrivateFile::NoStatus);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(st.st_ino, 77u); // untouched
}

} // namespace
