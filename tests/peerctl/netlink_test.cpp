/*
 * Drives the opening of the generic netlink socket against a scripted kernel that records what is
 * sent and hands back prepared datagrams. A test sets fields or the lookup callback of a
 * fake::Kernel first, then calls mnlg_socket_open, which sends the family request and reads the
 * replies. Successful lookups are checked for the id, version and port they keep, failing ones for
 * the errno they leave and for a closed socket. The last tests cover the message size setting and
 * a lookup without the scripted kernel.
 */
#include "fake_kernel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

using fake::Bytes;
using fake::Message;

namespace {

// One successful lookup: the kernel reports the version as 32 bits, while the socket must keep the
// 8-bit value in version.
struct Lookup {
    const char *name;
    uint32_t reported;
    uint8_t version;
};

class FamilyLookup : public ::testing::TestWithParam<Lookup> {};

TEST_P(FamilyLookup, KeepsIdAndLowByteOfVersion)
{
    fake::Kernel kernel;
    kernel.familyVersion = GetParam().reported;
    // Read before the open, since the request's sequence number must lie between this clock
    // reading and a later one.
    time_t before = time(nullptr);
    mnlg_socket *nlg = mnlg_socket_open();
    ASSERT_NE(nlg, nullptr) << strerror(errno);
    EXPECT_EQ(nlg->id, kernel.familyId);
    EXPECT_EQ(nlg->version, GetParam().version);
    EXPECT_EQ(nlg->portid, kernel.portid);
    EXPECT_EQ(kernel.buses, std::vector<int>{ NETLINK_GENERIC });

    ASSERT_EQ(kernel.sent.size(), 1u);
    const Bytes &request = kernel.sent[0];
    auto *nlh = reinterpret_cast<const nlmsghdr *>(request.data());
    EXPECT_EQ(nlh->nlmsg_type, GENL_ID_CTRL);
    EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(nlh->nlmsg_pid, 0u);
    EXPECT_GE(nlh->nlmsg_seq, static_cast<uint32_t>(before));
    EXPECT_LE(nlh->nlmsg_seq, static_cast<uint32_t>(time(nullptr)));
    // The request is rebuilt with the sequence number it was sent with, the one field that changes
    // from run to run, so all the bytes can be compared at once, padding included.
    Bytes expected = Message(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, nlh->nlmsg_seq)
                         .genl(CTRL_CMD_GETFAMILY, 1)
                         .strz(CTRL_ATTR_FAMILY_NAME, "amneziawg");
    EXPECT_EQ(request, expected);

    mnlg_socket_close(nlg);
    EXPECT_EQ(kernel.closes, 1);
}

// In the last case 0x0102 is 258, and cutting it to eight bits leaves 2.
INSTANTIATE_TEST_SUITE_P(Versions, FamilyLookup,
                         ::testing::Values(Lookup{ "v0", 0, 0 }, Lookup{ "v1", 1, 1 }, Lookup{ "v2", 2, 2 },
                                           Lookup{ "v3", 3, 3 }, Lookup{ "highBytesDropped", 0x0102, 2 }),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FamilyLookup, PreparedRequestsCarryFamilyIdAndVersion)
{
    fake::Kernel kernel;
    kernel.familyVersion = 2;
    mnlg_socket *nlg = mnlg_socket_open();
    ASSERT_NE(nlg, nullptr);
    nlmsghdr *nlh = mnlg_msg_prepare(nlg, 1, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
    EXPECT_EQ(nlh->nlmsg_type, kernel.familyId);
    EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
    // The prepared header must carry the socket's own current sequence number, so that replies can
    // be matched to it.
    EXPECT_EQ(nlh->nlmsg_seq, nlg->seq);
    EXPECT_EQ(nlh->nlmsg_len, NLMSG_HDRLEN + sizeof(genlmsghdr));
    auto *genl = static_cast<genlmsghdr *>(mnl_nlmsg_get_payload(nlh));
    EXPECT_EQ(genl->cmd, 1);
    EXPECT_EQ(genl->version, 2);
    mnlg_socket_close(nlg);
}

// Every failing lookup closes its socket and leaves errno as the caller sees it.
struct FailedLookup {
    const char *name;
    // Returns the datagrams to hand back, one per element. It gets the request so that a case can
    // copy its sequence number or falsify it on purpose.
    std::function<std::vector<Bytes>(const fake::Kernel &, const nlmsghdr *)> reply;
    int error;
};

// Builds a family reply whose attributes the caller chooses, followed by an acknowledgement in a
// datagram of its own. Cases use it to leave out or distort a single attribute while the rest of
// the exchange stays normal.
std::vector<Bytes> familyWith(const fake::Kernel &kernel, const nlmsghdr *request,
                              const std::function<void(Message &)> &attributes)
{
    Message message(GENL_ID_CTRL, 0, request->nlmsg_seq, kernel.portid);
    message.genl(CTRL_CMD_NEWFAMILY, 2);
    attributes(message);
    return { message, fake::ack(request->nlmsg_seq) };
}

class FailingLookup : public ::testing::TestWithParam<FailedLookup> {};

TEST_P(FailingLookup, ReportsMappedError)
{
    fake::Kernel kernel;
    kernel.lookup = [&](const nlmsghdr *request) { return GetParam().reply(kernel, request); };
    // Cleared so that an errno left by an earlier case cannot pass for the expected one.
    errno = 0;
    EXPECT_EQ(mnlg_socket_open(), nullptr);
    EXPECT_EQ(errno, GetParam().error) << strerror(errno);
    EXPECT_EQ(kernel.opens, 1);
    EXPECT_EQ(kernel.closes, 1);
}

const FailedLookup failedLookups[] = {
    { "familyUnknown",
      [](const fake::Kernel &, const nlmsghdr *r) -> std::vector<Bytes> {
          // The only code here that is translated: an unknown family arrives as ENOENT and is
          // reported as an unsupported protocol.
          return { fake::errorMessage(r->nlmsg_seq, -ENOENT) };
      },
      EPROTONOSUPPORT },
    { "otherErrorKept",
      [](const fake::Kernel &, const nlmsghdr *r) -> std::vector<Bytes> {
          return { fake::errorMessage(r->nlmsg_seq, -EPERM) };
      },
      EPERM },
    { "positiveCodeTakenAsMagnitude",
      [](const fake::Kernel &, const nlmsghdr *r) -> std::vector<Bytes> {
          // Netlink errors are normally negative; a positive 13 must give the same errno as -13
          // would.
          return { fake::errorMessage(r->nlmsg_seq, EACCES) };
      },
      EACCES },
    { "ackWithoutFamily",
      [](const fake::Kernel &, const nlmsghdr *r) -> std::vector<Bytes> { return { fake::ack(r->nlmsg_seq) }; },
      ENOSYS },
    { "missingVersion",
      [](const fake::Kernel &k, const nlmsghdr *r) {
          // Only the id arrives before the acknowledgement. Both id and version are needed, so the
          // lookup fails although the kernel reported no error.
          return familyWith(k, r, [&](Message &m) { m.u16(CTRL_ATTR_FAMILY_ID, k.familyId); });
      },
      ENOSYS },
    { "missingId",
      [](const fake::Kernel &k, const nlmsghdr *r) {
          return familyWith(k, r, [&](Message &m) { m.u32(CTRL_ATTR_VERSION, 3); });
      },
      ENOSYS },
    { "idOfWrongSizeEndsReading",
      [](const fake::Kernel &k, const nlmsghdr *r) {
          return familyWith(k, r, [&](Message &m) {
              // The id comes as four bytes where two are expected. The version before it is good,
              // but without an id the lookup is still incomplete.
              m.u32(CTRL_ATTR_VERSION, 3).u32(CTRL_ATTR_FAMILY_ID, k.familyId);
          });
      },
      ENOSYS },
    { "typeAboveTenEndsReading",
      [](const fake::Kernel &k, const nlmsghdr *r) {
          return familyWith(k, r, [&](Message &m) {
              // Attribute 11 stands between the id and the version. Reading stops there, so the
              // version behind it is never taken and the lookup counts as incomplete.
              m.u16(CTRL_ATTR_FAMILY_ID, k.familyId).u32(11, 0).u32(CTRL_ATTR_VERSION, 3);
          });
      },
      ENOSYS },
    { "truncatedDatagram",
      [](const fake::Kernel &k, const nlmsghdr *r) {
          return familyWith(k, r, [&](Message &m) {
              // The 9000 byte attribute exceeds the receive size, which is at most 8192 by
              // default, so the datagram is cut. This must fail even though id and version come
              // first and would fit.
              m.u16(CTRL_ATTR_FAMILY_ID, k.familyId).u32(CTRL_ATTR_VERSION, 3).attr(CTRL_ATTR_OPS, Bytes(9000));
          });
      },
      ENOSPC },
    { "wrongSequence",
      [](const fake::Kernel &, const nlmsghdr *r) -> std::vector<Bytes> {
          // Code 0 makes this an acknowledgement, which alone would end in ENOSYS as above; EPROTO
          // shows that the sequence check comes first.
          return { fake::errorMessage(r->nlmsg_seq + 1, 0) };
      },
      EPROTO },
    { "wrongPortId",
      [](const fake::Kernel &k, const nlmsghdr *r) -> std::vector<Bytes> {
          // Again a plain acknowledgement, with only the port off by one, so that ESRCH can come
          // from nothing but the port check.
          return { fake::errorMessage(r->nlmsg_seq, 0, k.portid + 1) };
      },
      ESRCH },
    { "interruptedDump",
      [](const fake::Kernel &k, const nlmsghdr *r) -> std::vector<Bytes> {
          // The attributes are complete and valid; the interrupted flag alone must make the lookup
          // fail.
          return { Message(GENL_ID_CTRL, NLM_F_MULTI | NLM_F_DUMP_INTR, r->nlmsg_seq, k.portid)
                       .genl(CTRL_CMD_NEWFAMILY, 2)
                       .u16(CTRL_ATTR_FAMILY_ID, k.familyId)
                       .u32(CTRL_ATTR_VERSION, 3) };
      },
      EINTR },
    { "shortErrorMessage",
      [](const fake::Kernel &, const nlmsghdr *r) -> std::vector<Bytes> {
          // Carries four bytes, while an error message needs a four byte code and the 16 byte
          // header of the request it answers, 20 in all.
          return { Message(NLMSG_ERROR, 0, r->nlmsg_seq).extra("\0\0\0\0", 4) };
      },
      EBADMSG },
    { "doneCarryingError",
      [](const fake::Kernel &, const nlmsghdr *r) -> std::vector<Bytes> {
          // A multipart done message may end with a status of its own, and a negative one has to
          // be reported like an error message.
          int32_t code = -EBUSY;
          return { Message(NLMSG_DONE, NLM_F_MULTI, r->nlmsg_seq).extra(&code, sizeof(code)) };
      },
      EBUSY },
    { "smallestErrorCode",
      [](const fake::Kernel &, const nlmsghdr *r) -> std::vector<Bytes> {
          // This value has no positive counterpart in 32 bits, so negating it would overflow. It
          // must be caught before that.
          return { fake::errorMessage(r->nlmsg_seq, INT32_MIN) };
      },
      EPROTO },
    { "codeBeyondErrorNumbers",
      [](const fake::Kernel &, const nlmsghdr *r) -> std::vector<Bytes> {
          // The kernel's error numbers end at 4095, so 4096 is the first magnitude that cannot be
          // an errno.
          return { fake::errorMessage(r->nlmsg_seq, -4096) };
      },
      EPROTO },
    { "noReplyAtAll", [](const fake::Kernel &, const nlmsghdr *) { return std::vector<Bytes>{}; }, EAGAIN },
};

INSTANTIATE_TEST_SUITE_P(Replies, FailingLookup, ::testing::ValuesIn(failedLookups),
                         [](const auto &info) { return std::string(info.param.name); });

// Replies from port 0 or with sequence 0 are the kernel's own and accepted.
TEST(FamilyLookup, AcceptsKernelPortAndZeroSequence)
{
    // Tries the four combinations, since each check has to let zero through whatever the other
    // field holds.
    for (bool zeroSeq : { false, true })
        for (bool zeroPort : { false, true }) {
            fake::Kernel kernel;
            kernel.lookup = [&](const nlmsghdr *r) -> std::vector<Bytes> {
                uint32_t seq = zeroSeq ? 0 : r->nlmsg_seq;
                return { Message(GENL_ID_CTRL, 0, seq, zeroPort ? 0 : kernel.portid)
                             .genl(CTRL_CMD_NEWFAMILY, 2)
                             .u16(CTRL_ATTR_FAMILY_ID, kernel.familyId)
                             .u32(CTRL_ATTR_VERSION, 1),
                         fake::ack(seq) };
            };
            mnlg_socket *nlg = mnlg_socket_open();
            ASSERT_NE(nlg, nullptr) << zeroSeq << zeroPort << strerror(errno);
            EXPECT_EQ(nlg->version, 1);
            mnlg_socket_close(nlg);
        }
}

// A done message with a zero value, without the multipart flag or with more
// than one value just ends the receive.
TEST(FamilyLookup, SkipsNoopAndOverrunAndStopsAtPlainDone)
{
    // Sequence 0 is accepted for any request, so these endings can be built before a request and
    // its number exist.
    const Bytes endings[] = {
        Message(NLMSG_DONE, 0, 0).extra("\x05\0\0\0", 4), // not multipart: no error report
        Message(NLMSG_DONE, NLM_F_MULTI, 0).extra("\0\0\0\0", 4),
        Message(NLMSG_DONE, NLM_F_MULTI, 0).extra("\x05\0\0\0\0\0\0\0", 8), // not exactly one value
    };
    for (const Bytes &end : endings) {
        fake::Kernel kernel;
        kernel.lookup = [&](const nlmsghdr *r) -> std::vector<Bytes> {
            Bytes family = Message(GENL_ID_CTRL, 0, r->nlmsg_seq)
                               .genl(CTRL_CMD_NEWFAMILY, 2)
                               .u16(CTRL_ATTR_FAMILY_ID, 77)
                               .u32(CTRL_ATTR_VERSION, 2);
            // Four messages share one datagram: the family is found only if the reader steps over
            // the three before it. The ending follows in a second datagram, and the lookup must
            // succeed whichever of the three it is.
            return { fake::concat({ Message(NLMSG_NOOP, 0, 0), Message(NLMSG_OVERRUN, 0, 0),
                                    Message(7, 0, 0), family }),
                     end };
        };
        mnlg_socket *nlg = mnlg_socket_open();
        ASSERT_NE(nlg, nullptr) << strerror(errno);
        EXPECT_EQ(nlg->id, 77);
        mnlg_socket_close(nlg);
    }
}

TEST(FamilyLookup, SocketFailureKeepsSystemError)
{
    fake::Kernel kernel;
    // Makes the open itself fail, so there is no socket to send on and the system's errno must
    // come through unchanged.
    kernel.openError = EACCES;
    EXPECT_EQ(mnlg_socket_open(), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(kernel.sent.empty());
}

TEST(MessageSize, SmallerOfPageAndEightKilobytes)
{
    long page = sysconf(_SC_PAGESIZE);
    // With 4096 byte pages the result is 4096; with 64 KiB pages the limit of 8192 applies.
    EXPECT_EQ(netlink_message_size(), static_cast<size_t>(std::min(page, 8192L)));
    netlink_set_message_size(512);
    EXPECT_EQ(netlink_message_size(), 512u);
    // Zero brings back the default. It also undoes the override for tests that run later in this
    // process, as the size outlives the call that set it.
    netlink_set_message_size(0);
    EXPECT_EQ(netlink_message_size(), static_cast<size_t>(std::min(page, 8192L)));
}

// Builds no fake::Kernel, so the result depends on the machine: where the family exists the test
// closes its socket and is skipped.
TEST(RealKernel, FamilyIsAbsentHere)
{
    errno = 0;
    mnlg_socket *nlg = mnlg_socket_open();
    if (nlg) {
        mnlg_socket_close(nlg);
        GTEST_SKIP() << "this kernel has the tunnel family loaded";
    }
    EXPECT_EQ(errno, EPROTONOSUPPORT) << strerror(errno);
}

} // namespace
