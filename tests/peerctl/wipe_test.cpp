// Key material must not survive in freed memory. This test replaces free and
// realloc for the whole process (libc's own calls included): while a
// command runs, every block given back is scanned for marker keys as raw
// bytes, base64 and hex text, and realloc always moves, so a block that
// still holds a key when it is freed or moved is caught.
#include "daemon_process.h"
#include "fake_kernel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>

extern "C" {
#include "encoding.h"
#include "ipc.h"
#include "subcommands.h"
}

using fake::Bytes;
using fake::Message;

namespace {

// One key in the three forms in which it can lie in memory.
struct Marker {
    uint8_t raw[KEY_LEN];
    char base64[KEY_BASE64_LEN];
    char hex[KEY_HEX_LEN];
};

Marker markers[3]; // private, preshared, header protection
// Raised only while leaksOf runs a command, so blocks the tests themselves free at other times are
// not counted.
bool scanning = false;
int leaks = 0;

void makeMarkers()
{
    for (int m = 0; m < 3; ++m) {
        // The steps 29, 31 and 33 are odd, so the 32 bytes within a key all differ after the cut
        // to eight bits. The keys start at 0x5b, 0x8c and 0xbd.
        for (int i = 0; i < KEY_LEN; ++i)
            markers[m].raw[i] = static_cast<uint8_t>(0x5b + m * 0x31 + i * (29 + 2 * m));
        key_to_base64(markers[m].base64, markers[m].raw);
        key_to_hex(markers[m].hex, markers[m].raw);
    }
}

bool contains(const void *block, size_t size, const void *chunk, size_t length)
{
    return size >= length && memmem(block, size, chunk, length);
}

// Any quarter of a key's bytes or texts counts: a line cut short leaks too.
bool holdsMarker(const void *block, size_t size)
{
    for (const Marker &m : markers) {
        // A quarter is 8 of the 32 raw bytes, 11 of the 44 base64 characters or 16 of the 64 hex
        // digits. Quarters start at fixed places in the key, so a shorter remnant can be missed,
        // but any run of 15 raw bytes contains a whole one.
        for (int q = 0; q < 4; ++q) {
            if (contains(block, size, m.raw + q * 8, 8) || contains(block, size, m.base64 + q * 11, 11) ||
                contains(block, size, m.hex + q * 16, 16))
                return true;
        }
    }
    return false;
}

using FreeFunction = void (*)(void *);
FreeFunction realFree = nullptr;

// Runs before main. RTLD_NEXT skips the free defined in this program and finds the next one,
// libc's; without it realFree would lead back here and recurse forever.
__attribute__((constructor)) void resolveFree() { realFree = reinterpret_cast<FreeFunction>(dlsym(RTLD_NEXT, "free")); }

} // namespace

extern "C" void free(void *block)
{
    if (!block)
        return;
    if (!realFree)
        return; // only while dlsym itself runs: leaked, never reused
    // The requested size is not known here, so the usable size is scanned, which may include a few
    // bytes beyond it. The scan must come before the release, and it must not allocate or free, or
    // it would enter this function again.
    if (scanning && holdsMarker(block, malloc_usable_size(block)))
        ++leaks;
    realFree(block);
}

// Never resizes in place: it allocates, copies and gives the old block to the free above, which
// scans it. A buffer that grows while it holds a key is therefore noticed each time.
extern "C" void *realloc(void *block, size_t size)
{
    if (!block)
        return malloc(size);
    // A size of zero releases the block, scan included, and returns null.
    if (!size) {
        free(block);
        return nullptr;
    }
    // If this fails, the old block is left as it was and still belongs to the caller.
    void *moved = malloc(size);
    if (!moved)
        return nullptr;
    size_t old = malloc_usable_size(block);
    // Copies the smaller of the two sizes: shrinking to 50 bytes copies 50, while growing copies
    // the whole usable part of the old block.
    memcpy(moved, block, old < size ? old : size);
    free(block);
    return moved;
}

