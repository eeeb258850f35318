// A stand-in for the kernel behind the netlink transport seam: it answers
// the family lookup, acknowledges changes, replays canned dumps and records
// every request it was sent.
#pragma once

extern "C" {
#include "netlink.h"
}

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace fake {

using Bytes = std::vector<uint8_t>;

// The bytes of a value as it lies in memory (host order), as the kernel
// reads it.
template <typename T> Bytes bytesOf(const T &value)
{
    // Copies the object's own memory, padding included, so it suits flat values; a pointer member
    // would be copied as an address.
    auto *p = reinterpret_cast<const uint8_t *>(&value);
    return Bytes(p, p + sizeof(value));
}

// Builds one netlink message with libmnl in a buffer larger than any reply.
class Message {
public:
    // nlh_ and the entries of nests_ point into buffer_, which therefore must not be resized. The
    // builder calls append at the current end of the message and return *this, so they are chained
    // in wire order: genl or extra first, then attributes.
    Message(uint16_t type, uint16_t flags, uint32_t seq, uint32_t portid = 0)
        : buffer_(1 << 16)
    {
        nlh_ = mnl_nlmsg_put_header(buffer_.data());
        nlh_->nlmsg_type = type;
        nlh_->nlmsg_flags = flags;
        nlh_->nlmsg_seq = seq;
        nlh_->nlmsg_pid = portid;
    }

    Message &genl(uint8_t cmd, uint8_t version)
    {
        auto *genl = static_cast<genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh_, sizeof(genlmsghdr)));
        genl->cmd = cmd;
        genl->version = version;
        return *this;
    }
    Message &extra(const void *data, size_t len)
    {
        // libmnl reserves the space, rounded up to 4 bytes and zeroed, and adds it to nlmsg_len
        // before the data is copied in.
        std::memcpy(mnl_nlmsg_put_extra_header(nlh_, len), data, len);
        return *this;
    }
    Message &attr(uint16_t type, const void *data, size_t len)
    {
        mnl_attr_put(nlh_, type, len, data);
        return *this;
    }
    Message &attr(uint16_t type, const Bytes &data) { return attr(type, data.data(), data.size()); }
    Message &u8(uint16_t type, uint8_t v) { return attr(type, &v, sizeof(v)); }
    Message &u16(uint16_t type, uint16_t v) { return attr(type, &v, sizeof(v)); }
    Message &u32(uint16_t type, uint32_t v) { return attr(type, &v, sizeof(v)); }
    Message &u64(uint16_t type, uint64_t v) { return attr(type, &v, sizeof(v)); }
    // Sends the terminating zero as part of the attribute: "ab" has a payload of 3 bytes.
    Message &strz(uint16_t type, const std::string &v) { return attr(type, v.c_str(), v.size() + 1); }
    // No payload; the presence of the attribute is the whole message.
    Message &flag(uint16_t type) { return attr(type, nullptr, 0); }
    Message &begin(uint16_t type)
    {
        // Open nests form a stack, and end() closes the innermost one by filling in its length.
        // Each begin() needs its end() before bytes() is taken, and end() must not be called with
        // no nest open.
        nests_.push_back(mnl_attr_nest_start(nlh_, type));
        return *this;
    }
    Message &end()
    {
        mnl_attr_nest_end(nlh_, nests_.back());
        nests_.pop_back();
        return *this;
    }
    Bytes bytes() const
    {
        // Copies only the nlmsg_len bytes in use, not the 64 KiB buffer. The copy is independent
        // of the builder, so a temporary chain may be converted straight to Bytes.
        auto *begin = reinterpret_cast<const uint8_t *>(nlh_);
        return Bytes(begin, begin + nlh_->nlmsg_len);
    }
    operator Bytes() const { return bytes(); }

private:
    std::vector<char> buffer_;
    nlmsghdr *nlh_;
    std::vector<nlattr *> nests_;
};

// code goes into the message unchanged, so errors are passed as negative errno values such as
// -ENOENT; 0 makes it an acknowledgement.
inline Bytes errorMessage(uint32_t seq, int32_t code, uint32_t portid = 0)
{
    nlmsgerr err{};
    err.error = code;
    // The echoed request consists of its header alone, so that is the length it states.
    err.msg.nlmsg_len = sizeof(nlmsghdr);
    err.msg.nlmsg_seq = seq;
    return Message(NLMSG_ERROR, 0, seq, portid).extra(&err, sizeof(err));
}

inline Bytes ack(uint32_t seq) { return errorMessage(seq, 0); }

// Ends a multipart dump; the four zero bytes are its status, meaning no error.
inline Bytes done(uint32_t seq) { return Message(NLMSG_DONE, NLM_F_MULTI, seq).extra("\0\0\0\0", 4); }

// Puts several messages into one datagram. No padding is added, since libmnl already rounds what
// Message builds up to 4 bytes.
inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The transport callbacks are static and find their object through current, so only one Kernel may
// be alive at a time. A send works out the whole answer at once and queues it in pending; each
// recv then takes one datagram from there.
class Kernel {
public:
    // Answers; each returns the datagrams for one request.
    using Answer = std::function<std::vector<Bytes>(const nlmsghdr *request)>;

