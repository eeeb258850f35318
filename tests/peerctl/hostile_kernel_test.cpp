// Replies a hostile or broken kernel could send, replayed from the fuzzing
// finds kept as seeds of the netlink fuzz target: every reader fails cleanly
// and the commands end with status 1 instead of crashing or hanging.
#include "fake_kernel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

extern "C" {
#include "ipc.h"
#include "subcommands.h"
}

using fake::Bytes;

namespace {

Bytes fixture(const std::string &name)
{
    std::ifstream in(std::string(DWEX_SOURCE_DIR) + "/tests/fuzz/corpus/netlink_reply/" + name, std::ios::binary);
    // EXPECT rather than ASSERT, because the function returns a value. A file that cannot be
    // opened marks the test failed and yields empty bytes.
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A reader that loops on a reply would hang the suite: end it instead.
class Watchdog {
public:
    // SIGALRM ends the whole process by default. A process has a single alarm, so the destructor
    // cancels it and each test starts with its own 60 seconds.
    Watchdog() { alarm(60); }
    ~Watchdog() { alarm(0); }
};

struct Outcome {
    int status;
    std::string out, err;
};

// Runs a command in this process, with argv[0] choosing the entry point: "showconf" or, for
// anything else, show.
Outcome command(std::vector<const char *> argv)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = argv[0] == std::string("showconf") ? showconf_main(static_cast<int>(argv.size()), argv.data())
                                                   : show_main(static_cast<int>(argv.size()), argv.data());
    // Pushes text still held by stdio out to the captured stream before it is collected.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    return { status, out, testing::internal::GetCapturedStderr() };
}

// Fixture file names, which also supply the names of the test instances.
const char *const kMalformed[] = { "length-above-2gib.bin", "length-wraps.bin", "error-int-min.bin" };

class MalformedReply : public ::testing::TestWithParam<const char *> {};

TEST_P(MalformedReply, EveryReaderFailsWithProtocolError)
{
    Watchdog watchdog;
    const Bytes reply = fixture(GetParam());
    // Gives the same bytes for every request. It refers to reply, which therefore has to outlive
    // each kernel using it.
    auto answer = [&](const nlmsghdr *) { return std::vector<Bytes>{ reply }; };

    {
        // Every reader gets a kernel in its own block. The previous one must be destroyed before
        // the next is built, since its destructor clears the shared pointer and the transport.
        fake::Kernel kernel;
        kernel.lookup = answer;
        errno = 0;
        EXPECT_EQ(mnlg_socket_open(), nullptr);
        EXPECT_EQ(errno, EPROTO) << strerror(errno);
    }
    {
        fake::Kernel kernel;
        // The family lookup keeps its default answer here and below, so the failure comes from the
        // device or link request and not from opening the socket.
        kernel.getDevice = answer;
        tunnel_device *dev = nullptr;
        EXPECT_EQ(kernel_get_device(&dev, "hostile0"), -EPROTO);
        // After a failure the caller holds no device and has nothing to free.
        EXPECT_EQ(dev, nullptr);
    }
    {
        fake::Kernel kernel;
        kernel.setDevice = answer;
        tunnel_device dev{};
        strcpy(dev.name, "hostile0");
        EXPECT_EQ(kernel_set_device(&dev), -EPROTO);
    }
    {
        fake::Kernel kernel;
        kernel.getLinks = answer;
        // Starts out zeroed, so freeing the buffer is valid even if the call never allocated one.
        string_list list{};
        EXPECT_EQ(kernel_get_wireguard_interfaces(&list), -EPROTO);
        free(list.buffer);
    }
}

TEST_P(MalformedReply, CommandsEndWithStatusOne)
{
    Watchdog watchdog;
    const Bytes reply = fixture(GetParam());
    fake::Kernel kernel;
    kernel.getDevice = [&](const nlmsghdr *) { return std::vector<Bytes>{ reply }; };
    // The list of interfaces comes from the link dump rather than the device dump, so both have to
    // give the bad reply.
    kernel.getLinks = kernel.getDevice;

    // One kernel serves all three commands, as it builds an answer anew for each request.
    Outcome show = command({ "show", "hostile0" });
    EXPECT_EQ(show.status, 1);
    EXPECT_EQ(show.out, "");
    EXPECT_EQ(show.err, "Unable to access interface: Protocol error\n");

    Outcome conf = command({ "showconf", "hostile0" });
    EXPECT_EQ(conf.status, 1);
    EXPECT_EQ(conf.err, "Unable to access interface: Protocol error\n");

    Outcome list = command({ "show", "interfaces" });
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.err, "Unable to list interfaces: Protocol error\n");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MalformedReply, ::testing::ValuesIn(kMalformed),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // extension and the hyphens go: "length-above-2gib.bin" becomes
                             // "lengthabove2gib".
                             std::string name = info.param;
                             name = name.substr(0, name.find('.'));
                             std::erase(name, '-');
                             return name;
                         });

