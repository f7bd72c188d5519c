// MIFARE DESFire EV1 card model: the commands of the card level (version, memory, keys and key
// settings) and of applications; see desfire_ev1_card.h for the order of checks.
#include "sim/cards/desfire_ev1_card.h"

#include "sim/cards/desfire_ev1_card_util.h"

#include <algorithm>
#include <utility>

using namespace desfire_card_util;

// ---- card level -------------------------------------------------------------------------

Bytes DesfireEv1Card::cmd_get_version(const Bytes &command) {
    if (command.size() != 1)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    Bytes last;
    // Only the UID part of the last frame follows the claim; batch, week and year still come from
    // `version`. Setting the claim therefore changes this answer without changing uid().
    const std::vector<uint8_t> &id = version_uid_claim ? *version_uid_claim : uid();
    last.insert(last.end(), id.begin(), id.end());
    last.insert(last.end(), version.batch.begin(), version.batch.end());
    last.push_back(version.week);
    last.push_back(version.year);
    Bytes all(version.hardware.begin(), version.hardware.end());
    all.insert(all.end(), version.software.begin(), version.software.end());
    all.insert(all.end(), last.begin(), last.end());
    // The CMAC of an EV1 session covers the three frames' data and the final status.
    Bytes final_frame = ok(all);
    // Index 0 is the status, so this cuts the 7 hardware and 7 software bytes out of the 28 data
    // bytes. What stays is the status, UID (7), batch (5), week, year and whatever ok() appended
    // after the data. Building the frame from `last` alone would give a CMAC over the wrong bytes.
    final_frame.erase(final_frame.begin() + 1, final_frame.begin() + 1 + 14);
    // Frames left over from an earlier answer must go first, or they would be sent ahead of this
    // one's second frame.
    queued_frames_.clear();
    Bytes software = {DESFIRE_STATUS_ADDITIONAL_FRAME};
    software.insert(software.end(), version.software.begin(), version.software.end());
    queued_frames_.push_back(std::move(software));
    queued_frames_.push_back(std::move(final_frame));
    Bytes hardware = {DESFIRE_STATUS_ADDITIONAL_FRAME};
    hardware.insert(hardware.end(), version.hardware.begin(), version.hardware.end());
    return hardware;
}

Bytes DesfireEv1Card::cmd_get_free_memory(const Bytes &command) {
    if (command.size() != 1)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    Bytes data;
    put24(data, free_memory_bytes());
    return ok(data);
}

Bytes DesfireEv1Card::cmd_get_key_settings(const Bytes &command) {
    if (command.size() != 1)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const DesfireCardApplication *app = selected_app();
    const uint8_t settings = app ? app->key_settings : memory.picc_key_settings;
    // A null `app` means the PICC level, so the same test covers both levels: the listing bit
    // opens the settings to everyone, otherwise key 0 of the current level is needed.
    if (!(settings & KEY_SETTINGS_FREE_LISTING) && !master_authenticated())
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    // The key count shares its byte with the kind flags. It fits in the low four bits because
    // cmd_create_application accepts at most 14 keys. The PICC level has exactly one key.
    const uint8_t keys = app ? static_cast<uint8_t>(app->keys.size() | kind_flags(app->key_kind))
                             : static_cast<uint8_t>(0x01 | kind_flags(memory.picc_key_kind));
    return ok({settings, keys});
}

