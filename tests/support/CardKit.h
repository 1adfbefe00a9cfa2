// A simulated card with the module's talker and card API over it, in process or through the private pcscd
// (tests/support/PrivatePcscd.h); tests look at its state, count its commands, send factory-built commands.
#pragma once

#include "cardapi/CnsCardAPI.h"
#include "cardsim/Card.h"
#include "cardsim/InProcessTalker.h"
#include "cardsim/PcscdFixture.h"
#include "cardsim/SecureMessaging.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/IFactory.h"
#include "cnslib/transport/PcscTalker.h"
#include "cnslib/transport/QorTalk.h"
#include "tests/support/CodeOf.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

enum class Road { InProcess, Pcscd };

// What a factory-built command got back: Apdu::send's result, the status word and the data.
struct CardAnswer { int rv = -1; uint16_t sw = 0; CardSim::Bytes data; };

inline CNSLib::IFactory& Factory() { return *CNSLib::IFactory::getInstance(); }

inline uint16_t SwOf(const CardSim::Bytes& r) { return r.size() < 2 ? 0 : uint16_t(r[r.size() - 2] << 8 | r.back()); }

inline const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

class CardKit {
public:
    using Content = std::function<void(CardSim::Card&)>;

    // The extended card with the given content.
    explicit CardKit(Content content) : CardKit(CardSim::Personality::extended(), std::move(content)) {}
    // content runs on the card before any talker reaches it.
    explicit CardKit(const CardSim::Personality& p = CardSim::Personality::extended(), Content content = nullptr,
                     Road road = Road::InProcess, int slot = 0)
        : m_road(road)
    {
        if (road == Road::Pcscd) m_reader = std::make_unique<CardSim::SimulatedReader>(slot, p);
        else m_own = std::make_unique<CardSim::Card>(p);
        m_card = m_reader ? &m_reader->card() : m_own.get();
        if (content) content(*m_card);
        connect(false);
    }
    ~CardKit() { disconnect(); } CardKit(const CardKit&) = delete; CardKit& operator=(const CardKit&) = delete;

    CardSim::Card& card() { return *m_card; } CNSLib::PcscTalker& talker() { return *m_talker; }
    // The handle the exported talker and card-command functions take.
    void* t() { return static_cast<CNSLib::IApduTalker*>(m_talker); }
    CardSim::InProcessTalker& inProcess() { return *m_inProcess; }
    std::string readerName() const { return m_reader ? m_reader->readerName() : "QOR Simulated Reader 00"; }

    // The card API, made on first use (making it sends nothing).
    CnsCardAPI& api() { return m_api ? *m_api : *(m_api = std::make_unique<CnsCardAPI>(t())); }

    // A new talker (and card API) over the same card, faults cleared; pullCard: through pcscd, the card taken out
    // and put back first (in process a new talker powers the card up anew anyway).
    void connect(bool pullCard = true)
    {
        disconnect();
        m_card->clearFaults();
        if (m_road == Road::InProcess) {
            m_inProcess = std::make_unique<CardSim::InProcessTalker>(*m_card);
            std::string name = readerName();
            m_inProcess->setReaderName(&name[0]), m_inProcess->open(2, 1, 1);
            m_talker = m_inProcess.get();
            return;
        }
        if (pullCard) m_reader->remove();
        m_reader->insert();
        std::string name = m_reader->readerName();
        void* handle = nullptr;
        if (QORTalkCreateTalker(&name[0], &handle) != 0) throw std::runtime_error("no talker for " + name);
        m_talker = static_cast<CNSLib::PcscTalker*>(static_cast<CNSLib::IApduTalker*>(handle));
        if (QORTalkOpenReader(handle, 2, 1) != 0) throw std::runtime_error("cannot open " + name);
    }

    // The commands the card received since the last call.
    std::vector<CardSim::LoggedCommand> take()
    { auto log = m_card->commandLog(); return m_card->clearCommandLog(), log; }
    size_t count(uint8_t ins) const
    {
        size_t n = 0;
        for (const auto& c : m_card->commandLog()) n += c.plain.size() > 1 && c.plain[1] == ins;
        return n;
    }
    // The class the card took the last command for.
    std::string lastCommand() const { auto log = m_card->commandLog(); return log.empty() ? "" : log.back().command; }

    CardAnswer send(SmartPtr<CNSLib::IApdu> apdu)
    {
        CardAnswer a;
        try {
            a.rv = apdu->send(*m_talker, nullptr, nullptr);
            if (a.rv == 0) {
                a.sw = apdu->status();
                if (apdu->begin()) a.data.assign(apdu->begin(), apdu->end());
            }
        } catch (const CNSLib::Error& e) {
            ADD_FAILURE() << "card library error " << e.message();
        }
        return a;
    }
    uint16_t sw(SmartPtr<CNSLib::IApdu> apdu) { return send(apdu).sw; }
    uint16_t select(uint16_t fid) { return sw(Factory().getCNSCardSelectApdu(fid, 0x0C)); }
    uint16_t verify(uint8_t ref, const std::string& pin)
    {
        CardSim::Bytes p(pin.begin(), pin.end());
        return sw(Factory().getCNSCardVerifyPINApdu(ref, p.data(), unsigned(p.size()), true));
    }

