// A mailbox filled with arbitrary bytes by the other side, the flag set.
// Properties checked: taking the message never reads past the mailbox or
// writes past a buffer of exactly 1023 bytes (the sanitizers see both, as
// the mailbox and the buffer are heap blocks of their exact sizes); the
// message taken is the text up to its first zero byte, cut to 1022
// characters, and the mailbox is then empty; sent again, it arrives
// unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "msg_channel.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<MSG_CHANNEL> ch(new MSG_CHANNEL);
    // Short inputs are padded with a non-zero byte, so that texts without a
    // terminator are common.
    memset(ch.get(), 'p', sizeof(MSG_CHANNEL));
    memcpy(ch.get(), data, size < sizeof(MSG_CHANNEL) ? size : sizeof(MSG_CHANNEL));
    ch->full = 1;
    const size_t expected = strnlen(ch->text, MSG_CHANNEL_MAX_TEXT);

    std::unique_ptr<char[]> buf(new char[MSG_CHANNEL_BUF_SIZE]);
    check(ch->get_msg(buf.get()));
    check(strlen(buf.get()) == expected && memcmp(buf.get(), ch->text, expected) == 0);
    check(!ch->has_msg());

    std::unique_ptr<char[]> again(new char[MSG_CHANNEL_BUF_SIZE]);
    check(ch->send_msg(buf.get()) && !ch->send_msg("dropped"));
    check(ch->get_msg(again.get()) && strcmp(again.get(), buf.get()) == 0);
    return 0;
}
