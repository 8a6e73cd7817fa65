// Cloud frames: building, sending, receiving into the queue, replies, and the dispatcher's
// sending side.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "socket_opt_dispatch.h"
#include "socket_opt_fixture.h"

namespace {

using namespace std::chrono_literals;

// The header takes 16 bytes, with id and length in the last eight, highest byte first: 106 is 00
// 00 00 6A and 20 is 00 00 00 14. The payload follows at offset 16 and ends at 35, so byte 36 must
// keep its zero.
TEST(SocketOptBuild, HeaderIsMagicVersionAndBigEndianIdAndLength) {
    std::string payload(20, 'x');
    unsigned char out[64] = {0};
    ASSERT_EQ(build_pakedge(106, out, payload.c_str(), 20), 0);
    const unsigned char head[16] = {0x3C, 0x40, 0x23, 0x3E, 0x42, 0x30, 0x30, 0x31,
                                    0x00, 0x00, 0x00, 0x6A, 0x00, 0x00, 0x00, 0x14};
    EXPECT_EQ(memcmp(out, head, 16), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out) + 16, 20), payload);
    EXPECT_EQ(out[36], 0) << "nothing written past the payload";
}

TEST(SocketOptBuild, LimitAndAbsentBuffers) {
    // A whole frame may have 4096 bytes, 16 of header and 4080 of payload. The buffer is 16 bytes
    // larger than that, so a frame of 4081 that was built by mistake would still fit and fail the
    // checks instead of damaging memory.
    static char out[16 + 4096];
    std::string at_limit(4080, 'a'), over(4081, 'b');
    EXPECT_EQ(build_pakedge(106, out, at_limit.c_str(), 4080), 0);
    EXPECT_EQ(be32(std::string(out, 16), 12), 4080u);
    // The accepted frame left its header here; without clearing it, the check of the first byte
    // after the refusal would mean nothing.
    memset(out, 0, sizeof(out));
    EXPECT_EQ(build_pakedge(106, out, over.c_str(), 4081), 255);
    EXPECT_EQ(out[0], 0) << "a refused frame writes nothing";
    EXPECT_EQ(build_pakedge(106, nullptr, "x", 1), 255);
    EXPECT_EQ(build_pakedge(106, out, nullptr, 1), 255);
}

TEST(SocketOptSend, WholeBufferAndClosedPeer) {
    sock_pair sp;
    // Success is reported as 0, not as the number of bytes sent.
    ASSERT_EQ(socket_send(sp.box, "hello", 5), 0);
    EXPECT_EQ(sp.read_available(), "hello");
    sp.close_peer();
    // Fails instead of raising the broken-pipe signal (which would end this test binary).
    EXPECT_EQ(socket_send(sp.box, "hello", 5), -1);
}

TEST(SocketOptRecv, ExactCountOverPiecesAndZeroTerminated) {
    sock_pair sp;
    std::thread writer([&] {
        for (const char *piece : {"ab", "cde", "fghij"}) {
            std::this_thread::sleep_for(20ms);
            sp.write_all(piece);
        }
    });
    char buf[11];
    // With the buffer full of Z, the zero behind the ten characters can only come from recv_d.
    // Callers therefore need room for one byte more than they ask for.
    memset(buf, 'Z', sizeof(buf));
    // The pieces of 2, 3 and 5 bytes come 20 ms apart, so one read from the socket cannot be
    // enough; recv_d goes on until it has all ten.
    EXPECT_EQ(recv_d(sp.box, buf, 10), 10);
    writer.join();
    EXPECT_STREQ(buf, "abcdefghij");
}

TEST(SocketOptRecv, ZeroBytesSucceedAtOnceAndClosedPeerFails) {
    sock_pair sp;
    char buf[8] = "xxxxxxx";
    // Asking for nothing must not wait on the silent socket, but it still ends the buffer with a
    // zero.
    EXPECT_EQ(recv_d(sp.box, buf, 0), 0);
    EXPECT_EQ(buf[0], 0);
    sp.write_all("abc");
    sp.close_peer();
    // Three of the five bytes did arrive. A part of the data counts as a failure, not as a short
    // result.
    EXPECT_EQ(recv_d(sp.box, buf, 5), -1);
}

TEST(SocketOptRecv, TimedReceiveGivesUp) {
    sock_pair sp;
    char buf[17];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(recv_d_timed(sp.box, buf, 16, 200), -1);
    auto spent = std::chrono::steady_clock::now() - t0;
    // The limits are loose on both sides of the 200 ms: a little less for timer rounding, much
    // more for a busy machine.
    EXPECT_GE(spent, 150ms);
    EXPECT_LT(spent, 2s);
}

