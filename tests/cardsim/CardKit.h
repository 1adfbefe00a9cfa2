// A simulated card behind its in-process talker, driven with commands built
// by the module's own factory: what the card-command functions do, without
// them, so that the card's answers are checked command by command.
#pragma once

#include "Hex.h"

#include "cardsim/Card.h"
#include "cardsim/InProcessTalker.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/IFactory.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace CardSimTest {

struct Answer {
    int rv = -1;       // Apdu::send's result
    uint16_t sw = 0;
    CardSim::Bytes data;
};

class CardKit {
public:
    explicit CardKit(const CardSim::Personality& p = CardSim::Personality::extended())
        : card(p), talker(card)
    {
        char name[] = "QOR Simulated Reader 00";
        talker.setReaderName(name);
        talker.open(2, 1, 1);
        CardSim::Bytes keys = CardSim::Card::testSmKeys();
        talker.CNSSetSecureMessagingKeys(keys.data(), 16, 0, false);
    }

    static CNSLib::IFactory& f() { return *CNSLib::IFactory::getInstance(); }

    // Sends one command; with a mode, prepares secure messaging first as the
    // card-command functions do (challenge for a command MAC, random for a
    // reply MAC) and the card enciphers replies for bit 04.
    Answer send(SmartPtr<CNSLib::IApdu> apdu, uint8_t smMode = 0)
    {
        talker.CNSEndSecureMessaging();
        if (smMode) {
            card.setSmEncryptReplies((smMode & 0x04) != 0);
            if (smMode & 0x02) {
                Answer c = send(f().getGetChallengeApdu(8));
                EXPECT_EQ(c.sw, 0x9000);
                talker.CNSSetSecureMessagingChallenge(c.data.data(), unsigned(c.data.size()));
            }
            if (smMode & 0x08) {
                CardSim::Bytes random{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
                EXPECT_EQ(send(f().getCNSCardGiveRandomApdu(random.data(), 8)).sw, 0x9000);
                talker.CNSSetSecureMessagingRandom(random.data(), 8);
            }
            talker.CNSStartSecureMessaging(smMode, false);
        }
        Answer a;
        try {
            a.rv = apdu->send(talker, nullptr, nullptr);
            if (a.rv == 0) {
                a.sw = apdu->status();
                if (apdu->begin())
                    a.data.assign(apdu->begin(), apdu->end());
            }
        } catch (const CNSLib::Error& e) {
            ADD_FAILURE() << "card library error " << e.message();
        }
        talker.CNSEndSecureMessaging();
        return a;
    }

    uint16_t sw(SmartPtr<CNSLib::IApdu> apdu, uint8_t smMode = 0)
    {
        return send(apdu, smMode).sw;
    }

    // The class the card took the last command for.
    std::string lastCommand() const
    {
        const auto log = card.commandLog();
        return log.empty() ? std::string() : log.back().command;
    }

    uint16_t select(uint16_t fid) { return sw(f().getCNSCardSelectApdu(fid, 0x0C)); }
    uint16_t selectPath(const std::string& path)
    {
        CardSim::Bytes p = hex(path);
        return sw(f().getCNSCardSelectWithPathApdu(p.data(), unsigned(p.size()), 0x0C));
    }
    uint16_t verify(uint8_t ref, const std::string& pin)
    {
        CardSim::Bytes p(pin.begin(), pin.end());
        return sw(f().getCNSCardVerifyPINApdu(uint8_t(ref), p.data(), unsigned(p.size()), true));
    }

    CardSim::Card card;
    CardSim::InProcessTalker talker;
};

// The module's command factory, which every command of these tests comes from.
inline CNSLib::IFactory& F()
{
    return CardKit::f();
}

// Two-key triple DES, ECB, of whole blocks (as an authenticating host does).
inline CardSim::Bytes tdes(const CardSim::Bytes& key, const CardSim::Bytes& in)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                         &EVP_CIPHER_CTX_free);
    CardSim::Bytes out(in.size() + 8);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), int(in.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m), 1);
    out.resize(size_t(n + m));
    return out;
}

// Condition blocks for creation commands: every operation under one byte.
inline CardSim::Bytes acAll(uint8_t b)
{
    return CardSim::Bytes(9, b);
}

}  // namespace CardSimTest