namespace {

// Runs a command with its output thrown away; the number of freed or moved
// blocks that still held a key.
int leaksOf(const std::function<void()> &command)
{
    // Empties the buffers before the switch, so that earlier output is not lost in /dev/null.
    fflush(stdout);
    fflush(stderr);
    int out = dup(STDOUT_FILENO), err = dup(STDERR_FILENO), null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    leaks = 0;
    scanning = true;
    // A check that fails inside the command still fails the test, but its message goes to
    // /dev/null with the rest of the output.
    command();
    // Flushed before the descriptors are restored, or the command's buffered output would appear
    // in the test log.
    fflush(stdout);
    fflush(stderr);
    scanning = false;
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    close(out);
    close(err);
    close(null);
    return leaks;
}

// Picks the command by its first argument; a name other than show, showconf or set runs setconf.
// The vector is taken by value because the commands get a writable argument array.
int run(std::vector<const char *> argv)
{
    const std::string name = argv[0];
    int argc = static_cast<int>(argv.size());
    if (name == "show")
        return show_main(argc, argv.data());
    if (name == "showconf")
        return showconf_main(argc, argv.data());
    if (name == "set")
        return set_main(argc, argv.data());
    return setconf_main(argc, argv.data());
}

// A kernel that answers from replies built beforehand: nothing it does
// frees a copy of a key while the scan runs.
class StillKernel {
public:
    // Builds all replies with sequence 0, which is accepted for any request, so they need no
    // change when they are sent. The dump holds the private and header protection markers at
    // device level and the preshared one inside its single peer. The object then installs itself
    // as the transport, so only one may be in use at a time.
    StillKernel()
    {
        family_ = Message(GENL_ID_CTRL, 0, 0).genl(CTRL_CMD_NEWFAMILY, 2).u16(CTRL_ATTR_FAMILY_ID, kFamily).u32(CTRL_ATTR_VERSION, 3);
        ack_ = fake::ack(0);
        Bytes peerKey(32, 0x77);
        dump_ = fake::concat({ Message(kFamily, NLM_F_MULTI, 0)
                                   .genl(0, 3)
                                   .strz(2, "wipe0")
                                   .attr(3, markers[0].raw, KEY_LEN)
                                   .attr(26, markers[2].raw, KEY_LEN)
                                   .begin(8)
                                   .begin(0)
                                   .attr(1, peerKey)
                                   .attr(2, markers[1].raw, KEY_LEN)
                                   .end()
                                   .end(),
                               fake::done(0) });
        current = this;
        netlink_set_transport(&table_);
    }
    ~StillKernel() { netlink_set_transport(nullptr); }

private:
    static constexpr uint16_t kFamily = 0x2a;
    // The transport functions are static and reach the object through this pointer.
    static inline StillKernel *current = nullptr;

    static void *open(int, uint32_t *portid)
    {
        *portid = 1;
        // Each open starts with an empty queue, so replies left unread on one socket cannot reach
        // the next.
        current->queued_ = 0;
        current->next_ = 0;
        return current;
    }
    static ssize_t send(void *, const void *buf, size_t len)
    {
        auto *request = static_cast<const nlmsghdr *>(buf);
        auto *genl = static_cast<const genlmsghdr *>(mnl_nlmsg_get_payload(request));
        StillKernel *k = current;
        // A family lookup is answered by the family and an acknowledgement, command 0 by the
        // device dump, and other requests by an acknowledgement alone. Only pointers are queued,
        // so no key is copied here.
        if (request->nlmsg_type == GENL_ID_CTRL) {
            k->queue_[k->queued_++] = &k->family_;
            k->queue_[k->queued_++] = &k->ack_;
        } else if (genl->cmd == 0) {
            k->queue_[k->queued_++] = &k->dump_;
        } else {
            k->queue_[k->queued_++] = &k->ack_;
        }
        return static_cast<ssize_t>(len);
    }
    static ssize_t recv(void *, void *buf, size_t len, bool *truncated)
    {
        StillKernel *k = current;
        // With nothing left to read it fails at once rather than block.
        if (k->next_ == k->queued_) {
            errno = EAGAIN;
            return -1;
        }
        const Bytes *reply = k->queue_[k->next_++];
        *truncated = reply->size() > len;
        // Copies no more than the caller's buffer holds; the cut is reported through truncated.
        memcpy(buf, reply->data(), std::min(len, reply->size()));
        return static_cast<ssize_t>(std::min(len, reply->size()));
    }
    static void close(void *) {}

