// qor-cns-objects --reader NAME [--first N] COUNT [--cert]: data objects "object <first>"... (and "ksc00") on a card.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cardsim/CardCrypto.h"
#include "cns/TokenLibrary.h"
#include "cnslib/transport/QorTalk.h"
#include "platform/ckExcept.h"
#include "tests/cns/CnsObjects.h"

// Reads the options in any order, then checks them all at once. The count, the first index and the
// reader must be set, or the usage text is printed and the exit status is 2.
int main(int argc, char** argv)
{
    std::string reader;
    unsigned first = 0;
    // -1 means no count was given yet. The first bare argument sets it. A second one, an unknown
    // option, or an option missing its value sets 64, which the range check refuses.
    long count = -1;
    bool cert = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reader" && i + 1 < argc) reader = argv[++i];
        else if (a == "--first" && i + 1 < argc) first = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--cert") cert = true;
        else  // a second count or an unknown option is refused below
            count = count < 0 && !a.empty() && a[0] != '-' ? std::strtol(a.c_str(), nullptr, 0) : 64;
    }
    // Object indices stop at 63. For example, --first 60 with COUNT 4 gives 64 and is refused,
    // while --first 60 with COUNT 3 is accepted.
    if (count < 0 || first + count > 63 || reader.empty()) {
        std::fprintf(stderr, "usage: qor-cns-objects --reader NAME [--first N] COUNT [--cert]\n");
        return 2;
    }
    void* talker = nullptr;
    int rc = 1;
    try {
        // &reader[0] passes the name as the mutable char* the talker API takes.
        if (QORTalkCreateTalker(&reader[0], &talker) != CNSLib::kTalkOk)
            throw std::runtime_error("no talker for reader " + reader);
        TestSupport::RegistryScope registry;
        TestSupport::DoubleSlot slot(reader.substr(0, 63));  // named as the module names its slot
        std::unique_ptr<IToken> t(CnsTokenLibrary::GetLibToken(slot, talker));
        CCnsToken* token = dynamic_cast<CCnsToken*>(t.get());
        if (token == nullptr) throw std::runtime_error("the card is not a CNS card");
        std::vector<unsigned char> der;
        CardSim::CardCrypto::RsaKey key;
        // Without --cert, der stays empty and only the data objects are written.
        if (cert && (!CardSim::CardCrypto::generateRsaKey(1024, {}, key) ||
                     !CardSim::CardCrypto::selfSignedCertificate(key, "QOR Listed User", der)))
            throw std::runtime_error("cannot make a certificate");
        // The cast is safe here because count has already been checked to be between 0 and 63
        // minus first.
        CnsTest::PutPublicObjects(*token, static_cast<unsigned>(count), der, first);
        std::printf("qor-cns-objects: %ld object(s)%s written\n", count, cert ? " and a certificate" : "");
        rc = 0;
    } catch (const ckExcept& e) {
        std::fprintf(stderr, "qor-cns-objects: CK_RV 0x%lx\n", static_cast<unsigned long>(e.code()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qor-cns-objects: %s\n", e.what());
    }
    // t, slot and registry are destroyed at the end of the try block. So the token is gone before
    // the talker it used is destroyed, on success and on every exception path.
    if (talker != nullptr) QORTalkDestroyTalker(talker);
    return rc;
}
