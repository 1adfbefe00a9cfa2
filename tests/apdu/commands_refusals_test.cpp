// Arguments a command cannot encode are refused before anything is sent,
// and the values next to each limit still go through with the right bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/IFactory.h"
#include "tests/apdu/apdu_fake_talker.h"

using namespace apdutest;
using CNSLib::IFactory;

namespace {

using Builder = std::function<SmartPtr<CNSLib::IApdu>(IFactory&)>;

// One value per exception type that refusalOf catches, so each case states which error the factory
// must throw and not only that it throws.
enum class Refusal { Invalid, Missing, Failure, LeOutOfRange };

// A case pairs the label printed on failure with a builder that calls one factory method and the
// refusal that call must raise.
struct RefusedCase {
    const char* what;
    Builder build;
    Refusal refusal;
};

// Argument storage, large enough for every limit.
unsigned char* big()
{
    // Function-local static, filled once on first use and kept for the whole run, so every builder
    // shares the same 70000 bytes of 0x5A. That is more than the largest length any case passes
    // (65536), so no factory read runs past the end. The 0x5A appears in the expected heads as the
    // first argument byte.
    static Bytes bytes(70000, 0x5A);
    return bytes.data();
}
unsigned char* ac()
{
    // Static for the same reason as big(): the returned pointer must stay valid after the call.
    // The cases pass ac() in the last pointer slot of creation commands, which is the slot the
    // "null access conditions" case leaves null.
    static Bytes bytes = run(0xA0, 9);
    return bytes.data();
}
unsigned char* sm()
{
    // Built the same way from run(0xB0, 24). sm() fills the slot just before ac(), which is the
    // slot the "null SM conditions" case leaves null.
    static Bytes bytes = run(0xB0, 24);
    return bytes.data();
}

// Builds the command and maps the exception type to a Refusal. The command is never sent, so a
// refusal here comes from the factory call alone. An exception of any other type leaves this
// function, and googletest reports it as a test failure.
Refusal refusalOf(const Builder& build)
{
    try {
        // The command lives only until the end of the try block; if the build succeeds, that
        // success is the failure reported below.
        SmartPtr<CNSLib::IApdu> command = build(*IFactory::getInstance());
    } catch (const CNSLib::InvalidParametersError&) {
        return Refusal::Invalid;
    } catch (const CNSLib::MissingParametersError&) {
        return Refusal::Missing;
    } catch (const CNSLib::FailureError&) {
        return Refusal::Failure;
    } catch (const CNSLib::LeOutOfRangeError&) {
        return Refusal::LeOutOfRange;
    }
    // The failure is non-fatal, so the remaining cases still run; the Invalid returned after it
    // only gives the function a value.
    ADD_FAILURE() << "not refused";
    return Refusal::Invalid;
}

// Builds a command that must be accepted, sends it through a FakeTalker and returns the first
// request the talker recorded, which holds the bytes the tests inspect.
Bytes sentBy(const Builder& build)
{
    SmartPtr<CNSLib::IApdu> command = build(*IFactory::getInstance());
    FakeTalker talker;
    // A nonzero result is reported, but the first request is still returned so its bytes are
    // compared too.
    EXPECT_EQ(0, command->send(talker, nullptr, nullptr));
    return talker.requests.at(0);
}

}  // namespace