// One received byte sequence and what becomes of it. The result is 0 for a frame that was read, 1
// for one that was refused while the link can go on, and -1 when the link is lost.
struct recv_case_t {
    const char *name;
    std::string bytes;
    int link;
    int result;
    int queued;  // entries expected
    size_t len;  // payload length of the entry
};

class SocketOptServerRecv : public CloudLinkTest {};

TEST_F(SocketOptServerRecv, FramesIntoTheQueue) {
    const std::string big(4095, 'q');
    // With the link down a good frame still gives 0 but is not queued. Each of the four version
    // characters is wrong once, so a check that skips one of them is noticed. The row cut in the
    // payload announces 10 bytes and sends 3. 4095 is the largest payload accepted.
    const recv_case_t cases[] = {
        {"valid", cloud_frame(123, "{[d][r1][t:1,i:3,v:1]}"), 1, 0, 1, 22},
        {"link down", cloud_frame(123, "{[d][r1][t:1]}"), 0, 0, 0, 0},
        {"empty payload", cloud_frame(600, ""), 1, 0, 1, 0},
        {"largest payload", cloud_frame(210, big), 1, 0, 1, 4095},
        {"bad magic", cloud_frame(123, "abc", "<@#!"), 1, 1, 0, 0},
        {"bad version 0", cloud_frame(123, "abc", "<@#>", "C001"), 1, 1, 0, 0},
        {"bad version 1", cloud_frame(123, "abc", "<@#>", "B101"), 1, 1, 0, 0},
        {"bad version 2", cloud_frame(123, "abc", "<@#>", "B011"), 1, 1, 0, 0},
        {"bad version 3", cloud_frame(123, "abc", "<@#>", "B002"), 1, 1, 0, 0},
        {"cut in the payload", cloud_frame(123, "abc", "<@#>", "B001", 10), 1, -1, 0, 0},
        {"cut in the header", cloud_frame(123, "abc").substr(0, 9), 1, -1, 0, 0},
    };
    for (const recv_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        sock_pair sp;
        server_link_status = static_cast<uint8_t>(c.link);
        sp.write_all(c.bytes);
        // Only the cut frames need the end of the connection, which turns their missing bytes into
        // a failure instead of a wait. It comes after the write so that the bytes sent are there
        // to be read first.
        if (c.result < 0) sp.close_peer();
        EXPECT_EQ(server_sock_recv(sp.box), c.result);
        auto q = drain_queue();
        ASSERT_EQ(q.size(), static_cast<size_t>(c.queued));
        if (c.queued) {
            EXPECT_EQ(q[0].direction, 0);
            // The expected id is taken from bytes 8 to 11 of the frame itself, so the table need
            // not repeat it.
            EXPECT_EQ(q[0].msg_id, static_cast<int>(be32(c.bytes, 8)));
            EXPECT_EQ(q[0].data, c.bytes.substr(16));
            EXPECT_EQ(q[0].data.size(), c.len);
            EXPECT_TRUE(q[0].terminated);
        }
    }
}

// The five payload bytes of the refused frame have to be read away as well. If they stayed, the
// second call would take them for the start of a header.
TEST_F(SocketOptServerRecv, BadFrameIsConsumedAndTheNextIsRead) {
    sock_pair sp;
    sp.write_all(cloud_frame(123, "junk!", "<@#?") + cloud_frame(400, "{[d][r2]}"));
    EXPECT_EQ(server_sock_recv(sp.box), 1);
    EXPECT_EQ(server_sock_recv(sp.box), 0);
    auto q = drain_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].msg_id, 400);
    EXPECT_EQ(q[0].data, "{[d][r2]}");
}

TEST_F(SocketOptServerRecv, HeaderSplitOverWritesIsWaitedFor) {
    sock_pair sp;
    std::string f = cloud_frame(602, "{[d][r][|abc#]}");
    std::thread writer([&] {
        // The five marks give four writes: 3 bytes, 12 bytes, then the last header byte together
        // with the first payload byte, then the rest. Both a split header and a piece that crosses
        // its end are covered.
        const size_t cuts[] = {0, 3, 15, 17, f.size()};
        for (int i = 0; i + 1 < 5; i++) {
            std::this_thread::sleep_for(20ms);
            sp.write_all(f.substr(cuts[i], cuts[i + 1] - cuts[i]));
        }
    });
    EXPECT_EQ(server_sock_recv(sp.box), 0);
    writer.join();
    auto q = drain_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].data, "{[d][r][|abc#]}");
}

