// The settings files' line reader, hexadecimal digits and bounded read: what the door's key
// file, the DESFire settings and the agent's and door-site's settings all rest on.
#include "settings/settings_file.h"
#include "tests/support/sim_fixture.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks the three helpers settings files are read with: the line splitter, the hexadecimal digit
// value and the bounded read from a descriptor. For the splitter, read_lines drives
// settings_next_line until it returns false and collects each result in this struct, so a table
// row can state the whole expected reading. The read tests use real files for the size limit and a
// packet socket for input that arrives in pieces. Comparing and printing whole lines makes a
// failure show every field at once.
struct Line {
    size_t line_no;
    std::string text;
    bool has_equals;
    std::string name;
    std::string value;
    // Compares all five fields, which is what EXPECT_EQ on two vectors of lines relies on.
    bool operator==(const Line &) const = default;
};

// Lives in the same namespace as Line so that gtest finds it by argument-dependent lookup. The
// quotes make leading or trailing blanks visible in a failure message.
void PrintTo(const Line &l, std::ostream *os) {
    *os << "{" << l.line_no << " '" << l.text << "' " << (l.has_equals ? "= " : "no = ") << "'"
        << l.name << "' '" << l.value << "'}";
}

// One SettingsLine is reused for every call, so its parts are copied into strings before the next
// call overwrites them. Text without any settings gives an empty vector.
std::vector<Line> read_lines(const std::string &text) {
    std::vector<Line> out;
    SettingsLines lines{text};
    SettingsLine line{};
    while (settings_next_line(&lines, &line))
        out.push_back({line.line_no, std::string(line.text), line.has_equals,
                       std::string(line.name), std::string(line.value)});
    return out;
}

