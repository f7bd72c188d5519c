// The DESFire library's file, data and value commands against the DESFire EV1 card model:
// data written and read back in every communication setting of every session kind, values and
// records with their limits, transactions committed, aborted and lost with the field, the
// card's access rules for how data travel, the settings cache, and hostile answers to reads
// and writes.
#include "tests/cards/desfire/desfire_card_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <string>
#include <tuple>

namespace {

using namespace desfire_lib_test;

constexpr uint32_t AID = 0x00F001;
// Rights: read key 1, write key 2, read-write key 3, change key 0.
constexpr uint16_t RIGHTS_1230 = 0x1230;

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

enum class Session { None, NativeDes, Native2K3Des, Ev1ThreeKey, Ev1Aes };

const char *session_name(Session s) {
    switch (s) {
    case Session::None:
        return "NoSession";
    case Session::NativeDes:
        return "NativeDes";
    case Session::Native2K3Des:
        return "Native2K3Des";
    case Session::Ev1ThreeKey:
        return "Ev1ThreeKey";
    default:
        return "Ev1Aes";
    }
}

KeyKind session_kind(Session s) {
    switch (s) {
    case Session::Native2K3Des:
        return KeyKind::TwoKey3Des;
    case Session::Ev1ThreeKey:
        return KeyKind::ThreeKey3Des;
    case Session::Ev1Aes:
        return KeyKind::Aes;
    default:
        return KeyKind::Des;
    }
}

class DesfireFileTest : public DesfireCardTest {
  protected:
    // The application with keys of the session's kind, selected; the session opened with
    // `key_no` unless there is none.
    void enter(Session s, uint8_t key_no) {
        if (card->memory.applications.empty())
            make_app(AID, session_kind(s));
        if (s == Session::None) {
            ASSERT_EQ(select(AID), 0);
            return;
        }
        ASSERT_EQ(open_session(AID, session_kind(s), key_no), 0) << output();
    }
    DesfireCardFile &card_file(uint8_t file_no) { return card_app(AID).files.at(file_no); }
    fileAttr data_attr(uint8_t file_no, uint32_t size, uint8_t comm, uint16_t rights) {
        fileAttr a{};
        a.file_no = file_no;
        a.comm_settings = comm;
        a.access_rights = rights;
        a.file_size = size;
        return a;
    }
    int write(uint8_t file_no, uint32_t offset, Bytes data) {
        DesfireDataRequest r{file_no,     offset, static_cast<uint32_t>(data.size()),
                             data.data(), 0,      static_cast<uint32_t>(data.size())};
        return mifare_desfire_write_data(&p4, &tag, &r);
    }
    // Reads into a buffer of `room` bytes followed by guard bytes that must stay untouched.
    int read(uint8_t file_no, uint32_t offset, uint32_t length, size_t room, Bytes &out,
             bool records = false) {
        Bytes buf(room + 16, 0xC3);
        DesfireDataRequest r{file_no, offset, length, buf.data(), 0, static_cast<uint32_t>(room)};
        const int rc = records ? mifare_desfire_read_records(&p4, &tag, &r)
                               : mifare_desfire_read_data(&p4, &tag, &r);
        EXPECT_EQ(Bytes(buf.begin() + static_cast<long>(room), buf.end()), Bytes(16, 0xC3))
            << "written past the caller's buffer";
        out.assign(buf.begin(), buf.begin() + static_cast<long>(rc > 0 ? rc : 0));
        return rc;
    }
};

// ---- Data in every setting ---------------------------------------------------------------

using DataParam = std::tuple<Session, uint8_t, size_t>; // session, file comm, size

std::string data_row_name(const ::testing::TestParamInfo<DataParam> &row_info) {
    static const char *const comm_names[] = {"Plain", "Maced", "", "Enciphered"};
    return std::string(session_name(std::get<0>(row_info.param))) +
           comm_names[std::get<1>(row_info.param)] + std::to_string(std::get<2>(row_info.param));
}

class DesfireDataTest : public DesfireFileTest, public ::testing::WithParamInterface<DataParam> {};

TEST_P(DesfireDataTest, WrittenDataReadsBack) {
    const auto [session, comm, size] = GetParam();
    const bool keyed = session != Session::None;
    enter(session, 0);
    // Without a session every right is free, so data go plain whatever the file says.
    fileAttr attr = data_attr(4, static_cast<uint32_t>(size), comm, keyed ? RIGHTS_1230 : 0xEEEE);
    ASSERT_EQ(mifare_desfire_create_std_data_file(&p4, &tag, &attr), 0) << output();

    const Bytes data = pattern(size, 0x31);
    if (keyed)
        enter(session, 2); // the write key
    ASSERT_EQ(write(4, 0, data), static_cast<int>(size)) << output();
    EXPECT_EQ(card_file(4).data, data);

    if (keyed)
        enter(session, 1); // the read key
    Bytes back;
    ASSERT_EQ(read(4, 0, static_cast<uint32_t>(size), size, back), static_cast<int>(size))
        << output();
    EXPECT_EQ(back, data);
    // Length 0 reads the whole file; a part from an offset reads that part.
    ASSERT_EQ(read(4, 0, 0, size, back), static_cast<int>(size)) << output();
    EXPECT_EQ(back, data);
    const uint32_t part = static_cast<uint32_t>(size / 3 + 1);
    ASSERT_EQ(read(4, static_cast<uint32_t>(size - part), part, part, back), static_cast<int>(part))
        << output();
    EXPECT_EQ(back, Bytes(data.end() - part, data.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DesfireDataTest,
    ::testing::Combine(::testing::Values(Session::None, Session::NativeDes, Session::Native2K3Des,
                                         Session::Ev1ThreeKey, Session::Ev1Aes),
                       ::testing::Values(uint8_t{0}, uint8_t{1}, uint8_t{3}),
                       ::testing::Values(size_t{6}, size_t{60}, size_t{1024})),
    data_row_name);

// ---- Values ------------------------------------------------------------------------------

class DesfireValueTest : public DesfireFileTest, public ::testing::WithParamInterface<Session> {};

TEST_P(DesfireValueTest, ValuesFollowRightsLimitsAndCommits) {
    const Session s = GetParam();
    enter(s, 0);
    fileAttr attr{};
    attr.file_no = 2;
    attr.comm_settings = 3;
    attr.access_rights = RIGHTS_1230;
    attr.lower_limit = 0;
    attr.upper_limit = 1000;
    attr.initial_value = 100;
    attr.limited_credit_on = 1;
    ASSERT_EQ(mifare_desfire_create_value_file(&p4, &tag, &attr), 0) << output();

    int32_t value = 0;
    enter(s, 3); // read-write key: everything
    ASSERT_EQ(mifare_desfire_credit(&p4, &tag, 2, 50), 0) << output();
    ASSERT_EQ(mifare_desfire_get_value(&p4, &tag, 2, &value), 0);
    EXPECT_EQ(value, 100) << "a credit waits for the commit";
    ASSERT_EQ(mifare_desfire_commit_transaction(&p4, &tag), 0) << output();
    ASSERT_EQ(mifare_desfire_get_value(&p4, &tag, 2, &value), 0);
    EXPECT_EQ(value, 150);

    enter(s, 1); // read key: GetValue and Debit, not Credit
    ASSERT_EQ(mifare_desfire_debit(&p4, &tag, 2, 30), 0) << output();
    ASSERT_EQ(mifare_desfire_commit_transaction(&p4, &tag), 0);
    EXPECT_EQ(mifare_desfire_credit(&p4, &tag, 2, 1), -1);
    EXPECT_EQ(card_file(2).value, 120);

    // The write key may read the value: the card then sends it enciphered, and so the
    // library must take it.
    enter(s, 2);
    ASSERT_EQ(mifare_desfire_get_value(&p4, &tag, 2, &value), 0) << output();
    EXPECT_EQ(value, 120);
    EXPECT_EQ(mifare_desfire_limited_credit(&p4, &tag, 2, 31), -1); // more than was debited
    enter(s, 2);
    ASSERT_EQ(mifare_desfire_limited_credit(&p4, &tag, 2, 30), 0) << output();
    ASSERT_EQ(mifare_desfire_commit_transaction(&p4, &tag), 0);
    EXPECT_EQ(card_file(2).value, 150);

    // Limits: the card refuses, nothing changes.
    enter(s, 3);
    EXPECT_EQ(mifare_desfire_debit(&p4, &tag, 2, 151), -1);
    enter(s, 3);
    EXPECT_EQ(mifare_desfire_credit(&p4, &tag, 2, 851), -1);
    enter(s, 3);
    ASSERT_EQ(mifare_desfire_get_value(&p4, &tag, 2, &value), 0);
    EXPECT_EQ(value, 150);
    // Aborted and lost with the field.
    ASSERT_EQ(mifare_desfire_credit(&p4, &tag, 2, 5), 0);
    ASSERT_EQ(desfire_abort_transaction(&p4, &tag), 0) << output();
    EXPECT_EQ(card_file(2).value, 150);
    EXPECT_FALSE(card_file(2).pending());
    ASSERT_EQ(mifare_desfire_credit(&p4, &tag, 2, 5), 0);
    field_cycle();
    EXPECT_FALSE(card_file(2).pending());
    EXPECT_EQ(card_file(2).value, 150);
}

INSTANTIATE_TEST_SUITE_P(Sessions, DesfireValueTest,
                         ::testing::Values(Session::NativeDes, Session::Ev1ThreeKey,
                                           Session::Ev1Aes),
                         [](const auto &row_info) {
                             return std::string(session_name(row_info.param));
                         });

// The _ex forms send what they are told; a setting the card does not use is refused before
// anything is sent.
TEST_F(DesfireFileTest, ValueCommandsRefuseInvalidSettingsBeforeSending) {
    enter(Session::Ev1Aes, 0);
    const size_t before = air_frames();
    int32_t value = 0;
    for (int comm : {2, 4, -1}) {
        SCOPED_TRACE(comm);
        errno = 0;
        EXPECT_EQ(mifare_desfire_credit_ex(&p4, &tag, 1, 5, comm), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(mifare_desfire_get_value_ex(&p4, &tag, 1, &value, comm), -1);
    }
    errno = 0;
    EXPECT_EQ(mifare_desfire_get_value_ex(&p4, &tag, 1, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(air_frames(), before);
}

// ---- Backup files and records --------------------------------------------------------------

TEST_F(DesfireFileTest, BackupDataWaitForTheCommit) {
    enter(Session::Ev1Aes, 0);
    fileAttr attr = data_attr(1, 40, 1, 0x0000);
    ASSERT_EQ(mifare_desfire_create_backup_data_file(&p4, &tag, &attr), 0);
    const Bytes first = pattern(40, 1);
    ASSERT_EQ(write(1, 0, first), 40) << output();
    EXPECT_EQ(card_file(1).data, Bytes(40, 0)) << "visible before the commit";
    ASSERT_EQ(mifare_desfire_commit_transaction(&p4, &tag), 0);
    EXPECT_EQ(card_file(1).data, first);
    ASSERT_EQ(write(1, 0, pattern(40, 2)), 40);
    ASSERT_EQ(desfire_abort_transaction(&p4, &tag), 0);
    Bytes back;
    ASSERT_EQ(read(1, 0, 40, 40, back), 40) << output();
    EXPECT_EQ(back, first);
}

TEST_F(DesfireFileTest, RecordsAreCountedAfreshAfterEachCommit) {
    enter(Session::NativeDes, 0);
    fileAttr attr{};
    attr.file_no = 6;
    attr.comm_settings = 1;
    attr.access_rights = 0x0000;
    attr.record_size = 10;
    attr.max_number_of_records = 3;
    ASSERT_EQ(desfire_create_linear_record_file(&p4, &tag, &attr), 0) << output();
    Bytes back;
    for (uint8_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        Bytes record = pattern(10, i);
        DesfireDataRequest w{6, 0, 10, record.data(), 0, 10};
        ASSERT_EQ(mifare_desfire_write_record(&p4, &tag, &w), 10) << output();
        ASSERT_EQ(mifare_desfire_commit_transaction(&p4, &tag), 0);
        // Length 0: every record; sized from the record count the commit changed.
        ASSERT_EQ(read(6, 0, 0, 30, back, true), 10 * i) << output();
        EXPECT_EQ(Bytes(back.end() - 10, back.end()), record);
    }
    Bytes extra = pattern(10, 9);
    DesfireDataRequest w{6, 0, 10, extra.data(), 0, 10};
    EXPECT_EQ(mifare_desfire_write_record(&p4, &tag, &w), -1) << "a full linear file";
    enter(Session::NativeDes, 0);
    ASSERT_EQ(desfire_clear_record_file(&p4, &tag, 6), 0) << output();
    ASSERT_EQ(mifare_desfire_commit_transaction(&p4, &tag), 0);
    EXPECT_TRUE(card_file(6).records.empty());
}

// ---- Settings, files, cache ----------------------------------------------------------------

TEST_F(DesfireFileTest, FileSettingsAreCachedUntilTheCardMayHaveChangedThem) {
    enter(Session::Ev1Aes, 0);
    fileAttr attr = data_attr(3, 64, 0, 0xEEE0);
    ASSERT_EQ(mifare_desfire_create_std_data_file(&p4, &tag, &attr), 0);
    DesfireFileSettings fs{};
    ASSERT_EQ(mifare_desfire_get_file_settings(&p4, &tag, 3, &fs), 0) << output();
    EXPECT_EQ(fs.file_type, 0);
    EXPECT_EQ(fs.access_rights, 0xEEE0);
    EXPECT_EQ(fs.settings.standard_file.file_size, 64u);
    const uint32_t commands = card->native_commands();
    ASSERT_EQ(mifare_desfire_get_file_settings(&p4, &tag, 3, &fs), 0);
    EXPECT_EQ(card->native_commands(), commands) << "a second lookup asks the card again";

    // Change key 0 is not free: the new settings travel enciphered.
    ASSERT_EQ(mifare_desfire_change_file_settings(&p4, &tag, 3, 3, 0xEEEE), 0) << output();
    EXPECT_EQ(card_file(3).comm, 3);
    ASSERT_EQ(mifare_desfire_get_file_settings(&p4, &tag, 3, &fs), 0);
    EXPECT_EQ(fs.comm_settings, 3);
    // Now the change right is free: plain.
    ASSERT_EQ(mifare_desfire_change_file_settings(&p4, &tag, 3, 1, 0x1230), 0) << output();
    EXPECT_EQ(card_file(3).access, 0x1230);

    uint8_t *ids = nullptr;
    size_t count = 0;
    ASSERT_EQ(desfire_get_file_ids(&p4, &tag, &ids, &count), 0) << output();
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 3);
    free(ids);
    ASSERT_EQ(desfire_delete_file(&p4, &tag, 3), 0);
    EXPECT_EQ(mifare_desfire_get_file_settings(&p4, &tag, 3, &fs), -1) << "stale cache entry";

    const size_t before = air_frames();
    errno = 0;
    EXPECT_EQ(mifare_desfire_get_file_settings(&p4, &tag, 32, &fs), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(air_frames(), before);
}

// Data travel plain when a right that allows the operation is free, otherwise as the file
// says, whichever key the session has: that is how the card sends and expects them.
TEST_F(DesfireFileTest, CommunicationFollowsTheCardsRule) {
    enter(Session::Ev1Aes, 0);
    struct Row {
        uint16_t rights;
        int read, write;
    };
    const Row rows[] = {
        {0x1212, 3, 3}, {0xE212, 0, 3}, {0x1E22, 3, 0}, {0x11E1, 0, 0}, {0xFFF0, 3, 3},
    };
    uint8_t file_no = 10;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rights);
        fileAttr attr = data_attr(file_no, 8, 3, row.rights);
        ASSERT_EQ(mifare_desfire_create_std_data_file(&p4, &tag, &attr), 0) << output();
        EXPECT_EQ(madame_soleil_get_read_communication_settings(&p4, &tag, file_no), row.read);
        EXPECT_EQ(madame_soleil_get_write_communication_settings(&p4, &tag, file_no), row.write);
        ++file_no;
    }
}

// Reads and writes the library must refuse before anything goes out.
TEST_F(DesfireFileTest, RequestsOutOfRangeAreRefusedBeforeSending) {
    enter(Session::None, 0);
    fileAttr attr = data_attr(0, 100, 0, 0xEEEE);
    ASSERT_EQ(mifare_desfire_create_std_data_file(&p4, &tag, &attr), 0);
    DesfireFileSettings fs{};
    ASSERT_EQ(mifare_desfire_get_file_settings(&p4, &tag, 0, &fs), 0); // cached from here on
    Bytes buf(200);
    struct Row {
        const char *what;
        DesfireDataRequest request;
        bool write;
    };
    const Row rows[] = {
        {"BufferSmallerThanTheLength", {0, 0, 100, buf.data(), 0, 99}, false},
        {"BufferSmallerThanTheFile", {0, 0, 0, buf.data(), 0, 50}, false},
        {"OffsetAbove24Bits", {0, 0x1000000, 1, buf.data(), 0, 200}, false},
        {"LengthAbove24Bits", {0, 0, 0x1000000, buf.data(), 0, 200}, false},
        {"FileNumberAbove31", {32, 0, 1, buf.data(), 0, 200}, false},
        {"WriteLongerThanItsBuffer", {0, 0, 101, buf.data(), 0, 100}, true},
        {"WriteOffsetAbove24Bits", {0, 0x1000000, 1, buf.data(), 0, 200}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        DesfireDataRequest r = row.request;
        const size_t before = air_frames();
        errno = 0;
        EXPECT_EQ(row.write ? mifare_desfire_write_data_ex(&p4, &tag, &r)
                            : mifare_desfire_read_data_ex(&p4, &tag, &r),
                  -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(air_frames(), before);
    }
    Bytes back;
    EXPECT_EQ(read(0, 90, 11, 11, back), -1) << "the card's boundary error";
}

// ---- Hostile answers ------------------------------------------------------------------------

struct HostileRow {
    const char *what;
    Session session;
    uint8_t comm;
    DesfireFault fault;
    uint32_t length = 100; // 0: the whole file
};

void PrintTo(const HostileRow &row, std::ostream *os) {
    *os << row.what;
}

class DesfireHostileAnswerTest : public DesfireFileTest,
                                 public ::testing::WithParamInterface<HostileRow> {};

// A read whose answer is wrong in length, MAC, CRC or framing fails, returns, and leaves the
// caller's buffer past its size alone (the read helper checks the guard bytes). A whole-file
// read in a session (whose answer carries no length to compare) fails as a failed check when
// the answer lacks its MAC, CMAC or cryptogram.
TEST_P(DesfireHostileAnswerTest, ReadFailsWithoutOverrun) {
    const HostileRow &row = GetParam();
    enter(row.session, 0);
    fileAttr attr = data_attr(5, 100, row.comm, row.session == Session::None ? 0xEEEE : 0x0000);
    ASSERT_EQ(mifare_desfire_create_std_data_file(&p4, &tag, &attr), 0);
    card_file(5).data = pattern(100, 3);
    DesfireFileSettings fs{};
    ASSERT_EQ(mifare_desfire_get_file_settings(&p4, &tag, 5, &fs), 0);
    card->desfire_faults.push_back(row.fault);
    Bytes back;
    errno = 0;
    EXPECT_EQ(read(5, 0, row.length, 100, back), -1) << output();
    if (row.length == 0 && row.session != Session::None) {
        EXPECT_EQ(errno, EINVAL);
    }
}

DesfireFault on_read(DesfireFaultKind kind, uint32_t value) {
    return DesfireFault{kind, DesfireFaultTrigger::Code, 0, DESFIRE_CMD_READ_DATA, 1, value};
}
DesfireFault on_more(DesfireFaultKind kind, uint32_t value) {
    return DesfireFault{kind, DesfireFaultTrigger::Code, 0, DESFIRE_CMD_ADDITIONAL_FRAME, 1, value};
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DesfireHostileAnswerTest,
    ::testing::Values(
        HostileRow{"EndlessEmptyFrames", Session::None, 0,
                   on_read(DesfireFaultKind::EndlessFrames, 0)},
        HostileRow{"EndlessFullFrames", Session::Ev1Aes, 3,
                   on_read(DesfireFaultKind::EndlessFrames, 59)},
        HostileRow{"EmptyAnswer", Session::None, 0, on_read(DesfireFaultKind::AnswerBytes, 0)},
        HostileRow{"StatusOnly", Session::Ev1Aes, 0, on_read(DesfireFaultKind::AnswerBytes, 1)},
        HostileRow{"LongAnswer", Session::None, 0, on_read(DesfireFaultKind::AnswerBytes, 300)},
        HostileRow{"LongEnciphered", Session::NativeDes, 3,
                   on_read(DesfireFaultKind::AnswerBytes, 300)},
        HostileRow{"CutLastFramePlainNoSession", Session::None, 0,
                   on_more(DesfireFaultKind::AnswerBytes, 20)},
        HostileRow{"WrongCmac", Session::Ev1ThreeKey, 0,
                   on_more(DesfireFaultKind::AnswerBytes, 49)},
        HostileRow{"WrongNativeMac", Session::NativeDes, 1,
                   on_more(DesfireFaultKind::AnswerBytes, 45)},
        HostileRow{"WrongCrc", Session::Ev1Aes, 3, on_more(DesfireFaultKind::AnswerBytes, 50)},
        HostileRow{"ErrorStatus", Session::Ev1Aes, 1, on_more(DesfireFaultKind::Status, 0x1E)},
        // The card answers a whole-file read with status 00 alone: no data and no MAC.
        HostileRow{"WholeFileStatusOnlyNativeDesMaced", Session::NativeDes, 1,
                   on_read(DesfireFaultKind::Status, 0), 0},
        HostileRow{"WholeFileStatusOnlyNative2K3DesMaced", Session::Native2K3Des, 1,
                   on_read(DesfireFaultKind::Status, 0), 0},
        HostileRow{"WholeFileStatusOnlyNativeDesEnciphered", Session::NativeDes, 3,
                   on_read(DesfireFaultKind::Status, 0), 0},
        HostileRow{"WholeFileStatusOnlyEv1AesMaced", Session::Ev1Aes, 1,
                   on_read(DesfireFaultKind::Status, 0), 0},
        HostileRow{"WholeFileStatusOnlyEv1ThreeKeyEnciphered", Session::Ev1ThreeKey, 3,
                   on_read(DesfireFaultKind::Status, 0), 0}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

// ---- The work buffer ----------------------------------------------------------------------

struct WorkBufferRow {
    const char *what;
    Session session;
    uint8_t comm;
    bool write; // a write (the frame prepared in the buffer) or a read (the answer checked there)
};

void PrintTo(const WorkBufferRow &row, std::ostream *os) {
    *os << row.what;
}

class DesfireWorkBufferTest : public DesfireFileTest,
                              public ::testing::WithParamInterface<WorkBufferRow> {};

// The tag's work buffer lives as long as the tag; what a command put there in clear (an EV1
// enciphered answer deciphered, a MACed frame with its data) is wiped once the command is done.
TEST_P(DesfireWorkBufferTest, HoldsNoFileDataAfterTheCommand) {
    const WorkBufferRow &row = GetParam();
    enter(row.session, 0);
    fileAttr attr = data_attr(6, 60, row.comm, 0x0000);
    ASSERT_EQ(mifare_desfire_create_std_data_file(&p4, &tag, &attr), 0) << output();
    const Bytes data = pattern(60, 0x5B);
    if (row.write) {
        ASSERT_EQ(write(6, 0, data), 60) << output();
        EXPECT_EQ(card_file(6).data, data);
    } else {
        card_file(6).data = data;
        Bytes back;
        ASSERT_EQ(read(6, 0, 0, 60, back), 60) << output();
        EXPECT_EQ(back, data);
    }
    ASSERT_NE(tag.crypto_buffer, nullptr) << "the command did not use the work buffer";
    const Bytes held(tag.crypto_buffer, tag.crypto_buffer + tag.crypto_buffer_size);
    for (size_t at = 0; at + 8 <= data.size(); at += 4)
        EXPECT_EQ(std::search(held.begin(), held.end(), data.begin() + static_cast<long>(at),
                              data.begin() + static_cast<long>(at) + 8),
                  held.end())
            << "file data from byte " << at << " left in the work buffer";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DesfireWorkBufferTest,
    ::testing::Values(WorkBufferRow{"Ev1AesEncipheredRead", Session::Ev1Aes, 3, false},
                      WorkBufferRow{"Ev1ThreeKeyEncipheredRead", Session::Ev1ThreeKey, 3, false},
                      WorkBufferRow{"Ev1AesMacedWrite", Session::Ev1Aes, 1, true},
                      WorkBufferRow{"NativeDesMacedWrite", Session::NativeDes, 1, true}),
    [](const auto &row_info) { return std::string(row_info.param.what); });

TEST_F(DesfireFileTest, WriteTheCardEndsEarlyFails) {
    enter(Session::None, 0);
    fileAttr attr = data_attr(7, 200, 0, 0xEEEE);
    ASSERT_EQ(mifare_desfire_create_std_data_file(&p4, &tag, &attr), 0);
    card->desfire_faults.push_back(DesfireFault{
        DesfireFaultKind::EarlyOk, DesfireFaultTrigger::Code, 0, DESFIRE_CMD_WRITE_DATA, 1, 0});
    EXPECT_EQ(write(7, 0, pattern(150, 4)), -1);
    EXPECT_EQ(card_file(7).data, Bytes(200, 0));
    // A card that still asks for more after the last frame.
    card->desfire_faults = {DesfireFault{DesfireFaultKind::Status, DesfireFaultTrigger::Code, 0,
                                         DESFIRE_CMD_ADDITIONAL_FRAME, 1, 0xAF}};
    EXPECT_EQ(write(7, 0, pattern(60, 4)), -1);
    EXPECT_EQ(tag.last_card_status, 0xAF);
}

TEST_F(DesfireFileTest, PowerLostAfterAWriteKeepsItBeforeLosesIt) {
    enter(Session::None, 0);
    fileAttr attr = data_attr(7, 20, 0, 0xEEEE);
    ASSERT_EQ(mifare_desfire_create_std_data_file(&p4, &tag, &attr), 0);
    for (DesfireFaultKind kind :
         {DesfireFaultKind::PowerLossBefore, DesfireFaultKind::PowerLossAfter}) {
        const bool after = kind == DesfireFaultKind::PowerLossAfter;
        SCOPED_TRACE(after);
        card->desfire_faults = {
            DesfireFault{kind, DesfireFaultTrigger::Code, 0, DESFIRE_CMD_WRITE_DATA, 1, 0}};
        const Bytes data = pattern(20, after ? 8 : 9);
        EXPECT_EQ(write(7, 0, data), -1);
        card->put_back();
        field_cycle();
        ASSERT_EQ(select(AID), 0);
        EXPECT_EQ(card_file(7).data == data, after);
    }
}

} // namespace