    Bytes family_, ack_, dump_;
    // Holds what is queued between two opens, not over the whole test, and nothing checks the
    // bound of 16.
    const Bytes *queue_[16] = {};
    size_t queued_ = 0, next_ = 0;
    netlink_transport table_{ open, send, recv, close };
};

class Files {
public:
    Files()
    {
        char folder[] = "/tmp/peerctl-wipe-XXXXXX";
        dir_ = mkdtemp(folder);
        paths_.reserve(16); // the paths handed out stay where they are
    }
    // The files go first, since rmdir removes only an empty folder. A name written twice is listed
    // twice, and its second unlink simply fails.
    ~Files()
    {
        for (const std::string &path : paths_)
            unlink(path.c_str());
        rmdir(dir_.c_str());
    }
    const char *write(const std::string &name, const std::string &text)
    {
        paths_.push_back(dir_ + "/" + name);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // a command opens the file.
        std::ofstream(paths_.back()) << text;
        return paths_.back().c_str();
    }

private:
    std::string dir_;
    std::vector<std::string> paths_;
};

class Wipe : public ::testing::Test {
protected:
    // The markers must exist before a test writes them to files or starts a scan. The variables
    // are fixed so that the environment of the caller cannot change what the commands print.
    static void SetUpTestSuite()
    {
        makeMarkers();
        setenv("WG_COLOR_MODE", "never", 1);
        setenv("WG_HIDE_KEYS", "never", 1);
    }
};

TEST_F(Wipe, KernelBackEndShowAndSet)
{
    StillKernel kernel;
    Files files;
    // Adds up to 44 characters, the length of a 32 byte key in base64, and contains no marker.
    const std::string peer = std::string(32, 'A') + "AAAAAAAAAAA=";
    const char *priv = files.write("priv", std::string(markers[0].base64) + "\n");
    const char *psk = files.write("psk", std::string(markers[1].base64) + "\n");
    const char *hpk = files.write("hpk", std::string(markers[2].base64) + "\n");
    const std::string peerSection = "\n[Peer]\nPublicKey = " + peer + "\nPresharedKey = " + markers[1].base64 + "\n";
    const struct {
        const char *name;
        std::string text;
    } confs[] = {
        // A long comment after the key lines makes a line reader grow its buffer.
        { "long line after the keys", "[Interface]\nPrivateKey = " + std::string(markers[0].base64) +
                                          "\nHeaderProtectionKey = " + markers[2].base64 + "\n#" +
                                          std::string(400, 'c') + peerSection },
        // The key line itself outgrows a small buffer, which then moves.
        { "long key line", "[Interface]\nPrivateKey = " + std::string(markers[0].base64) + " # " +
                               std::string(200, 'c') + "\nHeaderProtectionKey = " + markers[2].base64 + peerSection },
    };

    // The inner check wants the command to succeed, the outer one that no block was given back
    // with a key in it. A command that failed early could otherwise pass without having handled a
    // key.
    EXPECT_EQ(leaksOf([] { EXPECT_EQ(run({ "show", "wipe0" }), 0); }), 0) << "show";
    EXPECT_EQ(leaksOf([] { EXPECT_EQ(run({ "show", "wipe0", "dump" }), 0); }), 0) << "show dump";
    EXPECT_EQ(leaksOf([] { EXPECT_EQ(run({ "showconf", "wipe0" }), 0); }), 0) << "showconf";
    EXPECT_EQ(leaksOf([&] {
                  EXPECT_EQ(run({ "set", "wipe0", "private-key", priv, "header-protection-key", hpk, "peer",
                                  peer.c_str(), "preshared-key", psk }),
                            0);
              }),
              0)
        << "set";
    for (const auto &c : confs) {
        // Written before the scan starts, as the test's own buffers hold the keys too and would be
        // counted when freed.
        const char *conf = files.write("wipe.conf", c.text);
        EXPECT_EQ(leaksOf([&] { EXPECT_EQ(run({ "setconf", "wipe0", conf }), 0); }), 0) << "setconf: " << c.name;
    }
}

TEST_F(Wipe, SocketReaderAndWriter)
{
    if (!privateRun())
        GTEST_SKIP() << "needs root for a private /run";
    const struct {
        const char *name;
        std::string reply;
    } replies[] = {
        { "long lines after the keys",
          std::string("private_key=") + markers[0].hex + "\nlisten_port=1\n" + "header_protection_key=" + markers[2].hex +
              "\ni1=" + std::string(400, 'x') + "\npublic_key=" + std::string(64, '7') + "\npreshared_key=" +
              markers[1].hex + "\npersistent_keepalive_interval=" + std::string(400, 'y') + "\nerrno=0\n\n" },
        // Nothing after the last key line is long enough to overwrite it.
        { "short lines after the keys", std::string("header_protection_key=") + markers[2].hex +
                                            "\nlisten_port=1\npublic_key=" + std::string(64, '7') +
                                            "\npreshared_key=" + markers[1].hex + "\nprivate_key=" + markers[0].hex +
                                            "\nerrno=0\n\n" },
    };
    Files files;
    const char *priv = files.write("priv", std::string(markers[0].base64) + "\n");

    for (const auto &r : replies) {
        // Lives for one pass of the loop, so the next reply comes from a fresh daemon under the
        // same name.
        Daemon daemon("wipe1", "errno=0\n\n", r.reply);
        ASSERT_TRUE(daemon.started);
        // Reads and frees the device directly, which separates leaks of the reader from those of
        // the show command checked next.
        EXPECT_EQ(leaksOf([] {
                      tunnel_device *dev = nullptr;
                      EXPECT_EQ(userspace_get_device(&dev, "wipe1"), 0);
                      free_tunnel_device(dev);
                  }),
                  0)
            << "socket reader: " << r.name;
        EXPECT_EQ(leaksOf([] { EXPECT_EQ(run({ "show", "wipe1" }), 0); }), 0) << "show: " << r.name;
        EXPECT_EQ(leaksOf([&] { EXPECT_EQ(run({ "set", "wipe1", "private-key", priv }), 0); }), 0)
            << "set: " << r.name;
    }
}

// The scan itself finds a key left in a freed block.
TEST_F(Wipe, ScanFindsAnUnwipedBlock)
{
    EXPECT_EQ(leaksOf([] {
                  // The volatile pointer keeps the compiler from dropping the allocation and the
                  // copy, whose result is never read.
                  char *volatile copy = static_cast<char *>(malloc(100));
                  // Copies hex digits 16 to 39, which cover the second quarter whole and half of
                  // the third. The offset of 30 shows that the place within the block does not
                  // matter, and the block counts once.
                  memcpy(copy + 30, markers[1].hex + 16, 24);
                  free(copy);
              }),
              1);
}

} // namespace