TEST(SettingsLines, SplitsTrimsAndSkipsLinesAsEverySettingsFileIsRead) {
    using namespace std::string_literals;
    struct Row {
        const char *what;
        // Held as std::string so that the row with the s suffix keeps its zero byte. Built from a
        // plain literal, the text would stop at "a=1".
        std::string text;
        std::vector<Line> lines;
    } rows[] = {
        {"OneLine", "a=1\n", {{1, "a=1", true, "a", "1"}}},
        {"LastLineWithoutEnd",
         "a=1\nb=2",
         {{1, "a=1", true, "a", "1"}, {2, "b=2", true, "b", "2"}}},
        {"BlanksAroundLineNameAndValue",
         " \t name \t=  two words \t\r\n",
         {{1, "name \t=  two words", true, "name", "two words"}}},
        {"CommentsAndEmptyLinesCountAsLines",
         "# comment\n\n \t# indented comment\r\n\r\nx=y\n",
         {{5, "x=y", true, "x", "y"}}},
        {"HashInsideAValueIsText", "k=a#b\n", {{1, "k=a#b", true, "k", "a#b"}}},
        {"SplitAtTheFirstEquals", "k==v=w\n", {{1, "k==v=w", true, "k", "=v=w"}}},
        {"NoEquals", "no equals here\n", {{1, "no equals here", false, "", ""}}},
        {"EmptyName", "=v\n", {{1, "=v", true, "", "v"}}},
        {"EmptyValue", "a=\n", {{1, "a=", true, "a", ""}}},
        {"OnlyBlankLines", "\r\n \t\n\n", {}},
        {"EmptyText", "", {}},
        // A zero byte stays in the line: each program decides what it costs.
        {"ZeroByteKept", "a=1\0b\n"s, {{1, "a=1\0b"s, true, "a", "1\0b"s}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(read_lines(row.text), row.lines);
    }
}

TEST(SettingsLines, AReadingEndsForGoodAndLeavesTheLastLine) {
    const std::string text = "a=1\n";
    SettingsLines lines{text};
    SettingsLine line{};
    ASSERT_TRUE(settings_next_line(&lines, &line));
    // Asked twice because the end must be stable: a further call neither starts over nor touches
    // line, which still holds the last setting read.
    EXPECT_FALSE(settings_next_line(&lines, &line));
    EXPECT_FALSE(settings_next_line(&lines, &line));
    EXPECT_EQ(line.name, "a");
    EXPECT_EQ(line.line_no, 1u);
}

// The refused characters include the direct ASCII neighbours of each range, such as '/' and ':'
// around the digits, where a wrong bound would show. '\xff' is negative where char is signed.
TEST(HexDigitValue, TakesBothCasesAndNothingBesideTheDigits) {
    struct Row {
        char c;
        int value;
    } rows[] = {{'0', 0},  {'9', 9},   {'a', 10}, {'f', 15}, {'A', 10},   {'F', 15},
                {'/', -1}, {':', -1},  {'@', -1}, {'G', -1}, {'`', -1},   {'g', -1},
                {' ', -1}, {'\0', -1}, {'x', -1}, {'-', -1}, {'\xff', -1}};
    for (const Row &row : rows) {
        // Builds a string of exactly one character, which also works for the '\0' row.
        SCOPED_TRACE(std::string(1, row.c));
        EXPECT_EQ(hex_digit_value(row.c), row.value);
    }
    // Compiles only if the function can be evaluated at compile time.
    static_assert(hex_digit_value('c') == 12);
}

class SettingsReadFdTest : public SimBoardTest {
  protected:
    // A file of `bytes` in the test's directory, opened for reading.
    int open_file(const std::string &bytes) {
        // Each call reuses this path. O_TRUNC removes the previous row's content, which would
        // otherwise remain behind a shorter one.
        const std::string path = root() + "/settings.conf";
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(out, 0);
        EXPECT_EQ(::write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(out);
        // The caller owns the descriptor and closes it; a failed open comes back as -1 for the
        // caller to check.
        return ::open(path.c_str(), O_RDONLY);
    }
};

// A completely filled buffer is refused because it does not show whether the file ends there. With
// 16 bytes of room, 15 bytes are returned, while 16 and 40 both give -1 with EFBIG.
TEST_F(SettingsReadFdTest, ReadsToTheEndAndRefusesAFileThatFillsTheBuffer) {
    struct Row {
        const char *what;
        size_t file_bytes;
        size_t buf_bytes;
        ssize_t result;
        int err;
    } rows[] = {
        {"Empty", 0, 16, 0, 0},
        {"OneByteOfRoomLeft", 15, 16, 15, 0},
        {"FillsTheBuffer", 16, 16, -1, EFBIG},
        {"LargerThanTheBuffer", 40, 16, -1, EFBIG},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string bytes(row.file_bytes, 'k');
        const int fd = open_file(bytes);
        ASSERT_GE(fd, 0);
        std::vector<char> buf(row.buf_bytes);
        // Cleared so that the EFBIG compared below was set by this call.
        errno = 0;
        EXPECT_EQ(settings_read_fd(fd, buf.data(), buf.size()), row.result);
        if (row.result < 0) {
            EXPECT_EQ(errno, row.err);
        } else {
            EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(row.result)), bytes);
        }
        ::close(fd);
    }
}

TEST_F(SettingsReadFdTest, ReadsWhatArrivesInSeveralPieces) {
    // A packet socket hands each write to one read, so a single read would see only "a=1\n".
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    // Both packets are queued before the reading starts, and closing the sending end then lets the
    // reader see the end of input instead of waiting for more.
    ASSERT_EQ(::write(fds[1], "a=1\n", 4), 4);
    ASSERT_EQ(::write(fds[1], "b=2\n", 4), 4);
    ::close(fds[1]);
    char buf[64];
    // The two packets of 4 bytes must be joined in order, so the call has to go on reading after a
    // short read until it meets the end.
    EXPECT_EQ(settings_read_fd(fds[0], buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), "a=1\nb=2\n");
    ::close(fds[0]);
}

} // namespace
