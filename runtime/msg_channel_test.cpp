#include "msg_channel.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "shmem.h"
#include "test_support.h"

namespace {

using test_support::TempDir;
using test_support::write_file;

// A channel on the heap at exactly its size, its text filled with junk, so
// that a missing terminator or a read past the end shows (under ASan).
std::unique_ptr<MSG_CHANNEL> junk_channel(char flag) {
    std::unique_ptr<MSG_CHANNEL> ch(new MSG_CHANNEL);
    memset(ch->text, 'z', sizeof ch->text);
    ch->full = flag;
    return ch;
}

TEST(MsgChannel, FullChannelDropsNewMessageAndKeepsOld) {
    auto ch = junk_channel(0);
    EXPECT_FALSE(ch->has_msg());
    EXPECT_TRUE(ch->send_msg("<quit/>"));
    EXPECT_TRUE(ch->has_msg());
    EXPECT_FALSE(ch->send_msg("<resume/>"));
    char buf[MSG_CHANNEL_BUF_SIZE];
    ASSERT_TRUE(ch->get_msg(buf));
    EXPECT_STREQ(buf, "<quit/>");
    EXPECT_FALSE(ch->has_msg());
    EXPECT_EQ(ch->full, 0);
}

TEST(MsgChannel, EmptyChannelLeavesBufferUntouched) {
    auto ch = junk_channel(0);
    char buf[MSG_CHANNEL_BUF_SIZE];
    memset(buf, '#', sizeof buf);
    EXPECT_FALSE(ch->get_msg(buf));
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));
}

TEST(MsgChannel, OverwriteReplacesUnreadMessage) {
    auto ch = junk_channel(0);
    ch->send_msg_overwrite("<heartbeat/>");
    EXPECT_TRUE(ch->has_msg());
    ch->send_msg_overwrite("<x/>");
    char buf[MSG_CHANNEL_BUF_SIZE];
    ASSERT_TRUE(ch->get_msg(buf));
    EXPECT_STREQ(buf, "<x/>");
    EXPECT_FALSE(ch->get_msg(buf));
}

// Every sender cuts to 1022 characters and terminates what it places, and
// the reader gives the text back whole.
TEST(MsgChannel, MessagesCutTo1022Characters) {
    struct Row {
        const char* name;
        size_t length;
        bool overwrite;
    };
    const Row rows[] = {
        {"empty", 0, false},          {"short", 17, false},  {"longest", 1022, false},
        {"one over", 1023, false},    {"long", 2000, false}, {"long overwrite", 2000, true},
        {"empty overwrite", 0, true},
    };
    for (const Row& row : rows) {
        auto ch = junk_channel(0);
        std::string msg;
        for (size_t i = 0; i < row.length; ++i) msg.push_back(static_cast<char>('a' + i % 26));
        if (row.overwrite) {
            ch->send_msg_overwrite(msg.c_str());
        } else {
            EXPECT_TRUE(ch->send_msg(msg.c_str())) << row.name;
        }
        std::unique_ptr<char[]> buf(new char[MSG_CHANNEL_BUF_SIZE]);
        ASSERT_TRUE(ch->get_msg(buf.get())) << row.name;
        EXPECT_EQ(std::string(buf.get()), msg.substr(0, MSG_CHANNEL_MAX_TEXT)) << row.name;
    }
}

// A client that forgot the terminator: the reader stops at the mailbox's
// end and still terminates the caller's buffer of 1023 bytes.
TEST(MsgChannel, UnterminatedTextStaysInsideMailbox) {
    auto ch = junk_channel(1);
    std::unique_ptr<char[]> buf(new char[MSG_CHANNEL_BUF_SIZE]);
    ASSERT_TRUE(ch->get_msg(buf.get()));
    EXPECT_EQ(std::string(buf.get()), std::string(MSG_CHANNEL_MAX_TEXT, 'z'));
    EXPECT_FALSE(ch->has_msg());
}

