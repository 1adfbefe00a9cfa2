// Every exported card-command function, called with fixed arguments, with
// the bytes the card must receive for them (plain mode) and a reply.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace cardcmd_test {

enum class ReplyKind {
    None,      // the function returns no data
    Required,  // reply buffer and length must be given
    Optional,  // the selections: both may be null
};

struct CardCall {
    std::string name;
    bool hasMode;  // false for CNSCardEraseCard and QORCardGetChallenge
    ReplyKind reply;
    // talker, SM mode, status word, reply buffer, reply length
    std::function<int(void*, unsigned char, unsigned short*, unsigned char*, unsigned int*)> call;
    std::string wire;       // what the card receives, mode 0, room 256 (hex)
    std::string cardReply;  // what the card answers, status word last (hex)
    std::string expectOut;  // the reply data handed back (hex)
    unsigned int room = 256;  // the reply length passed in
    bool anyStatus = false;   // reply data copied whatever the status word
};

// The table: one entry per exported function (CNSCardReadRecord twice, by
// identifier and by number).
const std::vector<CardCall>& AllCardCalls();

// The names of the 85 exported card-command functions.
const std::vector<std::string>& ExportedCardFunctionNames();

}  // namespace cardcmd_test
