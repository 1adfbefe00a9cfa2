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

    CardSim::Card card;
    CardSim::InProcessTalker talker;
};

// Condition blocks for creation commands: every operation under one byte.
inline CardSim::Bytes acAll(uint8_t b) { return CardSim::Bytes(9, b); }

}  // namespace CardSimTest
