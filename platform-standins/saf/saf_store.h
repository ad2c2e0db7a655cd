// Key store of the stand-in: one directory shared by the processes of one machine, so that a
// key made by one local node can be looked up by another. Files are owner-only, written to a
// temporary name and renamed, and every read-modify step holds a lock file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace pemko_standin {

struct StoredKey {
    std::string kind;   // "session" or "group"
    std::string owner;  // account that made the key
    std::string peer;   // session keys: the peer account
    std::string group;  // group keys: the group ID
    std::array<uint8_t, 16> key{};
};

class KeyStore {
public:
    // Creates or checks the directory; a link, another user's directory or a failure to create
    // it answers SAR_FILEERR.
    int open(const std::string &dir);
    const std::string &dir() const { return dir_; }

    int save(const std::string &keyId, const StoredKey &key);
    // SAR_KEYNOTFOUNDERR when no key of that id exists.
    int load(const std::string &keyId, StoredKey &key) const;
    // Machine-wide secret of the MAC data, made on first use.
    int platformSecret(std::array<uint8_t, 32> &secret);
    unsigned countKeys() const;

    // The directory rule of the store and of its key folder: made owner-only when missing;
    // refused when it is a link, not a directory or owned by another user.
    static bool ensurePrivateDir(const std::string &path);
    // Key IDs are names of files; only what the stand-in itself issues is accepted.
    static bool isWellFormedKeyId(const std::string &keyId);

private:
    std::string dir_;
};

std::string hexEncode(const uint8_t *data, size_t n);
bool hexDecode(const std::string &text, uint8_t *out, size_t n);

} // namespace pemko_standin