    // Through the card API: the demonstration card's user and SO PINs.
    static BSOInCNSPathDFFID RolePin(int role) { const auto* r = CnsLayout::FindRole(role); return {r->dir, r->id}; }
    static BSOInCNSPathDFFID UserPin() { return RolePin(18); } static BSOInCNSPathDFFID SoPin() { return RolePin(19); }
    void verifyUser() { std::string v = CardSim::DemoCard::UserPinValue; api().VerifyPIN(UserPin(), U(v), v.size()); }
    void verifySo() { const std::string v = CardSim::DemoCard::SoPinValue; api().VerifyPIN(SoPin(), U(v), v.size()); }

    // The card's files as tests look at them, and one it holds before the test starts.
    CardSim::CardFile* file(const CnsLayout::Path& path) { return m_card->state().find(path); }
    void addEF(const CnsLayout::Path& dir, uint16_t fid, const CardSim::Bytes& c)
    { m_card->withState([&](CardSim::CardState& s) { s.find(dir)->addEF(fid, c); }); }
    static FidInCNSPathDFFID RoleFile(int role) { const auto* r = CnsLayout::FindRole(role); return {r->dir, r->id}; }
    // Through the card API: the code of a PIN verification; up to n bytes of a file from offset 0.
    CK_RV verify(const IFID& ref, const std::string& v)
    { return CodeOf([&] { api().VerifyPIN(ref, U(v), v.size()); }); }
    CardSim::Bytes read(const IFID& file, size_t n)
    {
        CardSim::Bytes out(n);
        unsigned short length = static_cast<unsigned short>(n);
        EXPECT_EQ(CKR_OK, CodeOf([&] { api().ReadBinary(file, 0, &length, out.data()); }));
        out.resize(length);
        return out;
    }

    // A secure-messaging session opened as a host does, straight on the card (a cryptogram of Kenc || Kmac
    // under the MF's key-transport key); the status word of the session-key command.
    uint16_t openSession()
    {
        CardSim::Bytes keys(32);
        for (size_t i = 0; i < keys.size(); ++i) keys[i] = uint8_t(0xA0 + i);
        select(0x3F00);
        if (uint16_t s = sw(Factory().getCNSCardSetSEKeyApdu(CnsLayout::kKeyTransportKey, 0xB884)); s != 0x9000)
            return s;
        CardSim::Bytes cryptogram;
        EXPECT_TRUE(CardSim::CardCrypto::rsaEncrypt(CardSim::Card::keyTransportKey(), keys, cryptogram));
        const uint16_t s = sw(Factory().getCNSCardRSADecryptSMkeysApdu(cryptogram.data(), unsigned(cryptogram.size())));
        CardSim::Bytes block = keys;  // Kenc || Kmac, twice
        block.insert(block.end(), keys.begin(), keys.end());
        m_host.setKeys(block.data(), 16, true), m_host.setMode(0x03);
        return s;
    }
    // VERIFY of a PIN (padded with FF to 8 bytes), an extended case-3 command wrapped after a fresh challenge.
    uint16_t verifyWrapped(uint8_t ref, const std::string& pin)
    {
        CardSim::Bytes cmd = {0x00, 0x20, 0x00, uint8_t(0x80 | ref), 0x00, 0x00};
        const CardSim::Bytes p = CardSim::CardState::paddedPin(pin);
        cmd.push_back(uint8_t(p.size()));
        cmd.insert(cmd.end(), p.begin(), p.end());
        CardSim::Bytes challenge = m_card->transmit({0x00, 0x84, 0x00, 0x00, 0x08});
        challenge.resize(8);
        m_host.setChallenge(challenge);
        return SwOf(m_card->transmit(m_host.wrap(cmd, 3)));
    }

private:
    void disconnect()
    {
        m_api.reset();
        if (m_road == Road::Pcscd && m_talker) QORTalkCloseReader(t()), QORTalkDestroyTalker(t());
        m_inProcess.reset();
        m_talker = nullptr;
    }

    Road m_road;
    std::unique_ptr<CardSim::Card> m_own;
    std::unique_ptr<CardSim::SimulatedReader> m_reader;
    CardSim::Card* m_card = nullptr;
    std::unique_ptr<CardSim::InProcessTalker> m_inProcess;
    CNSLib::PcscTalker* m_talker = nullptr;
    std::unique_ptr<CnsCardAPI> m_api;
    CardSim::HostSecureMessaging m_host;
};

// The demonstration card (the CNS card layout) as a kit's content.
inline void DemoContent(CardSim::Card& c) { c.loadDemoContent(1024); }

// Condition blocks for creation commands: every operation under one byte.
inline CardSim::Bytes AcAll(uint8_t b) { return CardSim::Bytes(9, b); }

// n bytes of a pattern that differs with the seed.
inline CardSim::Bytes Pattern(size_t n, unsigned seed)
{
    CardSim::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed);
    return b;
}

}  // namespace TestSupport
