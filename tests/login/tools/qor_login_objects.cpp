// qor-login-objects: a personalised CNS card in a simulated card's image
// file, with one public data object ("public object") and one private one
// ("private object") written through the CNS token, for the login client
// tests.
//
//   qor-login-objects IMAGE
#include <cstdio>
#include <memory>
#include <string>

#include "cardsim/Card.h"
#include "cardsim/InProcessTalker.h"
#include "cns/TokenLibrary.h"
#include "cryptoki/handles/SuperCollection.h"
#include "platform/ckExcept.h"
#include "tests/cns/CnsObjects.h"
#include "tests/support/TestToken.h"

namespace {

// Builds a CKO_DATA object with the given label, application "qor" and a value derived from the
// label, then writes it to file fid in the public or private scope, passing counter to
// WriteObject.
void PutData(CCnsToken& token, const std::string& label, bool isPrivate, unsigned short fid, unsigned long counter)
{
    std::unique_ptr<CPKCSObject> data = NewObjectOfType(IFileSystem::DataObject, true, &token, 0);
    const CK_ULONG cls = CKO_DATA;
    CnsTest::SetValue(*data, CKA_CLASS, &cls, sizeof cls);
    CnsTest::SetText(*data, CKA_LABEL, label);
    CnsTest::SetText(*data, CKA_APPLICATION, "qor");
    CnsTest::SetText(*data, CKA_VALUE, "value of the " + label);
    const BaseObjectId id(fid, isPrivate ? IObjectId::ScopePrivate : IObjectId::ScopePublic, "");
    CnsTest::WriteObject(token, *data, IFileSystem::DataObject, id, counter);
    if (isPrivate) {
        // WriteObject writes a public object; the private one is rewritten
        // with its flag set.
        CK_BBOOL yes = CK_TRUE;
        CnsTest::SetValue(*data, CKA_PRIVATE, &yes, 1);
        // The file the id names is removed and then created anew from the object that now carries
        // CKA_PRIVATE true.
        std::unique_ptr<IFID> file(token.GetFIDFromObjectId(id));
        token.Api().DeleteFile(*file);
        token.CreateWEFObject(*file, data.get(), false, false);
    }
}

// Opens the token on the simulated card through talker, which must yield a CCnsToken, and does all
// card writes inside one token transaction.
void Put(void* talker)
{
    TestSupport::TestSlot slot;
    std::unique_ptr<IToken> t(CnsTokenLibrary::GetLibToken(slot, talker));
    CCnsToken* token = dynamic_cast<CCnsToken*>(t.get());
    if (token == nullptr)
        throw std::runtime_error("the card is not a CNS card");
    // Both the normal path and the exception path end the transaction with true before leaving, so
    // a throwing step still closes it.
    token->BeginTokenTransaction(false, false);
    try {
        const std::string pin = CardSim::CnsCard::UserPinValue;
        // The PIN is sent as raw bytes to the user PIN object inside the token DF before anything
        // is written.
        token->Api().VerifyPIN(BSOInCNSPathDFFID(std::vector<uint16_t>{CnsLayout::kTokenDF}, CnsLayout::kUserPin),
                               reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
        unsigned long counter = 0;
        // The cache counter is read, incremented, used for both objects, then written back, so the
        // two writes share one counter value.
        token->ReadCacheCounter(counter, true);
        token->IncrementCacheCounter(counter);
        PutData(*token, "public object", false, CnsTest::kFirstDataFid, counter);
        PutData(*token, "private object", true, CnsTest::kFirstDataFid + 1, counter);
        token->WriteCacheCounter(counter);
    } catch (...) {
        token->EndTokenTransaction(true);
        throw;
    }
    token->EndTokenTransaction(true);
}

}  // namespace

int main(int argc, char** argv)
{
    // Exit status 2 means wrong usage, 1 a failure reported on stderr, 0 success.
    if (argc != 2) {
        std::fprintf(stderr, "usage: qor-login-objects IMAGE\n");
        return 2;
    }
    // The global collection exists before any token work and is deleted after card and talker
    // leave scope, on success and failure alike.
    CSuperCollection::ms_pCollections = new CSuperCollection();
    int rc = 0;
    try {
        CardSim::Card card;
        // Personalised content is loaded first, then the image file named on the command line is
        // attached.
        card.loadPersonalisedContent();
        card.useImage(argv[1]);
        CardSim::InProcessTalker talker(card);
        char name[] = "QOR Simulated Reader 00";
        talker.setReaderName(name);
        // The talker is converted to the IApduTalker interface before being passed as an untyped
        // pointer.
        Put(static_cast<CNSLib::IApduTalker*>(&talker));
    } catch (const ckExcept& e) {
        std::fprintf(stderr, "qor-login-objects: CK_RV 0x%lx\n", static_cast<unsigned long>(e.code()));
        rc = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qor-login-objects: %s\n", e.what());
        rc = 1;
    }
    delete CSuperCollection::ms_pCollections;
    CSuperCollection::ms_pCollections = nullptr;
    if (rc == 0)
        std::printf("qor-login-objects: a public and a private data object written\n");
    return rc;
}