// Versions are given out without authentication at either level. At the PICC level only key 0
// exists; in an application the number is checked against its key list before it is used as an
// index.
Bytes DesfireEv1Card::cmd_get_key_version(const Bytes &command) {
    if (command.size() != 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const DesfireCardApplication *app = selected_app();
    const uint8_t key_no = command[1];
    if (app == nullptr) {
        if (key_no != 0)
            return fail(DESFIRE_STATUS_NO_SUCH_KEY);
        return ok({memory.picc_key.version});
    }
    if (key_no >= app->keys.size())
        return fail(DESFIRE_STATUS_NO_SUCH_KEY);
    return ok({app->keys[key_no].version});
}

// ChangeKeySettings: the master key of the level, settings changeable (bit 3); the new settings
// byte travels enciphered with its CRC.
Bytes DesfireEv1Card::cmd_change_key_settings(const Bytes &command) {
    if (command.size() < 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    DesfireCardApplication *app = selected_app();
    // A reference, so the assignment at the end writes straight into the application or the PICC
    // settings, whichever level is selected.
    uint8_t &settings = app ? app->key_settings : memory.picc_key_settings;
    if (!master_authenticated())
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    // The changeable bit lies in the very byte this command writes. Once a new value clears it,
    // this command refuses every later change at that level.
    if (!(settings & KEY_SETTINGS_CHANGEABLE))
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    const Unwrapped u = unwrap(MODE_ENCIPHERED, command, 1, 1);
    if (u.status != DESFIRE_STATUS_OK)
        return fail(u.status);
    settings = u.data[0];
    return ok();
}

// ChangeKey: who may change which key (settings bits 7-4 and bit 0), then the cryptogram: the new
// key (XORed with the old one when another key than the session's changes) [+ AES version] +
// CRC [+ CRC of the new key alone when another key changes] + zero fill.
Bytes DesfireEv1Card::cmd_change_key(const Bytes &command) {
    if (command.size() < 2)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    // This has to come first: the cryptogram's CRC size, block size and deciphering below all
    // depend on the session's scheme.
    if (session_.scheme == Scheme::None)
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    DesfireCardApplication *app = selected_app();
    const uint8_t key_byte = command[1];
    uint8_t key_no = key_byte;
    DesfireKeyKind kind;
    DesfireCardKey *target = nullptr;
    if (app == nullptr) {
        // At the PICC level the key byte also names the new key's kind: the low six bits are the
        // number, the top two the kind. 0x80 thus replaces key 0 with an AES key, while 0xC0 is
        // refused. An application's keys keep the kind chosen at its creation.
        key_no = key_byte & 0x3F;
        if (key_no != 0)
            return fail(DESFIRE_STATUS_NO_SUCH_KEY);
        switch (key_byte & 0xC0) {
        case 0x00:
            kind = DesfireKeyKind::Des2k;
            break;
        case 0x40:
            kind = DesfireKeyKind::K3Des;
            break;
        case 0x80:
            kind = DesfireKeyKind::Aes;
            break;
        default:
            return fail(DESFIRE_STATUS_PARAMETER_ERROR);
        }
        if (!master_authenticated())
            return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
        if (!(memory.picc_key_settings & KEY_SETTINGS_MASTER_CHANGEABLE))
            return fail(DESFIRE_STATUS_PERMISSION_DENIED);
        target = &memory.picc_key;
    } else {
        if (key_no >= app->keys.size())
            return fail(DESFIRE_STATUS_NO_SUCH_KEY);
        kind = app->key_kind;
        // The upper four bits say which key must be authenticated to change keys other than the
        // master. With settings 0x2F that is key 2; with 0x0F it is key 0. With FREE, each key can
        // be changed only under its own authentication. Key 0 ignores this field and goes by its
        // own settings bit.
        const unsigned change_key = app->key_settings >> 4;
        if (key_no == 0) {
            if (!master_authenticated())
                return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
            if (!(app->key_settings & KEY_SETTINGS_MASTER_CHANGEABLE))
                return fail(DESFIRE_STATUS_PERMISSION_DENIED);
        } else if (change_key == NO_KEY) {
            return fail(DESFIRE_STATUS_PERMISSION_DENIED);
        } else if (!authenticated_with(change_key == FREE ? key_no
                                                          : static_cast<uint8_t>(change_key))) {
            return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
        }
        target = &app->keys[key_no];
    }

    const bool same = session_.key_no == key_no;
    const size_t len = key_bytes(kind);
    const size_t ver = kind == DesfireKeyKind::Aes ? 1 : 0;
    const size_t crc = crc_bytes();
    // The exact length is known only now, as it depends on the key kind and the session. Another
    // AES key in an AES session takes 16 + 1 + 4 + 4 = 25 bytes, filled to 32, so the command is
    // 34 bytes. Another DES key in a native session takes 16 + 2 + 2 = 20, filled to 24, so 26.
    const size_t body = padded(len + ver + crc + (same ? 0 : crc), session_block());
    if (command.size() != 2 + body)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const Bytes plain = decipher_body(slice(command, 2, body));
    // `block` stays as it was sent, still XORed when another key changes, because the first CRC
    // covers that form. `new_key` becomes the real key, which the second CRC covers.
    const Bytes block = slice(plain, 0, len + ver);
    Bytes new_key = slice(block, 0, len);
    if (!same) {
        Bytes old = target->bytes;
        old.resize(len, 0x00);
        for (size_t i = 0; i < len; ++i)
            new_key[i] ^= old[i];
    }
    Bytes check;
    if (session_.scheme == Scheme::Native) {
        check = crc_a_bytes(block);
        if (!same) {
            const Bytes second = crc_a_bytes(new_key);
            check.insert(check.end(), second.begin(), second.end());
        }
    } else {
        // The command code and key byte travel outside the cryptogram, so the EV1 CRC covers them
        // too: a key byte altered on the way fails the check. The second CRC covers the bare key
        // only, without these bytes and without the AES version.
        Bytes covered = {command[0], key_byte};
        covered.insert(covered.end(), block.begin(), block.end());
        check = crc32_bytes(covered);
        if (!same) {
            const Bytes second = crc32_bytes(new_key);
            check.insert(check.end(), second.begin(), second.end());
        }
    }
    // A reader that XORed with a wrong old key gets through the first CRC but fails the second,
    // since `new_key` then comes out different. Nothing has been stored up to here, so a refusal
    // leaves the old key in force.
    if (slice(plain, len + ver, check.size()) != check ||
        !all_zero(plain, len + ver + check.size()))
        return fail(DESFIRE_STATUS_INTEGRITY_ERROR);

    target->bytes = new_key;
    // An AES key brings its version as the byte after the key. DES keys carry theirs in the parity
    // bits, so it is read from the key itself.
    target->version = ver ? block[len] : parity_version(new_key);
    if (app == nullptr)
        memory.picc_key_kind = kind;
    if (same) {
        // The session's own key is gone: so is the session, and the answer carries no CMAC.
        drop_session();
        return {DESFIRE_STATUS_OK};
    }
    return ok();
}

// ---- applications -----------------------------------------------------------------------

Bytes DesfireEv1Card::cmd_create_application(const Bytes &command) {
    if (command.size() != 6)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    if (selected_app() != nullptr)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    if (!(memory.picc_key_settings & KEY_SETTINGS_FREE_CREATE_DELETE) && !master_authenticated())
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    const uint32_t aid = get24(command, 1);
    // The last byte holds the key count in its low half and the key kind in its high half: 0x85
    // asks for five AES keys.
    const uint8_t keys = command[5] & 0x0F;
    const uint8_t flags = command[5] & 0xF0;
    // AID 0 cannot be created because selected_aid_ uses 0 for the PICC level.
    if (aid == 0 || keys == 0 || keys > 14 || (flags != 0x00 && flags != 0x40 && flags != 0x80))
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    // Duplicates are looked for before the count, so a full card still answers DE for an AID it
    // already holds.
    for (const DesfireCardApplication &app : memory.applications)
        if (app.aid == aid)
            return fail(DESFIRE_STATUS_DUPLICATE_ERROR);
    if (memory.applications.size() >= DESFIRE_MAX_APPLICATIONS)
        return fail(DESFIRE_STATUS_COUNT_ERROR);
    DesfireCardApplication app;
    app.aid = aid;
    app.key_settings = command[4];
    app.key_kind = flags == 0x40   ? DesfireKeyKind::K3Des
                   : flags == 0x80 ? DesfireKeyKind::Aes
                                   : DesfireKeyKind::Des2k;
    DesfireCardKey key;
    key.bytes.assign(key_bytes(app.key_kind), 0x00);
    app.keys.assign(keys, key);
    memory.applications.push_back(std::move(app));
    return ok();
}

// DeleteApplication: the PICC master key, or the application's own master key with the
// application selected.
Bytes DesfireEv1Card::cmd_delete_application(const Bytes &command) {
    if (command.size() != 4)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const uint32_t aid = get24(command, 1);
    // With an application selected, its master key can delete that application and no other. At
    // the PICC level the master key can delete any of them.
    const bool allowed = master_authenticated() && (selected_aid_ == 0 || selected_aid_ == aid);
    if (!allowed)
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    if (aid == 0)
        return fail(DESFIRE_STATUS_PARAMETER_ERROR);
    auto it = std::find_if(memory.applications.begin(), memory.applications.end(),
                           [aid](const DesfireCardApplication &a) { return a.aid == aid; });
    if (it == memory.applications.end())
        return fail(DESFIRE_STATUS_APPLICATION_NOT_FOUND);
    // The files go with the application, but used_bytes is left alone: their memory comes back
    // only with FormatPICC.
    memory.applications.erase(it);
    // The session belonged to a key that no longer exists, so the card falls back to the PICC
    // level and answers with a bare status.
    if (selected_aid_ == aid) {
        selected_aid_ = 0;
        drop_session();
        return {DESFIRE_STATUS_OK};
    }
    return ok();
}

// GetApplicationIDs: 19 AIDs per frame at most.
Bytes DesfireEv1Card::cmd_get_application_ids(const Bytes &command) {
    if (command.size() != 1)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    if (selected_app() != nullptr)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    if (!(memory.picc_key_settings & KEY_SETTINGS_FREE_LISTING) && !master_authenticated())
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    Bytes aids;
    for (const DesfireCardApplication &app : memory.applications)
        put24(aids, app.aid);
    // The stream is the AIDs plus what ok() appended after them, without the status byte, since
    // each frame gets its own. At 57 bytes a frame no AID is split, but a CMAC can be: 18 AIDs and
    // 8 CMAC bytes make 62, sent as 57 and 5.
    Bytes stream = aids;
    const Bytes answer = ok(aids);
    stream.insert(stream.end(), answer.begin() + 1 + static_cast<long>(aids.size()), answer.end());
    return queue_frames(stream, 57);
}

Bytes DesfireEv1Card::cmd_select_application(const Bytes &command) {
    if (command.size() != 4)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    const uint32_t aid = get24(command, 1);
    // The session ends before the AID is looked up, so selecting an unknown application also costs
    // the reader its authentication. selected_aid_ is written only once the AID has been found, or
    // is 0.
    drop_session();
    if (aid != 0 && std::none_of(memory.applications.begin(), memory.applications.end(),
                                 [aid](const DesfireCardApplication &a) { return a.aid == aid; }))
        return fail(DESFIRE_STATUS_APPLICATION_NOT_FOUND);
    drop_transaction();
    selected_aid_ = aid;
    return {DESFIRE_STATUS_OK};
}

// Formatting removes the applications and gives back all file memory. The PICC master key, its
// kind and its settings stay, so the session goes on and the answer comes from ok().
Bytes DesfireEv1Card::cmd_format_picc(const Bytes &command) {
    if (command.size() != 1)
        return fail(DESFIRE_STATUS_LENGTH_ERROR);
    if (selected_app() != nullptr)
        return fail(DESFIRE_STATUS_PERMISSION_DENIED);
    if (!master_authenticated())
        return fail(DESFIRE_STATUS_AUTHENTICATION_ERROR);
    memory.applications.clear();
    memory.used_bytes = 0;
    return ok();
}
