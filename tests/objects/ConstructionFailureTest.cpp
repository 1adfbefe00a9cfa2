// Objects whose construction runs out of memory part-way must free what
// they built, exactly once. Every allocation of every constructor is made to
// fail in turn; the count of live blocks must come back each time (and the
// sanitizer build checks that nothing is freed twice).
#include <gtest/gtest.h>

#include <functional>
#include <new>

#include "AllocFail.h"
#include "ObjectsTestSupport.h"
#include "objects/ObjectClasses.h"

using namespace objtest;

namespace {

struct Maker {
    const char* name;
    std::function<void()> build;  // builds and destroys one object
};

// Fails allocation n, for n = 1, 2, ... until the construction succeeds
// without meeting the failure; answers how many allocations it needed.
long FailEachAllocation(const Maker& m)
{
    long n = 1;
    for (; n < 10000; ++n) {
        const long live = allocfail::LiveBlocks();
        bool threw = false;
        bool otherError = false;
        allocfail::FailNth(n);
        try {
            m.build();
        } catch (const std::bad_alloc&) {
            threw = true;
        } catch (...) {
            otherError = true;
        }
        const bool fired = allocfail::Fired();
        allocfail::Disarm();
        const long after = allocfail::LiveBlocks();
        EXPECT_EQ(after, live) << m.name << ": leak after failing allocation " << n;
        EXPECT_FALSE(otherError) << m.name << " at allocation " << n;
        EXPECT_EQ(threw, fired) << m.name << " at allocation " << n;
        if (!fired)
            break;
    }
    return n;
}

}  // namespace

TEST(ConstructionFailure, EveryAllocationOfEveryClass)
{
    const Maker makers[] = {
        {"CPKCSObject", [] { CPKCSObject o(false, nullptr); }},
        {"CStoragePKCSObject", [] { CStoragePKCSObject o(false, nullptr); }},
        {"CDataPKCSObject", [] { CDataPKCSObject o(false, nullptr); }},
        {"CX509CertificatePKCSObject", [] { CX509CertificatePKCSObject o(false, nullptr); }},
        {"CX509AttributeCertificatePKCSObject", [] { CX509AttributeCertificatePKCSObject o(false, nullptr); }},
        {"CRSAPublicKeyPKCSObject", [] { CRSAPublicKeyPKCSObject o(false, nullptr); }},
        {"CECCPublicKeyPKCSObject", [] { CECCPublicKeyPKCSObject o(false, nullptr); }},
        {"CRSAPrivateKeyPKCSObject", [] { CRSAPrivateKeyPKCSObject o(true, nullptr); }},
        {"CECCPrivateKeyPKCSObject", [] { CECCPrivateKeyPKCSObject o(true, nullptr); }},
        {"CVeltraSecretKeyPKCSObject", [] { CVeltraSecretKeyPKCSObject o(false, nullptr); }},
        {"heap CVeltraSecretKeyPKCSObject", [] { delete new CVeltraSecretKeyPKCSObject(false, nullptr); }},
        {"CAttributeValueSet", [] { CAttributeValueSet s; }},
    };
    for (const Maker& m : makers) {
        const long needed = FailEachAllocation(m);
        // At least one allocation per attribute was made to fail.
        EXPECT_GT(needed, 4) << m.name;
        EXPECT_LT(needed, 10000) << m.name;
    }
}

TEST(ConstructionFailure, ValidatorLeavesNothingBehind)
{
    ValueSetScope set;
    const unsigned char key[24] = {3};
    const CK_ULONG secret = CKO_SECRET_KEY, des3 = CKK_DES3;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_ULONG*>(&secret), 8},
                        {CKA_KEY_TYPE, const_cast<CK_ULONG*>(&des3), 8},
                        {CKA_VALUE, const_cast<unsigned char*>(key), 24},
                        {CKA_LABEL, const_cast<char*>("a label"), 7}};
    const Maker m = {"validated secret key", [&] {
                         CVeltraSecretKeyPKCSObject k(false, nullptr);
                         Validate(k, t, 4, 0);
                     }};
    EXPECT_GT(FailEachAllocation(m), 26);
}
