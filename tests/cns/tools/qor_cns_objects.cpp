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
#include "platform/ckExcept.h"
#include "tests/cns/CnsObjects.h"
#include "tests/support/TestToken.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: qor-cns-objects --image FILE|--reader NAME [--first N] COUNT [--cert]\n");
    return 2;
}

// readerName: the slot's, as the module names it (at most 63 characters).
void Put(void* talker, const std::string& readerName, unsigned first, unsigned count, bool cert)
{
    CSuperCollection::ms_pCollections = new CSuperCollection();
    CnsTest::NamedSlot slot(readerName.substr(0, 63));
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
            Put(static_cast<CNSLib::IApduTalker*>(&talker), name, first, static_cast<unsigned>(count), cert);
        } else {
            void* talker = nullptr;
            if (QORTalkCreateTalker(&reader[0], &talker) != CNSLib::kTalkOk)
                throw std::runtime_error("no talker for reader " + reader);
            try {
                Put(talker, reader, first, static_cast<unsigned>(count), cert);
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