    uint32_t portid = 4242;
    uint16_t familyId = 0x2a;
    uint32_t familyVersion = 3;
    bool familyPresent = true;
    // Stored in errno as it stands, so a positive value; setError goes into a reply and is
    // negative.
    int openError = 0;
    int32_t setError = 0;

    Answer lookup;    // default: the family reply and an acknowledgement
    Answer getDevice; // default: an empty dump
    Answer getLinks;  // default: an empty dump
    Answer setDevice; // default: an acknowledgement (or setError)

    // Requests from all sockets in the order sent; opening another socket does not clear them.
    std::vector<Bytes> sent;
    std::vector<int> buses;
    int opens = 0;
    int closes = 0;
    std::deque<Bytes> pending;

    Kernel()
    {
        current = this;
        netlink_set_transport(&table);
    }
    ~Kernel()
    {
        // Withdraws the table before this object, which holds it, goes away.
        netlink_set_transport(nullptr);
        current = nullptr;
    }
    // Both current and the registered table address refer to this very object, so a copy could not
    // take its place.
    Kernel(const Kernel &) = delete;
    Kernel &operator=(const Kernel &) = delete;

    // Requests of one type (a family id, GENL_ID_CTRL or RTM_GETLINK).
    std::vector<Bytes> sentOfType(uint16_t type) const
    {
        std::vector<Bytes> out;
        for (const Bytes &message : sent)
            if (reinterpret_cast<const nlmsghdr *>(message.data())->nlmsg_type == type)
                out.push_back(message);
        return out;
    }

    std::vector<Bytes> familyReply(const nlmsghdr *request) const
    {
        // An unregistered family is answered with an error alone, without the reply and the
        // acknowledgement that otherwise follow as two datagrams.
        if (!familyPresent)
            return { errorMessage(request->nlmsg_seq, -ENOENT) };
        Bytes reply = Message(GENL_ID_CTRL, 0, request->nlmsg_seq, portid)
                          .genl(CTRL_CMD_NEWFAMILY, 2)
                          .strz(CTRL_ATTR_FAMILY_NAME, TUNNEL_GENL_NAME)
                          .u16(CTRL_ATTR_FAMILY_ID, familyId)
                          .u32(CTRL_ATTR_VERSION, familyVersion)
                          .u32(CTRL_ATTR_HDRSIZE, 0);
        return { reply, ack(request->nlmsg_seq) };
    }

private:
    static inline Kernel *current = nullptr;
    static constexpr size_t kMaxRequests = 100000;

    std::vector<Bytes> answer(const nlmsghdr *request)
    {
        if (request->nlmsg_type == GENL_ID_CTRL)
            return lookup ? lookup(request) : familyReply(request);
        if (request->nlmsg_type == RTM_GETLINK)
            return getLinks ? getLinks(request) : std::vector<Bytes>{ done(request->nlmsg_seq) };
        // Any other type is taken as a request to the device family, whatever its id. Command 0
        // reads and the rest change something.
        auto *genl = static_cast<const genlmsghdr *>(mnl_nlmsg_get_payload(request));
        if (genl->cmd == 0)
            return getDevice ? getDevice(request) : std::vector<Bytes>{ done(request->nlmsg_seq) };
        if (setDevice)
            return setDevice(request);
        return { errorMessage(request->nlmsg_seq, setError) };
    }

    static void *open(int bus, uint32_t *portid)
    {
        if (current->openError) {
            errno = current->openError;
            return nullptr;
        }
        ++current->opens;
        current->buses.push_back(bus);
        // Drops what an earlier socket left unread, so a new one does not start with stale
        // replies.
        current->pending.clear();
        *portid = current->portid;
        return current;
    }
    static ssize_t send(void *, const void *buf, size_t len)
    {
        // A sender that never stops is a failure of the code under test.
        if (current->sent.size() >= kMaxRequests) {
            errno = E2BIG;
            return -1;
        }
        auto *bytes = static_cast<const uint8_t *>(buf);
        current->sent.emplace_back(bytes, bytes + len);
        // Only the first message in buf is looked at, so one send counts as one request.
        for (Bytes &datagram : current->answer(static_cast<const nlmsghdr *>(buf)))
            current->pending.push_back(std::move(datagram));
        return static_cast<ssize_t>(len);
    }
    static ssize_t recv(void *, void *buf, size_t len, bool *truncated)
    {
        if (current->pending.empty()) {
            // A real socket would block here; fail so a test cannot hang.
            errno = EAGAIN;
            return -1;
        }
        // A datagram is used up by one call even if it does not fit, as on a real socket: 5000
        // bytes read into 4096 return 4096, set truncated and lose the rest.
        Bytes datagram = std::move(current->pending.front());
        current->pending.pop_front();
        *truncated = datagram.size() > len;
        size_t n = std::min(len, datagram.size());
        std::memcpy(buf, datagram.data(), n);
        return static_cast<ssize_t>(n);
    }
    static void close(void *) { ++current->closes; }

    netlink_transport table{ open, send, recv, close };
};

} // namespace fake
