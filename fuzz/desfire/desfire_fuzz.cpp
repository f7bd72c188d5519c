// DESFire authentication followed by an enciphered read, through the ISO/IEC 14443-4 exchange,
// against a DESFire EV1 card model whose every answer the input may bend (see FuzzDesfireCard):
// without bending the card authenticates and the read succeeds, so the input reaches every step.
//
// Input: one byte choosing the key type and authentication (bits 0-1), the read's offset and
// length (bits 2-4) and a second read of the whole file (bit 5); then one byte per answer of
// the card saying how it is bent, and the bytes that bending takes.
#include "cards/desfire/desfire_card_commands.h"
#include "cards/desfire/desfire_file_commands.h"
#include "fuzz/fuzz_card.h"

#include <cstdlib>

namespace {

constexpr uint32_t AID = 0x00A1B2;
constexpr uint8_t FILE_NO = 3;
constexpr size_t FILE_BYTES = 100;

// Key types and authentications; a DES key is a 16-byte card key with equal halves.
struct Scheme {
    DesfireKeyKind card_kind;
    bool des;
    uint8_t command;
};
constexpr Scheme SCHEMES[4] = {
    {DesfireKeyKind::Des2k, true, DF_CMD_AUTHENTICATE_NATIVE},
    {DesfireKeyKind::Des2k, false, DF_CMD_AUTHENTICATE_NATIVE},
    {DesfireKeyKind::K3Des, false, DF_CMD_AUTHENTICATE_ISO},
    {DesfireKeyKind::Aes, false, DF_CMD_AUTHENTICATE_AES},
};

DesfireKey *library_key(const Scheme &s, const std::vector<uint8_t> &bytes) {
    switch (s.card_kind) {
    case DesfireKeyKind::K3Des:
        return desfire_key_3k3des_keep_version(bytes.data());
    case DesfireKeyKind::Aes:
        return desfire_key_aes_with_version(bytes.data(), 0);
    default:
        return s.des ? desfire_key_des_keep_version(bytes.data()) : desfire_key_3des(bytes.data());
    }
}

void read(phpalI14443p4_Context &p4, DesfireTag &tag, uint32_t offset, uint32_t length) {
    // Exactly the bytes asked for (the whole file's for length 0), so that one more is seen.
    const uint32_t room = length != 0 ? length : static_cast<uint32_t>(FILE_BYTES - offset);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[room]());
    DesfireDataRequest request{FILE_NO, offset, length, buffer.get(), 3, room};
    const int n = mifare_desfire_read_data_ex(&p4, &tag, &request);
    fuzz_check(n <= static_cast<int>(room), "read reports more bytes than its buffer holds");
    if (length != 0 && n >= 0)
        fuzz_check(n == static_cast<int>(length), "read reports another length than asked");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    const uint8_t options = input.byte();
    const Scheme &scheme = SCHEMES[options & 0x03];
    static constexpr uint32_t OFFSETS[8][2] = {{0, 0},  {0, 16}, {5, 59}, {0, 60},
                                               {1, 99}, {0, 1},  {40, 0}, {99, 1}};
    const uint32_t *read_at = OFFSETS[(options >> 2) & 0x07];

    FuzzBoard board;
    auto card = std::make_shared<FuzzDesfireCard>(
        std::vector<uint8_t>{0x04, 0x52, 0x7A, 0x9A, 0x12, 0x34, 0x80}, input, 3000);
    card->seed_random(0x5EED);
    std::vector<uint8_t> key_bytes(scheme.card_kind == DesfireKeyKind::K3Des ? 24 : 16);
    for (size_t i = 0; i < key_bytes.size(); ++i)
        key_bytes[i] = static_cast<uint8_t>(i * 29 + 3);
    if (scheme.des)
        std::copy(key_bytes.begin(), key_bytes.begin() + 8, key_bytes.begin() + 8);
    DesfireCardApplication app;
    app.aid = AID;
    app.key_kind = scheme.card_kind;
    app.keys.assign(2, DesfireCardKey{key_bytes, 0});
    DesfireCardFile file;
    file.type = DesfireFileType::StdData;
    file.comm = 3;
    file.access = 0x1111; // key 1 for everything
    file.data.resize(FILE_BYTES);
    for (size_t i = 0; i < FILE_BYTES; ++i)
        file.data[i] = static_cast<uint8_t>(0xA0 ^ i);
    app.files[FILE_NO] = file;
    card->memory.applications.push_back(app);
    board.add_card(card);

    phpalI14443p4_Context &p4 = board.stack->p4;
    ReaderActivationA card_a{};
    fuzz_check(reader_stack_activate_a(board.stack.get(), &card_a) == 0,
               "the card model was not activated");
    fuzz_check(reader_stack_activate_4(board.stack.get(), 8, 0) == 0,
               "RATS and block protocol with the card model");
    const uint8_t *uid = card_a.uid;
    const uint8_t uid_len = card_a.uid_len;

    DesfireTag tag;
    fuzz_check(desfire_tag_open(&tag, uid, uid_len) == 0, "a session record for the card");
    desfire_file_settings_cache_clear_all();

    DesfireAid *aid = mifare_desfire_aid_new(AID);
    DesfireKey *key = library_key(scheme, key_bytes);
    fuzz_check(aid != nullptr && key != nullptr, "no AID or key");
    if (mifare_desfire_select_application(&p4, &tag, aid) == 0) {
        const int auth = desfire_authenticate_cmd(&p4, &tag, scheme.command, 1, key);
        if (auth == 0) {
            fuzz_check(tag.session_key != nullptr, "authenticated without a session key");
            read(p4, tag, read_at[0], read_at[1]);
            if (options & 0x20)
                read(p4, tag, 0, 0);
        } else {
            fuzz_check(tag.session_key == nullptr, "a failed authentication left a session key");
        }
    }
    desfire_key_free(key);
    std::free(aid);
    desfire_tag_release(&tag);
    return 0;
}