// One byte more than the largest payload ends the link. The header has been read by then, so the
// next byte on the socket is the first o of the payload.
TEST_F(SocketOptServerRecv, OversizeLengthDropsTheLinkWithoutReading) {
    sock_pair sp;
    // Announces 4096 bytes and sends them: the payload is left unread, nothing overruns.
    sp.write_all(cloud_frame(210, std::string(4096, 'o')));
    EXPECT_EQ(server_sock_recv(sp.box), -1);
    EXPECT_TRUE(drain_queue().empty());
    char c;
    EXPECT_EQ(recv(sp.box, &c, 1, MSG_DONTWAIT), 1) << "payload not consumed";
    EXPECT_EQ(c, 'o');

    sock_pair huge;
    // As a signed 32-bit number this length is -1, so it must be refused too and not pass as a
    // small one.
    huge.write_all(cloud_frame(210, "", "<@#>", "B001", 0xFFFFFFFFL));
    EXPECT_EQ(server_sock_recv(huge.box), -1);
}

class SocketOptReply : public CloudLinkTest {};

TEST_F(SocketOptReply, ReplyIsQueuedWhileTheLinkIsUp) {
    char rid[] = "req-7", ok[] = "ok";
    // The reply goes into the queue and not to a socket, which is why -1 will do here.
    socket_send_kc(-1, rid, ok);
    auto q = drain_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].direction, 1);
    EXPECT_EQ(q[0].msg_id, 200);
    EXPECT_EQ(q[0].data, cloud_frame(200, "{[00-11-22-33-44-55][req-7][ok]}"));

    server_link_status = 0;
    socket_send_kc(-1, rid, ok);
    // A reply made while the link is down is dropped, not kept for later.
    EXPECT_TRUE(drain_queue().empty());
}

// Fills the queue with 32 dummy inbound entries.
void fill_queue(void) {
    // Ids that count up let the tests check the order. The queue must be empty before, since a
    // producer waits when there is no space and nobody would make any.
    for (int i = 0; i < CBUF_CAPACITY; i++) queue_producer_add("x", 1, 9000 + i, 0);
}

std::vector<int> ids(const std::vector<queued_t> &q) {
    std::vector<int> out;
    for (const queued_t &e : q) out.push_back(e.msg_id);
    return out;
}

std::vector<int> filled_ids(void) {
    std::vector<int> out;
    for (int i = 0; i < CBUF_CAPACITY; i++) out.push_back(9000 + i);
    return out;
}

