// Two local nodes share the stand-in's key store: what one process wraps, another unwraps.
#include "zvl_sdk_fixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

using namespace zvltest;

namespace {

// One output line of a wrapping peer, split at the blank into the key identifier and the cipher
// text in hexadecimal.
struct Wrapped {
    std::string keyId;
    std::string cipherHex;
};

// The constructor starts the peer and returns at once, so two objects can run side by side. The
// object owns the pipe until finish() or the destructor closes it.
class PeerProcess {
public:
    PeerProcess(const std::string &account, const std::string &arguments)
    {
        // Only the program path is quoted. The account and the arguments reach the shell as they
        // stand, which is what splits "wrap nodeB 1" into three words.
        const std::string cmd = shellWord(ZVL_PEER_NODE_PATH) + " " + kOrgCode + " " + kOrgKey +
                                " " + appId() + " " + account + " " + arguments;
        pipe_ = popen(cmd.c_str(), "r");
    }
    // Waits for the process; its exit status and the lines it printed.
    int finish(std::vector<std::string> &lines)
    {
        // A failed popen ends here, and so does a second call of finish(), because the first one
        // clears the pipe.
        if (!pipe_) {
            return -1;
        }
        char buf[4096];
        // Reading to the end before pclose keeps a peer with much output from blocking on a full
        // pipe.
        while (fgets(buf, sizeof buf, pipe_)) {
            std::string line(buf);
            while (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            lines.push_back(line);
        }
        const int status = pclose(pipe_);
        // Cleared so that the destructor doesn't close the same pipe again.
        pipe_ = nullptr;
        // A peer ended by a signal has no exit status and gives -1, which differs from the 0, 1
        // and 2 it returns itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~PeerProcess()
    {
        if (pipe_) {
            pclose(pipe_);
        }
    }

private:
    FILE *pipe_ = nullptr;
};

// Each line becomes an entry, even an error line, so callers first check for exit status 0.
std::vector<Wrapped> parseWrapped(const std::vector<std::string> &lines)
{
    std::vector<Wrapped> out;
    for (const std::string &line : lines) {
        std::istringstream in(line);
        Wrapped w;
        in >> w.keyId >> w.cipherHex;
        out.push_back(w);
    }
    return out;
}

// Keeps the order of the pairs: the peer answers one line per pair, so output line i belongs to
// wrapped[i].
std::string unwrapArguments(const std::vector<Wrapped> &wrapped)
{
    std::string args = "unwrap";
    for (const Wrapped &w : wrapped) {
        args += " " + w.keyId + " " + w.cipherHex;
    }
    return args;
}

class ZvlKeyStore : public ZvlSdkTest {};

TEST_F(ZvlKeyStore, OneNodeWrapsAndAnotherProcessUnwraps)
{
    std::vector<std::string> lines;
    ASSERT_EQ(PeerProcess("nodeA", "wrap nodeB 1").finish(lines), 0);
    auto wrapped = parseWrapped(lines);
    ASSERT_EQ(wrapped.size(), 1u);

    // This process is node B.
    ASSERT_EQ(initAs("nodeB"), 0);
    // Two digits make one byte: "0a1b" gives two bytes, 0x0a from position 0 and 0x1b from
    // position 2.
    std::vector<uint8_t> cipher(wrapped[0].cipherHex.size() / 2);
    for (size_t i = 0; i < cipher.size(); ++i) {
        cipher[i] = static_cast<uint8_t>(std::stoul(wrapped[0].cipherHex.substr(2 * i, 2), nullptr, 16));
    }
    uint8_t plain[256];
    // Holds the capacity going in and the length of the plaintext coming out.
    uint32_t plainLen = sizeof plain;
    ASSERT_EQ(Zvl_SessionKeyDecrypt(wrapped[0].keyId.data(), cipher.data(),
                                    static_cast<uint32_t>(cipher.size()), plain, &plainLen),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), plainLen), "content key 0");

    // And back: B wraps for A, A unwraps in its own process.
    char peer[] = "nodeA";
    std::string key = "wrapped by B";
    uint8_t back[64];
    uint32_t backLen = sizeof back;
    char keyId[256] = {};
    ASSERT_EQ(Zvl_SessionKeyEncrypt(peer, reinterpret_cast<uint8_t *>(key.data()),
                                    static_cast<uint32_t>(key.size()), back, &backLen, keyId),
              0);
    std::string hex;
    char two[3];
    for (uint32_t i = 0; i < backLen; ++i) {
        std::snprintf(two, sizeof two, "%02x", back[i]);
        hex += two;
    }
    lines.clear();
    ASSERT_EQ(PeerProcess("nodeA", std::string("unwrap ") + keyId + " " + hex).finish(lines), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], key);

    // A third account shares neither key.
    lines.clear();
    // The peer reports a failed pair on its own line, goes on, and exits with 1 at the end.
    EXPECT_EQ(PeerProcess("nodeC", unwrapArguments(wrapped)).finish(lines), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error 0x00b0ffff");

    for (const auto &entry : std::filesystem::recursive_directory_iterator(workDir() + "/store")) {
        struct stat st {};
        // lstat judges a link itself and not its target. The mask 077 covers group and others:
        // 0600 passes, 0640 leaves 040.
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << entry.path() << " is owner-only";
    }
}

TEST_F(ZvlKeyStore, TwoNodesWrappingAtTheSameTimeUnwrapEachOthersKeys)
{
    // Both peers are started before either is waited for, so their wraps can overlap in the shared
    // store.
    PeerProcess a("nodeA", "wrap nodeB 20");
    PeerProcess b("nodeB", "wrap nodeA 20");
    std::vector<std::string> linesA, linesB;
    ASSERT_EQ(a.finish(linesA), 0);
    ASSERT_EQ(b.finish(linesB), 0);
    auto fromA = parseWrapped(linesA);
    auto fromB = parseWrapped(linesB);
    ASSERT_EQ(fromA.size(), 20u);
    ASSERT_EQ(fromB.size(), 20u);

    // The lists are crossed, since each node can unwrap only what the other wrapped for it.
    PeerProcess unwrapA("nodeA", unwrapArguments(fromB));
    PeerProcess unwrapB("nodeB", unwrapArguments(fromA));
    std::vector<std::string> plainA, plainB;
    ASSERT_EQ(unwrapA.finish(plainA), 0);
    ASSERT_EQ(unwrapB.finish(plainB), 0);
    ASSERT_EQ(plainA.size(), 20u);
    ASSERT_EQ(plainB.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(plainA[i], "content key " + std::to_string(i));
        EXPECT_EQ(plainB[i], "content key " + std::to_string(i));
    }
}

} // namespace