// Every check uses EXPECT with the case label, so one wrong case does not hide the others.
TEST(CommandRefusals, ArgumentsThatCannotBeEncoded)
{
    // Most lengths here are one past a value that ValuesAtTheLimitsGoThrough accepts: Le 65537
    // against 65536, a 65536-byte record against 65535, and 2101 bytes of update-binary data
    // against 2100. A 2100-byte decrypt is refused against 2099 because its leading 00 takes one
    // byte of the 2100.
    const RefusedCase cases[] = {
        // Le and Lc ranges.
        {"challenge Le 65537", [](IFactory& f) { return f.getCNSCardGetChallengeApdu(65537); },
         Refusal::LeOutOfRange},
        {"challenge Le 2^32-1",
         [](IFactory& f) { return f.getCNSCardGetChallengeApdu(0xFFFFFFFFu); },
         Refusal::LeOutOfRange},
        {"append record of 65536",
         [](IFactory& f) { return f.getCNSCardAppendRecordApdu(big(), 65536); }, Refusal::Invalid},
        {"put data of 65536", [](IFactory& f) { return f.getCNSCardPutDataApdu(1, big(), 65536); },
         Refusal::Invalid},
        {"give random of 65536",
         [](IFactory& f) { return f.getCNSCardGiveRandomApdu(big(), 65536); }, Refusal::Invalid},
        {"hash of 65536",
         [](IFactory& f) { return f.getCNSCardHashWithAlgorithmApdu(1, big(), 65536); },
         Refusal::Invalid},
        // Bodies assembled in the 2100-byte work buffer.
        {"update binary of 2101",
         [](IFactory& f) { return f.getCNSCardUpdateBinaryApdu(0, 0, big(), 2101); },
         Refusal::Invalid},
        {"update record of 2101",
         [](IFactory& f) { return f.getCNSCardUpdateRecordApdu(1, big(), 2101); },
         Refusal::Invalid},
        {"select path of 2101",
         [](IFactory& f) { return f.getCNSCardSelectWithPathApdu(big(), 2101, 0); },
         Refusal::Invalid},
        {"select name of 2101",
         [](IFactory& f) { return f.getCNSCardSelectByNameApdu(big(), 2101, 4); },
         Refusal::Invalid},
        {"sign 2101", [](IFactory& f) { return f.getCNSCardRSASignApdu(0, big(), 2101); },
         Refusal::Invalid},
        {"encrypt 2101", [](IFactory& f) { return f.getCNSCardRSAEncryptApdu(big(), 2101); },
         Refusal::Invalid},
        {"decrypt 2100 (plus its leading 00)",
         [](IFactory& f) { return f.getCNSCardRSADecryptApdu(big(), 2100); }, Refusal::Invalid},
        {"decrypt SM keys 2100",
         [](IFactory& f) { return f.getCNSCardRSADecryptSMkeysApdu(big(), 2100); },
         Refusal::Invalid},
        {"internal authenticate 8 + 2093",
         [](IFactory& f) { return f.getCNSCardInternalAuthenticateApdu(1, big(), 8, big(), 2093); },
         Refusal::Invalid},
        {"RSA modulus of 2052",
         [](IFactory& f) {
             // 2052 is refused, while 2051 goes through with a data length of 0x0834 = 2100. So
             // the modulus plus the 49 bytes around it exactly fill the 2100-byte work buffer at
             // 2051.
             return f.getCNSCardCreatePublicRSAModKeyApdu(1, 0, big(), 2052, sm(), ac());
         },
         Refusal::Invalid},
        {"RSA key parts of 2093",
         [](IFactory& f) {
             // A single part of 2093 is refused, while 2092 is accepted with 2100 data bytes, so
             // the framing around one part takes 8 bytes. Parts given as nullptr with length 0
             // count as absent, as the accepted case shows.
             return f.getCNSCardChangePrivateRSAModKey2Apdu(1, big(), 2093, nullptr, 0, nullptr, 0,
                                                            nullptr, 0);
         },
         Refusal::Invalid},
        {"RSA key parts summing past 4 GiB",
         [](IFactory& f) {
             // 0xFFFFFFF0 + 0x20 is 0x100000010, which in 32-bit unsigned arithmetic would wrap to
             // 0x10; the case requires a refusal rather than a 16-byte body.
             return f.getCNSCardChangePrivateRSAModKey2Apdu(1, nullptr, 0, nullptr, 0xFFFFFFF0u,
                                                            nullptr, 0x20, nullptr, 0);
         },
         Refusal::Invalid},
        // An offset that P1-P2 cannot carry.
        {"update binary at 8005",
         [](IFactory& f) { return f.getCNSCardUpdateBinaryApdu(1, 0x8005, big(), 2); },
         Refusal::Invalid},
        {"update binary at 8000",
         [](IFactory& f) { return f.getCNSCardUpdateBinaryApdu(0, 0x8000, big(), 2); },
         Refusal::Invalid},
        // One-byte length fields.
        {"TLV record value of 255",
         [](IFactory& f) { return f.getCNSCardAppendTLVRecordApdu(0x5F, big(), 255); },
         Refusal::Invalid},
        {"DF template of 256",
         [](IFactory& f) {
             // The case is named after the template length. In the accepted case a 198-byte name
             // gives template length 0xFF, so with size 0x1000 the template is the name plus 57
             // bytes, and 199 makes 256. With size 0 the next case needs 201 to reach 256, which
             // is two bytes less framing.
             return f.getCNSCardCreateDFApdu(0x5000, 0x1000, 0, big(), 199, sm(), ac());
         },
         Refusal::Invalid},
        {"DF template of 256 (short size)",
         [](IFactory& f) { return f.getCNSCardCreateDFApdu(0x5000, 0, 0, big(), 201, sm(), ac()); },
         Refusal::Invalid},
        {"DF name of 300",
         [](IFactory& f) { return f.getCNSCardCreateDFApdu(0x5000, 0, 0, big(), 300, sm(), ac()); },
         Refusal::Invalid},
        {"AC name of 256",
         [](IFactory& f) { return f.getCNSCardManageACApdu(big(), 256, sm(), ac()); },
         Refusal::Invalid},
        {"logical object of 0 entries",
         [](IFactory& f) {
             // By these cases the accepted entry counts run from 1 to 127: 0 and 128 are refused,
             // and 127 goes through in the next test.
             return f.getCNSCardCreateLogicalObjectApdu(1, big(), big(), 0, sm(), ac());
         },
         Refusal::Invalid},
        {"logical object of 128 entries",
         [](IFactory& f) {
             return f.getCNSCardCreateLogicalObjectApdu(1, big(), big(), 128, sm(), ac());
         },
         Refusal::Invalid},
        {"logical object of 65535 entries",
         [](IFactory& f) {
             // 0xFFFF is far past 127 and is refused just like the first value past the limit.
             return f.getCNSCardCreateLogicalObjectApdu(1, big(), big(), 0xFFFF, sm(), ac());
         },
         Refusal::Invalid},
        {"DES key of 256",
         [](IFactory& f) { return f.getCNSCardCreateDESKeyApdu(1, big(), 256, sm(), ac()); },
         Refusal::Invalid},
        {"SM key of 256",
         [](IFactory& f) { return f.getCNSCardCreateSMKeyApdu(1, 0, big(), 256, sm(), ac()); },
         Refusal::Invalid},
        {"DES SM key of 256",
         [](IFactory& f) { return f.getCNSCardCreateDESSMKeyApdu(1, 0, big(), 256, sm(), ac()); },
         Refusal::Invalid},
        {"challenge-response key of 256",
         [](IFactory& f) {
             // Key values keep a one-byte length, so 256 is refused for each key kind here, while
             // a 255-byte DES key is accepted. The private exponent is refused already at 255
             // because it is sent after a 00 byte: 254 gives the length FF seen in the accepted
             // head.
             return f.getCNSCardCreateChalResDESKeyApdu(1, 0, 0, big(), 256, sm(), ac());
         },
         Refusal::Invalid},
        {"SM data of 256", [](IFactory& f) { return f.getCNSCardManageSMApdu(big(), 256); },
         Refusal::Invalid},
        {"private exponent of 255",
         [](IFactory& f) { return f.getCNSCardChangePrivateRSAExpKeyApdu(1, big(), 255); },
         Refusal::Invalid},
        {"private modulus of 256",
         [](IFactory& f) { return f.getCNSCardChangePrivateRSAModKeyApdu(1, big(), 256); },
         Refusal::Invalid},
        {"RSA exponent bits beyond two bytes",
         [](IFactory& f) { return f.getCNSCardGenerateRSAKeyPairApdu(1, 0, nullptr, 8192); },
         Refusal::Invalid},
        {"finger 16 in P1 (test)",
         [](IFactory& f) { return f.getCNSCardTestBiometricTicketApdu(1, 16, big(), 2); },
         Refusal::Invalid},
        {"finger 16 in P1 (verify)",
         [](IFactory& f) { return f.getCNSCardVerifyBiometricWithTicketApdu(1, 16, big(), 2); },
         Refusal::Invalid},
        // Missing or inconsistent arguments.
        {"hash without data",
         [](IFactory& f) { return f.getCNSCardHashWithAlgorithmApdu(1, nullptr, 20); },
         Refusal::Missing},
        {"hash of 0 bytes",
         [](IFactory& f) { return f.getCNSCardHashWithAlgorithmApdu(1, big(), 0); },
         Refusal::Missing},
        {"challenge of 7",
         [](IFactory& f) { return f.getCNSCardInternalAuthenticateApdu(1, big(), 7, nullptr, 0); },
         Refusal::Invalid},
        {"challenge of 9",
         [](IFactory& f) { return f.getCNSCardInternalAuthenticateApdu(1, big(), 9, nullptr, 0); },
         Refusal::Invalid},
        {"PIN of 17", [](IFactory& f) { return f.getCNSCardVerifyPINApdu(1, big(), 17, true); },
         Refusal::Failure},
        {"new PIN of 17",
         [](IFactory& f) { return f.getCNSCardChangePIN2Apdu(1, big(), 4, big(), 17, false); },
         Refusal::Failure},
        {"created PIN of 17",
         [](IFactory& f) {
             // PIN lengths above 16 raise FailureError rather than InvalidParametersError, and a
             // 16-byte PIN is accepted with data length 0x10. A null PIN with length 4 is Invalid
             // instead.
             return f.getCNSCardCreatePINApdu(1, 0, 0, big(), 17, 0, true, sm(), ac());
         },
         Refusal::Failure},
        {"null PIN of 4",
         [](IFactory& f) { return f.getCNSCardVerifyPINApdu(1, nullptr, 4, true); },
         Refusal::Invalid},
        {"null access conditions",
         [](IFactory& f) {
             // Only the access-conditions pointer is null here; sm() is still given.
             return f.getCNSCardCreateDFApdu(0x5000, 0, 0, nullptr, 0, sm(), nullptr);
         },
         Refusal::Invalid},
        {"null SM conditions",
         [](IFactory& f) { return f.getCNSCardCreateBinaryEFApdu(1, 2, 0, nullptr, ac()); },
         Refusal::Invalid},
        {"null conditions of a key",
         [](IFactory& f) {
             // The PIN is a valid 4-byte one and SM conditions are given, so the missing access
             // conditions of the key are the one unusual argument.
             return f.getCNSCardCreatePINApdu(1, 0, 0, big(), 4, 0, true, sm(), nullptr);
         },
         Refusal::Invalid},
        {"null conditions of a BSO",
         [](IFactory& f) { return f.getCNSCardManageACBSOApdu(1, 2, nullptr, ac()); },
         Refusal::Invalid},
        {"null SE template",
         [](IFactory& f) { return f.getCNSCardCreateSEApdu(1, nullptr, big()); }, Refusal::Invalid},
        {"null logical entries",
         [](IFactory& f) {
             // Entries and joiners are separate arrays, and each is checked for null with a count
             // of 2.
             return f.getCNSCardCreateLogicalObjectApdu(1, nullptr, big(), 2, sm(), ac());
         },
         Refusal::Invalid},
        {"null logical joiners",
         [](IFactory& f) {
             return f.getCNSCardCreateLogicalObjectApdu(1, big(), nullptr, 2, sm(), ac());
         },
         Refusal::Invalid},
        {"null record data", [](IFactory& f) { return f.getCNSCardAppendRecordApdu(nullptr, 3); },
         Refusal::Invalid},
        {"null binary data",
         [](IFactory& f) { return f.getCNSCardUpdateBinaryApdu(0, 0, nullptr, 3); },
         Refusal::Invalid},
        {"null path", [](IFactory& f) { return f.getCNSCardSelectWithPathApdu(nullptr, 2, 0); },
         Refusal::Invalid},
        {"null cipher text", [](IFactory& f) { return f.getCNSCardRSADecryptApdu(nullptr, 4); },
         Refusal::Invalid},
        {"null SM data", [](IFactory& f) { return f.getCNSCardManageSMApdu(nullptr, 3); },
         Refusal::Invalid},
        {"null tag-90 part",
         [](IFactory& f) {
             // The last pair has a length of 3 but no data, while the other absent parts are
             // nullptr with 0, which the accepted cases allow.
             return f.getCNSCardChangePrivateRSAModKey2Apdu(1, big(), 4, nullptr, 0, nullptr, 0,
                                                            nullptr, 3);
         },
         Refusal::Invalid},
        {"null ticket",
         [](IFactory& f) { return f.getCNSCardUseBiometricTicketApdu(1, nullptr, 3); },
         Refusal::Invalid},
        // Template size classes.
        {"empty biometric device name",
         [](IFactory& f) {
             // By these cases a device name must hold between 1 and 32 bytes: 0 and 33 are
             // refused, and 32 is accepted in the next test.
             return f.getCNSCardCreateBiometricKeyApdu(1, 0, nullptr, 0, sm(), ac());
         },
         Refusal::Invalid},
        {"biometric device name of 33",
         [](IFactory& f) {
             return f.getCNSCardCreateBiometricKeyApdu(1, 0, big(), 33, sm(), ac());
         },
         Refusal::Invalid},
        {"empty device name when changing a key",
         [](IFactory& f) {
             // Changing a key also refuses an empty device name, even when every other part is
             // absent.
             return f.getCNSCardChangeBiometricKeyApdu(1, 2, nullptr, 0, nullptr, 0, nullptr, 0);
         },
         Refusal::Invalid},
        {"private biometric data of 10001",
         [](IFactory& f) {
             // 10001 bytes of private data are refused, while 10000 in each data part is accepted
             // in the next test.
             return f.getCNSCardChangeBiometricKeyApdu(1, 2, big(), 2, big(), 10001, nullptr, 0);
         },
         Refusal::Invalid},
        {"private ECC key of 257",
         [](IFactory& f) {
             // The private and public ECC cases refuse key values of 257 and 513 bytes.
             return f.getCNSCardCreatePrivateECCKeyApdu(1, 0, 0, big(), 257, 0, 1, sm(), ac());
         },
         Refusal::Invalid},
        {"public ECC key of 513",
         [](IFactory& f) {
             return f.getCNSCardCreatePublicECCKeyApdu(1, 0, big(), 513, 0, 1, sm(), ac());
         },
         Refusal::Invalid},
        {"first curve value of 257",
         [](IFactory& f) {
             // Only the first of the five curve values is set; the other four are nullptr with
             // length 0.
             return f.getCNSCardCreateECCCurveDataFileApdu(1, big(), 257, nullptr, 0, nullptr, 0,
                                                           nullptr, 0, nullptr, 0, sm(), ac());
         },
         Refusal::Invalid},
        {"null curve value with a length",
         [](IFactory& f) {
             // A null first value with a nonzero length is refused, even though it is the only
             // value given.
             return f.getCNSCardCreateECCCurveDataFileApdu(1, nullptr, 4, nullptr, 0, nullptr, 0,
                                                           nullptr, 0, nullptr, 0, sm(), ac());
         },
         Refusal::Invalid},
    };
    for (const RefusedCase& c : cases) EXPECT_EQ(c.refusal, refusalOf(c.build)) << c.what;
}