// A reply into a full queue waits beside it, and keeps its place ahead of an entry that another
// producer queues after it.
TEST_F(SocketOptReply, DispatcherReplyNeverWaitsForAFullQueueAndKeepsItsPlace) {
    fill_queue();
    std::vector<int> got;
    std::thread dispatcher([&] {
        queue_dispatcher_bind();
        char rid[] = "r", ok[] = "ok";
        // This thread is the only one that empties the queue, so if the call waited for space here
        // it would never return.
        socket_send_kc(-1, rid, ok);
        std::atomic<bool> later_done{false};
        std::thread later([&] {
            queue_producer_add("y", 1, 7777, 0);
            later_done = true;
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(later_done) << "the queue is full";
        // The dispatcher's lists belong to this thread: drain here.
        for (int i = 0; i < 400 && (got.size() <= CBUF_CAPACITY || !later_done); i++) {
            while (queue_msg_t *m = queue_dispatcher_poll()) {
                // Whoever polls an entry owns it and has to free both its data and the entry
                // itself.
                got.push_back(m->msg_id);
                free(m->data);
                free(m);
            }
            std::this_thread::sleep_for(5ms);
        }
        later.join();
        // The other producer may have added its entry after the last poll in the loop; once it is
        // joined, a final round is certain to find it.
        while (queue_msg_t *m = queue_dispatcher_poll()) {
            got.push_back(m->msg_id);
            free(m->data);
            free(m);
        }
    });
    dispatcher.join();
    // Expected are 9000 to 9031, then the reply 200, then 7777.
    std::vector<int> want = filled_ids();
    want.push_back(200);
    want.push_back(7777);
    EXPECT_EQ(got, want);
}

TEST_F(SocketOptReply, DispatcherGetsTheLockFromAProducerWaitingForSpace) {
    fill_queue();
    std::atomic<bool> producer_done{false}, dispatcher_done{false};
    std::thread producer([&] {
        // Takes the server lock and waits inside the full queue.
        socket_opt_queue_frame(106, "{[d][S2:1]}", 11, 106);
        producer_done = true;
    });
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(producer_done);
    std::thread dispatcher([&] {
        queue_dispatcher_bind();
        char rid[] = "r", ok[] = "ok";
        // Nobody else empties the queue: the test's main thread only waits. The call can return
        // only if it makes space while it waits for the lock, so that the producer can finish and
        // let go of it.
        socket_send_kc(-1, rid, ok);
        dispatcher_done = true;
        // Waits up to 2 seconds for the producer to return before draining, so that its report is
        // surely in the queue.
        for (int i = 0; i < 200 && !producer_done; i++) std::this_thread::sleep_for(10ms);
        // The report was queued before the reply, which waited for the lock it held.
        std::vector<int> want = filled_ids();
        want.push_back(106);
        want.push_back(200);
        EXPECT_EQ(ids(drain_queue()), want);
    });
    dispatcher.join();
    producer.join();
    EXPECT_TRUE(dispatcher_done);
    EXPECT_TRUE(producer_done);
}

// The dispatcher's entry points check their thread: another thread that takes an entry or
// queues a handler's reply is stopped (a debug build's check).
TEST_F(SocketOptReply, OnlyTheDispatchersThreadUsesItsEntryPoints) {
#ifdef NDEBUG
    // The check is an assert, which NDEBUG removes; the death tests would then find nothing that
    // stops the process.
    GTEST_SKIP() << "checked in debug builds";
#endif
    // This style starts the test program anew for each death test instead of only forking, which
    // suits a test that works with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    queue_dispatcher_bind();
    EXPECT_DEATH(std::thread([] { queue_dispatcher_poll(); }).join(), "dispatcher only");
    EXPECT_DEATH(std::thread([] {
                     char rid[] = "r", ok[] = "ok";
                     socket_send_kc(-1, rid, ok);
                 }).join(),
                 "dispatcher only");
    // The bound thread itself may poll, and an empty queue gives a null pointer without waiting.
    EXPECT_EQ(queue_dispatcher_poll(), nullptr);
}

class SocketOptDispatch : public CloudLinkTest {};

// Builds an entry as the queue would hand it out. It comes from calloc because socket_opt_dispatch
// takes it over and frees it. The data has one more byte than len says, a zero, so that it can be
// read as text.
queue_msg_t *make_entry(int direction, int msg_id, const std::string &data) {
    auto *m = static_cast<queue_msg_t *>(calloc(1, sizeof(queue_msg_t)));
    m->direction = direction;
    m->msg_id = msg_id;
    m->len = static_cast<int32_t>(data.size());
    m->data = static_cast<char *>(calloc(data.size() + 1, 1));
    memcpy(m->data, data.data(), data.size());
    return m;
}

TEST_F(SocketOptDispatch, OutboundFrameIsSentOnlyWhileTheLinkIsUp) {
    sock_pair sp;
    socket_link_set_sock(&socket_server, sp.box);
    std::string frame = cloud_frame(666, "{[00-11-22-33-44-55][]}");
    socket_opt_dispatch(make_entry(1, 666, frame));
    EXPECT_EQ(sp.read_available(), frame);

    server_link_status = 0;
    // The entry is used up although it is not sent, so each call needs a new one.
    socket_opt_dispatch(make_entry(1, 666, frame));
    EXPECT_EQ(sp.read_available(), "");

    server_link_status = 1;
    sp.close_peer();
    socket_opt_dispatch(make_entry(1, 666, frame));
    EXPECT_EQ(server_link_status, 0) << "a failed send marks the link down";
    // Takes the socket of this test out of the shared link before the pair goes away, so nothing
    // later uses its descriptor.
    socket_link_set_sock(&socket_server, -1);
}

TEST_F(SocketOptDispatch, InboundWithoutHandlerIsFreed) {
    testing::internal::CaptureStdout();
    socket_opt_dispatch(make_entry(0, 9999, "{[d][r][x:1]}"));
    socket_opt_dispatch(make_entry(0, 600, ""));
    // A direction other than 0 or 1 must be tolerated as well and must not stop the dispatcher.
    socket_opt_dispatch(make_entry(7, 106, "odd direction"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("get platform msgid: 9999!"), std::string::npos);
    EXPECT_EQ(out.find("600"), std::string::npos) << "600 is ignored silently";
}

}  // namespace
