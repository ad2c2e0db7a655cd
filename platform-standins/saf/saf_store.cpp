/*
 * Keeps keys as small text files in a private directory, one file per key ID under "keys", with
 * one machine secret beside them. KeyStore::open must succeed first, as save, load and
 * platformSecret refuse to work while `dir_` is empty. These three take a lock on a file in the
 * directory, which orders them between processes. Writes go through a temporary file and a rename,
 * and reads accept only regular files owned by the current user.
 */
#include "saf_store.h"

#include "PemkoSafApi.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace pemko_standin {

namespace {

// Holds the store's lock file for one read-modify step; shared for readers.
class StoreLock {
public:
    StoreLock(const std::string &dir, bool exclusive)
    {
        // Each object opens the file itself, and flock belongs to that open file, so two objects
        // exclude each other even within one process. The constructor cannot return an error;
        // callers have to test ok().
        fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    ~StoreLock()
    {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool readPrivateFile(const std::string &path, std::string &text)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    // The checks are made on the open descriptor, so they hold for the very file that is read,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size > 65536) {
        ::close(fd);
        return false;
    }
    text.assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // If the file ended early, the unread zero bytes are cut off.
    text.resize(got);
    return true;
}

// Writes owner-only under a temporary name and renames, so a reader sees all or nothing.
bool writePrivateFile(const std::string &dir, const std::string &name, const std::string &text)
{
    unsigned char rnd[8];
    if (RAND_bytes(rnd, sizeof rnd) != 1) {
        return false;
    }
    const std::string tmp = dir + "/.tmp-" + hexEncode(rnd, sizeof rnd);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    size_t put = 0;
    bool ok = true;
    while (put < text.size()) {
        ssize_t n = ::write(fd, text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        put += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so the final name does not appear ahead of its
    // content. `ok` stands last so that fsync and close run even after a failed write.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Splits at the first '=' of each line. Lines without one are skipped, and for a repeated name the
// last value wins.
std::map<std::string, std::string> parseLines(const std::string &text)
{
    std::map<std::string, std::string> fields;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(pos, end - pos);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            fields[line.substr(0, eq)] = line.substr(eq + 1);
        }
        pos = end + 1;
    }
    return fields;
}

// Names are stored as hex so that a newline or '=' in an account cannot break the line format:
// "a=b" becomes 613D62.
std::string hexText(const std::string &s)
{
    return hexEncode(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

bool textFromHex(const std::string &hex, std::string &out)
{
    if (hex.size() % 2 != 0) {
        return false;
    }
    out.assign(hex.size() / 2, '\0');
    return hexDecode(hex, reinterpret_cast<uint8_t *>(out.data()), out.size());
}

} // namespace

std::string hexEncode(const uint8_t *data, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 0x0F]);
    }
    return s;
}

// The text must have exactly two digits per byte, in either case. On a bad digit the bytes before
// it have already been written, so `out` must not be used after false.
bool hexDecode(const std::string &text, uint8_t *out, size_t n)
{
    if (text.size() != n * 2) {
        return false;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < n; ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool KeyStore::ensurePrivateDir(const std::string &path)
{
    if (path.empty()) {
        return false;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st {};
    // lstat does not follow a link, so a link to a directory is refused, as is a directory of
    // another user.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        return false;
    }
    return true;
}

// IDs become file names. Allowing only digits and capitals keeps '/' and '.' out, so an ID cannot
// point outside the keys directory.
bool KeyStore::isWellFormedKeyId(const std::string &keyId)
{
    if (keyId.size() < 3 || keyId.size() > 64) {
        return false;
    }
    for (char c : keyId) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

int KeyStore::open(const std::string &dir)
{
    if (!ensurePrivateDir(dir) || !ensurePrivateDir(dir + "/keys")) {
        return SAR_FILEERR;
    }
    // Set only when both directories are usable, since a non-empty `dir_` marks the store as open.
    dir_ = dir;
    return SAR_OK;
}

int KeyStore::save(const std::string &keyId, const StoredKey &key)
{
    if (dir_.empty()) {
        return SAR_NOTINITIALIZEERR;
    }
    std::string text = "kind=" + key.kind + "\nowner=" + hexText(key.owner) + "\npeer=" +
                       hexText(key.peer) + "\ngroup=" + hexText(key.group) +
                       "\nkey=" + hexEncode(key.key.data(), key.key.size()) + "\n";
    StoreLock lock(dir_, true);
    const bool ok = lock.ok() && writePrivateFile(dir_ + "/keys", keyId, text);
    OPENSSL_cleanse(text.data(), text.size());
    return ok ? SAR_OK : SAR_FILEERR;
}

int KeyStore::load(const std::string &keyId, StoredKey &key) const
{
    if (dir_.empty()) {
        return SAR_NOTINITIALIZEERR;
    }
    if (!isWellFormedKeyId(keyId)) {
        return SAR_KEYNOTFOUNDERR;
    }
    std::string text;
    {
        StoreLock lock(dir_, false);
        if (!lock.ok()) {
            return SAR_FILEERR;
        }
        if (!readPrivateFile(dir_ + "/keys/" + keyId, text)) {
            return SAR_KEYNOTFOUNDERR;
        }
    }
    auto fields = parseLines(text);
    OPENSSL_cleanse(text.data(), text.size());
    StoredKey k;
    k.kind = fields["kind"];
    // Empty owner, peer or group values decode to empty strings and are valid. A missing key line
    // fails, because hexDecode wants 32 digits.
    const bool ok = textFromHex(fields["owner"], k.owner) && textFromHex(fields["peer"], k.peer) &&
                    textFromHex(fields["group"], k.group) &&
                    hexDecode(fields["key"], k.key.data(), k.key.size());
    OPENSSL_cleanse(fields["key"].data(), fields["key"].size());
    if (!ok) {
        return SAR_FILEERR;
    }
    // `key` is written only after all fields have decoded, so a failed load leaves the caller's
    // record unchanged.
    key = k;
    OPENSSL_cleanse(k.key.data(), k.key.size());
    return SAR_OK;
}

int KeyStore::platformSecret(std::array<uint8_t, 32> &secret)
{
    if (dir_.empty()) {
        return SAR_NOTINITIALIZEERR;
    }
    // Exclusive even for reading, because this call may create the secret. A second process waits
    // here and then reads the one just written, so both use the same value.
    StoreLock lock(dir_, true);
    if (!lock.ok()) {
        return SAR_FILEERR;
    }
    std::string text;
    if (readPrivateFile(dir_ + "/platform.key", text)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        const bool ok = hexDecode(text, secret.data(), secret.size());
        OPENSSL_cleanse(text.data(), text.size());
        return ok ? SAR_OK : SAR_FILEERR;
    }
    // The read fails both for an absent file and for one it refused. Only an absent file is
    // created; an existing one is never replaced.
    struct stat st {};
    if (::lstat((dir_ + "/platform.key").c_str(), &st) == 0) {
        return SAR_FILEERR; // there, but not a file of ours
    }
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
        return SAR_GENRANDERR;
    }
    text = hexEncode(secret.data(), secret.size()) + "\n";
    const bool ok = writePrivateFile(dir_, "platform.key", text);
    OPENSSL_cleanse(text.data(), text.size());
    return ok ? SAR_OK : SAR_FILEERR;
}

unsigned KeyStore::countKeys() const
{
    unsigned n = 0;
    if (DIR *d = ::opendir((dir_ + "/keys").c_str())) {
        while (dirent *e = ::readdir(d)) {
            // Skips "." and ".." as well as temporary files, whose names contain characters that
            // no key ID may have.
            if (isWellFormedKeyId(e->d_name)) {
                ++n;
            }
        }
        ::closedir(d);
    }
    return n;
}

} // namespace pemko_standin