TEST(CommandRefusals, ValuesAtTheLimitsGoThrough)
{
    // Each case gives the expected first bytes as hex text and the exact total request size. The
    // head pins the header and length fields, and the size pins the rest of the body.
    struct Case {
        const char* what;
        Builder build;
        const char* head;  // the first bytes sent
        std::size_t length;
    } cases[] = {
        {"challenge Le 65536", [](IFactory& f) { return f.getCNSCardGetChallengeApdu(65536); },
         "00 84 00 00 00 00 00", 7},
        {"append record of 65535",
         [](IFactory& f) { return f.getCNSCardAppendRecordApdu(big(), 65535); },
         "00 E2 00 00 00 FF FF 5A", 7 + 65535},
        {"update binary of 2100",
         [](IFactory& f) { return f.getCNSCardUpdateBinaryApdu(1, 0, big(), 2100); },
         "00 D6 00 00 00 08 34 5A", 7 + 2100 + 2},
        {"decrypt 2099", [](IFactory& f) { return f.getCNSCardRSADecryptApdu(big(), 2099); },
         "00 2A 80 86 00 08 34 00 5A", 7 + 2100 + 2},
        {"internal authenticate 8 + 2092",
         [](IFactory& f) { return f.getCNSCardInternalAuthenticateApdu(1, big(), 8, big(), 2092); },
         "00 88 00 01 00 08 34", 7 + 2100},
        {"RSA modulus of 2051",
         [](IFactory& f) {
             return f.getCNSCardCreatePublicRSAModKeyApdu(1, 0, big(), 2051, sm(), ac());
         },
         "00 DA 01 6E 00 08 34", 7 + 2100},
        {"RSA key parts of 2092",
         [](IFactory& f) {
             // The head nests three lengths: the data length 0x0834 = 2100, the E1 long-form
             // length 0x0830 = 2096 (2100 minus four E1 header bytes), and the 93 part length
             // 0x082C = 2092 (2096 minus its own four header bytes).
             return f.getCNSCardChangePrivateRSAModKey2Apdu(1, big(), 2092, nullptr, 0, nullptr, 0,
                                                            nullptr, 0);
         },
         "80 25 20 81 00 08 34 E1 FF 08 30 93 FF 08 2C 5A", 7 + 2100},
        {"update binary at 7FFF",
         [](IFactory& f) { return f.getCNSCardUpdateBinaryApdu(0, 0x7FFF, big(), 1); },
         "00 D6 7F FF 00 00 01 5A", 8},
        {"TLV record value of 254",
         [](IFactory& f) { return f.getCNSCardAppendTLVRecordApdu(0x5F, big(), 254); },
         "00 E2 00 00 00 01 00 5F FE 5A", 7 + 256},
        {"DF template of 255",
         [](IFactory& f) {
             // A 198-byte name gives template length FF (255) and data length 0x0101 = 257, which
             // is the template plus its two-byte tag and length.
             return f.getCNSCardCreateDFApdu(0x5000, 0x1000, 0, big(), 198, sm(), ac());
         },
         "00 E0 00 00 00 01 01 62 FF 81 04", 7 + 257},
        {"AC name of 255",
         [](IFactory& f) { return f.getCNSCardManageACApdu(big(), 255, sm(), ac()); },
         "00 DA 01 6F 00 01 26 84 FF 5A", 7 + 2 + 255 + 26 + 11},
        {"logical object of 127 entries",
         [](IFactory& f) {
             // The data length is 0x012A = 298 = 43 + 2 + 253, the same figures used for the
             // expected size.
             return f.getCNSCardCreateLogicalObjectApdu(1, big(), big(), 127, sm(), ac());
         },
         "00 DA 01 6E 00 01 2A", 7 + 43 + 2 + 253},
        {"DES key of 255",
         [](IFactory& f) { return f.getCNSCardCreateDESKeyApdu(1, big(), 255, sm(), ac()); },
         "00 DA 01 6E 00 01 2C", 7 + 43 + 2 + 255},
        {"SM data of 255", [](IFactory& f) { return f.getCNSCardManageSMApdu(big(), 255); },
         "00 DA 01 6F 00 01 01 CB FF 5A", 7 + 257},
        {"private exponent of 254",
         [](IFactory& f) { return f.getCNSCardChangePrivateRSAExpKeyApdu(1, big(), 254); },
         "90 24 21 81 00 01 00 FF 00 5A", 7 + 256},
        {"RSA exponent bits of 8191 bytes",
         [](IFactory& f) { return f.getCNSCardGenerateRSAKeyPairApdu(1, 0, nullptr, 8191); },
         "00 46 00 00 00 00 08 20 01 00 00 00 00 FF F8", 15},
        {"finger 15",
         [](IFactory& f) { return f.getCNSCardVerifyBiometricWithTicketApdu(1, 15, big(), 1); },
         "80 20 F2 01 00 00 01 5A 00 00", 10},
        {"PIN of 16", [](IFactory& f) { return f.getCNSCardVerifyPINApdu(1, big(), 16, true); },
         "00 20 00 81 00 00 10 5A", 7 + 16},
        {"biometric device name of 32",
         [](IFactory& f) {
             // The data length is 0x51 = 81, the sum 43 + 2 + 2 + 32 + 2 used for the size.
             return f.getCNSCardCreateBiometricKeyApdu(1, 0, big(), 32, sm(), ac());
         },
         "00 DA 01 6E 00 00 51", 7 + 43 + 2 + 2 + 32 + 2},
        {"biometric data of 10000 each",
         [](IFactory& f) {
             // The data length 00 4E 51 gives 0x4E51 = 20049, which equals 4 + 3 + 34 + 2 × 10004.
             return f.getCNSCardChangeBiometricKeyApdu(1, 2, big(), 32, big(), 10000, big(), 10000);
         },
         "80 24 00 01 00 4E 51 EA FF 4E 4D 8A 01 02 84 20", 7 + 4 + 3 + 34 + 10004 * 2},
    };
    // ASSERT_GE stops the test before the head slice can run past a short request. Because it is
    // fatal, it also skips every later case.
    for (const auto& c : cases) {
        const Bytes request = sentBy(c.build);
        // Hex turns the spaced text into bytes, and both sides are compared as SpacedHex strings.
        const Bytes head = Hex(c.head);
        ASSERT_GE(request.size(), head.size()) << c.what;
        EXPECT_EQ(SpacedHex(head), SpacedHex(Bytes(request.begin(), request.begin() + head.size())))
            << c.what;
        // The total size catches any extra or missing bytes after the head, such as a trailing Le
        // the head does not cover.
        EXPECT_EQ(c.length, request.size()) << c.what;
    }
}

