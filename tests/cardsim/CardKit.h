// A simulated card behind its in-process talker, driven with commands built
// by the module's own factory: what the card-command functions do, without
// them, so that the card's answers are checked command by command.
#pragma once

#include "Hex.h"

#include "cardsim/Card.h"
#include "cardsim/InProcessTalker.h"
#include "cardsim/SecureMessaging.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/IFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace CardSimTest {

// The module's command factory, which every command of these tests comes from.
inline CNSLib::IFactory& F() { return *CNSLib::IFactory::getInstance(); }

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
    }

    Answer send(SmartPtr<CNSLib::IApdu> apdu)
    {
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
        return a;
    }

    uint16_t sw(SmartPtr<CNSLib::IApdu> apdu) { return send(apdu).sw; }

    // The class the card took the last command for.
    std::string lastCommand() const
    {
        const auto log = card.commandLog();
        return log.empty() ? std::string() : log.back().command;
    }

    uint16_t select(uint16_t fid) { return sw(F().getCNSCardSelectApdu(fid, 0x0C)); }
    uint16_t verify(uint8_t ref, const std::string& pin)
    {
        CardSim::Bytes p(pin.begin(), pin.end());
        return sw(F().getCNSCardVerifyPINApdu(uint8_t(ref), p.data(), unsigned(p.size()), true));
    }

    // Opens a secure-messaging session as a host does: the MF's
    // key-transport key selected for deciphering, a cryptogram of
    // Kenc || Kmac under it. The status word of the session-key command.
    uint16_t openSession()
    {
        CardSim::Bytes keys(32);
        for (size_t i = 0; i < keys.size(); ++i)
            keys[i] = uint8_t(0xA0 + i);
        select(0x3F00);
        if (uint16_t s = sw(F().getCNSCardSetSEKeyApdu(CnsLayout::kKeyTransportKey, 0xB884)); s != 0x9000)
            return s;
        CardSim::Bytes cryptogram;
        EXPECT_TRUE(CardSim::CardCrypto::rsaEncrypt(CardSim::Card::keyTransportKey(), keys, cryptogram));
        const uint16_t s = sw(F().getCNSCardRSADecryptSMkeysApdu(cryptogram.data(), unsigned(cryptogram.size())));
        CardSim::Bytes block;
        for (int i = 0; i < 4; ++i)
            block.insert(block.end(), keys.begin() + (i % 2) * 16, keys.begin() + (i % 2 + 1) * 16);
        host.setKeys(block.data(), 16, true);
        host.setMode(0x03);
        return s;
    }
    // One command in the extended layout (CLA INS P1 P2 00 Lc Lc data, case
    // 3), wrapped with the session's keys after a fresh challenge; the reply.
    CardSim::Bytes sendWrapped(const CardSim::Bytes& command)
    {
        CardSim::Bytes challenge = card.transmit({0x00, 0x84, 0x00, 0x00, 0x08});
        challenge.resize(8);
        host.setChallenge(challenge);
        return card.transmit(host.wrap(command, 3));
    }
    // VERIFY of a PIN (padded with FF to 8 bytes) inside the session.
    uint16_t verifyWrapped(uint8_t ref, const std::string& pin)
    {
        const CardSim::Bytes p = CardSim::CardState::paddedPin(pin);
        CardSim::Bytes cmd(7 + p.size());
        const uint8_t header[7] = {0x00, 0x20, 0x00, uint8_t(0x80 | ref), 0x00, 0x00, uint8_t(p.size())};
        std::copy(header, header + 7, cmd.begin());
        std::copy(p.begin(), p.end(), cmd.begin() + 7);
        const CardSim::Bytes r = sendWrapped(cmd);
        return r.size() < 2 ? 0 : uint16_t(r[r.size() - 2] << 8 | r.back());
    }

    CardSim::Card card;
    CardSim::InProcessTalker talker;
    CardSim::HostSecureMessaging host;
};

// Condition blocks for creation commands: every operation under one byte.
inline CardSim::Bytes acAll(uint8_t b) { return CardSim::Bytes(9, b); }

}  // namespace CardSimTest