// Pairs a recorded reply with the field name that the error message has to contain.
struct Unprintable {
    const char *fixture;
    const char *field;
};

class UnprintableValue : public ::testing::TestWithParam<Unprintable> {};

// showconf's text is fed to setconf: a value that would not read back as
// itself fails the command instead of printing an extra or a refused line.
TEST_P(UnprintableValue, ShowconfFailsNamingTheField)
{
    Watchdog watchdog;
    const Bytes reply = fixture(GetParam().fixture);
    fake::Kernel kernel;
    kernel.getDevice = [&](const nlmsghdr *) { return std::vector<Bytes>{ reply }; };

    // The empty output matters as much as the status: no part of a configuration may be printed
    // before the bad value is noticed.
    Outcome conf = command({ "showconf", "hostile0" });
    EXPECT_EQ(conf.status, 1);
    EXPECT_EQ(conf.out, "");
    EXPECT_EQ(conf.err, "Unable to show " + std::string(GetParam().field) +
                            ": its value does not read back as configuration text\n");
    // The machine listings still hand the values on.
    EXPECT_EQ(command({ "show", "hostile0", "dump" }).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, UnprintableValue,
                         ::testing::Values(Unprintable{ "i1-line-break.bin", "I1" }, Unprintable{ "i5-empty.bin", "I5" },
                                           Unprintable{ "h1-range-9-3.bin", "H1" }),
                         [](const auto &info) { return std::string(info.param.field); });

TEST(UnprintableValue, KeepaliveRangeOutOfOrder)
{
    Watchdog watchdog;
    fake::Kernel kernel;
    kernel.getDevice = [](const nlmsghdr *r) -> std::vector<Bytes> {
        // Built by hand as two datagrams, the device part and the end of the dump, both echoing
        // the request's sequence number. The value 9 | 3 << 16 is 0x00030009, with 9 in the low
        // half and 3 in the high half, so the range runs backwards.
        return { fake::Message(0x2a, NLM_F_MULTI, r->nlmsg_seq)
                     .genl(0, 3)
                     .begin(8)
                     .begin(0)
                     .attr(1, Bytes(32, 7))
                     .u32(5, 9 | 3 << 16)
                     .end()
                     .end(),
                 fake::done(r->nlmsg_seq) };
    };
    Outcome conf = command({ "showconf", "hostile0" });
    EXPECT_EQ(conf.status, 1);
    EXPECT_EQ(conf.out, "");
    EXPECT_EQ(conf.err, "Unable to show PersistentKeepalive: its value does not read back as configuration text\n");
}

// A well-formed reply after all: the datagram checks refuse nothing real.
TEST(WellFormedReply, FullDeviceIsRead)
{
    Watchdog watchdog;
    // This one datagram has to carry the complete dump, because another receive would find the
    // queue empty and fail with EAGAIN.
    const Bytes reply = fixture("device-full.bin");
    fake::Kernel kernel;
    kernel.getDevice = [&](const nlmsghdr *) { return std::vector<Bytes>{ reply }; };
    tunnel_device *dev = nullptr;
    // Stops the test on failure, since the lines below dereference dev.
    ASSERT_EQ(kernel_get_device(&dev, "hostile0"), 0) << strerror(errno);
    EXPECT_EQ(dev->listen_port, 51820);
    ASSERT_NE(dev->first_peer, nullptr);
    // Follows the list to its second entry, where a prefix length of 0 must be kept as a real
    // value.
    EXPECT_EQ(dev->first_peer->first_allowedip->next_allowedip->cidr, 0);
    free_tunnel_device(dev);
}

} // namespace