TEST(CommandRefusals, RsaValueLengthsAroundTheLongFormMarker)
{
    // 8F, length of what follows, n + 1, 00: n + 2 = 255 would read as the
    // long-form marker, so the long form starts at 253.
    struct Case {
        unsigned int n;
        const char* valuePart;
    } cases[] = {
        {252, "8F FE FD 00"},       {253, "8F FF 00 FF FE 00"}, {254, "8F FF 01 00 FF 00"},
        {255, "8F FF 01 01 00 00"}, {256, "8F FF 01 02 01 00"},
    };
    // Each n is sent as the value of a private RSA key, and its value part sits right after the
    // 7-byte header and the 43 bytes before it.
    for (const auto& c : cases) {
        const unsigned int n = c.n;
        const Bytes request = sentBy([n](IFactory& f) {
            return f.getCNSCardCreatePrivateRSAModKeyApdu(1, 0, big(), n, sm(), ac());
        });
        const Bytes part = Hex(c.valuePart);
        // The 7 header bytes are CLA, INS, P1 and P2, then 00 and a two-byte data length, which is
        // read back below.
        const std::size_t at = 7 + 43;
        // For n = 253 the part is 8F FF 00 FF FE 00: the long-form length 0x00FF = 255 = n + 2,
        // then FE = n + 1 and 00, followed by the value. The request is therefore 7 + 43 + 6 + 253
        // = 309 bytes.
        ASSERT_EQ(at + part.size() + n, request.size()) << n;
        EXPECT_EQ(SpacedHex(part),
                  SpacedHex(Bytes(request.begin() + at, request.begin() + at + part.size())))
            << n;
        // Bytes 5 and 6 hold the extended data length, high byte first.
        const unsigned int dataLength = (request[5] << 8) | request[6];
        // The data length covers everything after the 7-byte header, so no Le follows the value.
        EXPECT_EQ(43 + part.size() + n, dataLength) << n;
    }
}

