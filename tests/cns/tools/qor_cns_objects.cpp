// qor-cns-objects: puts public objects on a CNS card through the CNS token,
// for the client tests and by hand.
//
//   qor-cns-objects --image FILE [--first N] COUNT [--cert]
//       a card kept in the simulated card's image FILE (a personalised card
//       is made when FILE does not exist yet)
//   qor-cns-objects --reader NAME [--first N] COUNT [--cert]
//       the card in a PC/SC reader
//
// COUNT data objects labelled "object <first>" ... and, with --cert, a
// container certificate "ksc00" of a fresh key.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cardsim/Card.h"
#include "cardsim/CardCrypto.h"
#include "cardsim/InProcessTalker.h"
#include "cns/TokenLibrary.h"
#include "cnslib/transport/QorTalk.h"
#include "cryptoki/handles/SuperCollection.h"
#include "platform/IpcKey.h"
#include "platform/ckExcept.h"
#include "token/storage/SharedLayout.h"
#include "tests/cns/CnsObjects.h"
#include "tests/support/TestToken.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: qor-cns-objects --image FILE|--reader NAME [--first N] COUNT [--cert]\n");
    return 2;
}

// A slot named after this process: the token's shared area is named after
// the slot, and other runs of this tool (or of the tests) on the same host
// must not share it. Its lock and key files go with it.
class OwnSlot : public TestSupport::TestSlot {
public:
    OwnSlot() : m_name("QOR_CNS_Objects_" + std::to_string(getpid())) {}
    ~OwnSlot() override
    {
        const std::string lock = "/tmp/Sem" + std::string(storage::kSharedAreaTag) + m_name;
        const int id = semget(qor_platform_detail::KeyForFile(lock), 0, 0);
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
        std::remove(lock.c_str());
        std::remove(("/tmp/" + std::string(storage::kSharedAreaTag) + m_name).c_str());
    }
    const char* ReaderName() const override { return m_name.c_str(); }

private:
    std::string m_name;
};

void Put(void* talker, unsigned first, unsigned count, bool cert)
{
    CSuperCollection::ms_pCollections = new CSuperCollection();
    OwnSlot slot;
    {
        std::unique_ptr<IToken> t(CnsTokenLibrary::GetLibToken(slot, talker));
        CCnsToken* token = dynamic_cast<CCnsToken*>(t.get());
        if (token == nullptr)
            throw std::runtime_error("the card is not a CNS card");
        std::vector<unsigned char> der;
        if (cert) {
            CardSim::CardCrypto::RsaKey key;
            if (!CardSim::CardCrypto::generateRsaKey(1024, {}, key) ||
                !CardSim::CardCrypto::selfSignedCertificate(key, "QOR Listed User", der))
                throw std::runtime_error("cannot make a certificate");
        }
        CnsTest::PutPublicObjects(*token, count, der, first);
    }
    delete CSuperCollection::ms_pCollections;
    CSuperCollection::ms_pCollections = nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string image, reader;
    unsigned first = 0;
    long count = -1;
    bool cert = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--image" || a == "--reader" || a == "--first") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--image")
                image = v;
            else if (a == "--reader")
                reader = v;
            else
                first = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 0));
        } else if (a == "--cert") {
            cert = true;
        } else if (count < 0 && !a.empty() && a[0] != '-') {
            count = std::strtol(a.c_str(), nullptr, 0);
        } else {
            return Usage();
        }
    }
    if (count < 0 || first + count > 63 || image.empty() == reader.empty())
        return Usage();
    try {
        if (!image.empty()) {
            CardSim::Card card;
            card.loadPersonalisedContent();
            card.useImage(image);
            CardSim::InProcessTalker talker(card);
            char name[] = "QOR Simulated Reader 00";
            talker.setReaderName(name);
            Put(static_cast<CNSLib::IApduTalker*>(&talker), first, static_cast<unsigned>(count), cert);
        } else {
            void* talker = nullptr;
            if (QORTalkCreateTalker(&reader[0], &talker) != CNSLib::kTalkOk)
                throw std::runtime_error("no talker for reader " + reader);
            try {
                Put(talker, first, static_cast<unsigned>(count), cert);
            } catch (...) {
                QORTalkDestroyTalker(talker);
                throw;
            }
            QORTalkDestroyTalker(talker);
        }
    } catch (const ckExcept& e) {
        std::fprintf(stderr, "qor-cns-objects: CK_RV 0x%lx\n", static_cast<unsigned long>(e.code()));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qor-cns-objects: %s\n", e.what());
        return 1;
    }
    std::printf("qor-cns-objects: %ld object(s)%s written\n", count, cert ? " and a certificate" : "");
    return 0;
}