// One writer and one reader thread on one mailbox: every message arrives
// once, whole and in order. Under ThreadSanitizer this checks that the flag
// orders the text copies.
TEST(MsgChannel, WriterAndReaderThreadsPassEveryMessageInOrder) {
    constexpr int kMessages = 3000;
    auto ch = junk_channel(0);
    auto text_of = [](int i) { return std::to_string(i) + std::string(i % 900, 'm') + "."; };
    std::thread writer([&] {
        for (int i = 0; i < kMessages; ++i) {
            std::string msg = text_of(i);
            while (!ch->send_msg(msg.c_str())) std::this_thread::yield();
        }
    });
    char buf[MSG_CHANNEL_BUF_SIZE];
    int next = 0;
    while (next < kMessages) {
        if (!ch->get_msg(buf)) {
            std::this_thread::yield();
            continue;
        }
        if (text_of(next) != buf) {
            ADD_FAILURE() << "message " << next << " arrived as " << std::string(buf).substr(0, 40);
            break;
        }
        ++next;
    }
    writer.join();
    EXPECT_EQ(next, kMessages);
}

TEST(ChannelArea, ResetMsgsEmptiesEveryByte) {
    APP_CLIENT_SHM handle;
    EXPECT_EQ(handle.shm, nullptr);
    handle.reset_msgs();  // nothing attached: nothing to do
    std::unique_ptr<SHM_AREA> area(new SHM_AREA);
    memset(area.get(), 0xff, sizeof(SHM_AREA));
    handle.shm = area.get();
    handle.reset_msgs();
    const char* bytes = reinterpret_cast<const char*>(area.get());
    EXPECT_EQ(std::string(bytes, SHM_AREA_SIZE), std::string(SHM_AREA_SIZE, '\0'));
    EXPECT_FALSE(area->status_out.has_msg());
}

TEST(ChannelArea, AttachRefusesFileShorterThanArea) {
    TempDir dir("channel_area");
    ASSERT_TRUE(dir.ok());
    struct Row {
        const char* name;
        long size;  // -1: no file
        int expected;
    };
    const Row rows[] = {
        {"missing", -1, ERR_SHMGET}, {"empty", 0, ERR_SHMGET}, {"one short", 8191, ERR_SHMGET},
        {"exact", 8192, 0},          {"longer", 12000, 0},
    };
    for (const Row& row : rows) {
        std::string path = dir.path(row.name);
        if (row.size >= 0) write_file(path, std::string(static_cast<size_t>(row.size), '\0'));
        SHM_AREA* area = reinterpret_cast<SHM_AREA*>(&area);
        EXPECT_EQ(attach_shared_area_file(path.c_str(), &area), row.expected) << row.name;
        if (row.expected != 0) {
            EXPECT_EQ(area, nullptr) << row.name;
            continue;
        }
        ASSERT_NE(area, nullptr) << row.name;
        // The last mailbox is in the mapping and reaches the file.
        EXPECT_TRUE(area->trickle_in.send_msg("<have_trickle_down/>")) << row.name;
        EXPECT_EQ(detach_shmem_mmap(area, SHM_AREA_SIZE), 0) << row.name;
        std::string content = test_support::read_file(path);
        ASSERT_EQ(content.size(), static_cast<size_t>(row.size)) << row.name;
        EXPECT_EQ(content[7168], 1) << row.name;
        EXPECT_STREQ(content.c_str() + 7169, "<have_trickle_down/>") << row.name;
    }
}

// The client's side and the application's side in two processes, each with
// its own mapping of the file: an order goes in, an answer comes out.
TEST(ChannelArea, RoundTripBetweenProcesses) {
    TempDir dir("channel_area");
    ASSERT_TRUE(dir.ok());
    std::string path = dir.path(MMAPPED_FILE_NAME);
    void* p = nullptr;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), SHM_AREA_SIZE, &p), 0);
    SHM_AREA* client = static_cast<SHM_AREA*>(p);
    ASSERT_TRUE(client->control_in.send_msg("<quit/>"));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SHM_AREA* app = nullptr;
        char order[MSG_CHANNEL_BUF_SIZE];
        bool ok = attach_shared_area_file(path.c_str(), &app) == 0 &&
                  app->control_in.get_msg(order) &&
                  app->status_out.send_msg((std::string("got ") + order).c_str());
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_FALSE(client->control_in.has_msg());
    char reply[MSG_CHANNEL_BUF_SIZE];
    ASSERT_TRUE(client->status_out.get_msg(reply));
    EXPECT_STREQ(reply, "got <quit/>");
    EXPECT_EQ(detach_shmem_mmap(p, SHM_AREA_SIZE), 0);
}

}  // namespace