TEST(CommandRefusals, KeyPartLengthsAroundTheLongFormMarker)
{
    struct Case {
        unsigned int n;
        bool tag90;
        const char* head;  // E1 length, tag and part length
    } cases[] = {
        {252, false, "E1 FE 93 FC"},
        {253, false, "E1 FF 00 FF 93 FD"},
        {254, false, "E1 FF 01 00 93 FE"},
        {255, false, "E1 FF 01 03 93 FF 00 FF"},
        {254, true, "E1 FF 01 03 93 01 5A 90 FE"},
        {255, true, "E1 FF 01 06 93 01 5A 90 FF 00 FF"},
    };
    for (const auto& c : cases) {
        const unsigned int n = c.n;
        const bool tag90 = c.tag90;
        const Bytes request = sentBy([n, tag90](IFactory& f) {
            // Without tag 90, n is the length of the first part. With tag 90, the first part is a
            // single byte and the 90 part carries n, so the E1 length also includes the first part
            // and the 90 header.
            return tag90 ? f.getCNSCardChangePrivateRSAModKey2Apdu(1, big(), 1, nullptr, 0, nullptr,
                                                                   0, big(), n)
                         : f.getCNSCardChangePrivateRSAModKey2Apdu(1, big(), n, nullptr, 0, nullptr,
                                                                   0, nullptr, 0);
        });
        const Bytes head = Hex(c.head);
        // This keeps the head slice and the reads of bytes 8 to 10 inside the request.
        ASSERT_GT(request.size(), 7 + head.size());
        EXPECT_EQ(SpacedHex(head), SpacedHex(Bytes(request.begin() + 7, request.begin() + 7 + head.size())))
            << n << (tag90 ? " (tag 90)" : "");
        // The E1 length covers exactly what follows it.
        const std::size_t e1Header = request[8] == 0xFF ? 4 : 2;
        const std::size_t e1Length = request[8] == 0xFF
                                         ? static_cast<std::size_t>(request[9] << 8 | request[10])
                                         : request[8];
        // For n = 255 with tag 90 the head is E1 FF 01 06, so 0x0106 = 262 bytes follow: 93 01 5A,
        // then 90 FF 00 FF, then the 255 value bytes.
        EXPECT_EQ(request.size() - 7 - e1Header, e1Length) << n;
    }
}
