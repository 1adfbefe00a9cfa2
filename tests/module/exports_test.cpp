// The module's dynamic symbol table is its contract with applications: only
// the C entry points may appear there, never a C++ symbol of ours or of a
// static library linked into it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <string>

#include "tests/support/CryptokiNames.h"

namespace {

std::set<std::string> ExportedSymbols()
{
    std::set<std::string> names;
    std::string cmd = std::string("nm -D --defined-only '") + QOR_MODULE_PATH + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return names;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[900];
        if (sscanf(line, "%63s %7s %899s", addr, type, name) == 3)
            names.insert(name);
    }
    pclose(p);
    return names;
}

bool HasAllowedPrefix(const std::string& n)
{
    static const char* const prefixes[] = {"C_", "QORTalk", "QORCard", "CNSTalk", "CNSCard",
                                           "CardOS", "qorSCard"};
    for (const char* p : prefixes)
        if (n.rfind(p, 0) == 0)
            return true;
    static const std::set<std::string> tokenLib = {"GetLibToken",    "SetGlobals",
                                                   "CardIsSupportedByLib", "GetTokenLibType",
                                                   "GetSupportedCards", "IsATRSupported",
                                                   "CheckIfATRSupported"};
    return tokenLib.count(n) != 0;
}

// The talker functions, the PC/SC wrappers and one function per card command:
// programs link against these names, so the set is fixed.
const std::set<std::string>& ExpectedTransportExports()
{
    static const std::set<std::string> names = {
    "CNSCardActivate", "CNSCardAppendRecord", "CNSCardAppendTLVRecord",
    "CNSCardChangeBiometricKey", "CNSCardChangeDESKey", "CNSCardChangePIN", "CNSCardChangePIN2",
    "CNSCardChangePrivateECCKey", "CNSCardChangePrivateRSAExpKey",
    "CNSCardChangePrivateRSAModKey", "CNSCardChangePrivateRSAModKey2",
    "CNSCardChangePublicECCKey", "CNSCardClearSecurityStatus", "CNSCardCreateBinaryEF",
    "CNSCardCreateBiometricKey", "CNSCardCreateChalResDESKey", "CNSCardCreateDESKey",
    "CNSCardCreateDESSMKey", "CNSCardCreateDF", "CNSCardCreateECCCurveDataFile",
    "CNSCardCreateEmptySE", "CNSCardCreateLogicalObject", "CNSCardCreatePIN",
    "CNSCardCreatePrivateECCKey", "CNSCardCreatePrivateRSAExpKey",
    "CNSCardCreatePrivateRSAModKey", "CNSCardCreatePublicECCKey",
    "CNSCardCreatePublicRSAExpKey", "CNSCardCreatePublicRSAModKey", "CNSCardCreateRecordFile",
    "CNSCardCreateSE", "CNSCardCreateSMKey", "CNSCardDeactivate", "CNSCardDeleteBSO",
    "CNSCardDeleteBiometricFinger", "CNSCardDeleteDF", "CNSCardDeleteFile",
    "CNSCardECCGetKeyData", "CNSCardECCGetSharedKey", "CNSCardEraseCard", "CNSCardEraseRecord",
    "CNSCardExtAuthBiometricTicket", "CNSCardExternalAuthenticate", "CNSCardGenerateECCKeyPair",
    "CNSCardGenerateRSAKeyPair", "CNSCardGetChallenge", "CNSCardGetChildDFs",
    "CNSCardGetChildEFs", "CNSCardGetData", "CNSCardGetPublicBiometricData",
    "CNSCardGetSerialNumber", "CNSCardGiveRandom", "CNSCardHashWithAlgorithm",
    "CNSCardInternalAuthenticate", "CNSCardManageAC", "CNSCardManageACBSO", "CNSCardManageSE",
    "CNSCardManageSM", "CNSCardPutData", "CNSCardRSADecrypt", "CNSCardRSADecryptSMKeys",
    "CNSCardRSAEncrypt", "CNSCardRSASign", "CNSCardReadBinary", "CNSCardReadRecord",
    "CNSCardReadRecordNext", "CNSCardRsaGetKeyData", "CNSCardSelect", "CNSCardSelectBSO",
    "CNSCardSelectByName", "CNSCardSelectKey", "CNSCardSelectMF", "CNSCardSelectParent",
    "CNSCardSelectWithPath", "CNSCardSetSEKey", "CNSCardTestBiometricTicket",
    "CNSCardUnlockAndChangePIN", "CNSCardUnlockKey", "CNSCardUpdateBinary",
    "CNSCardUpdateRecord", "CNSCardUseBiometricTicket", "CNSCardVerifyBiometricWithTicket",
    "CNSCardVerifyPIN", "CNSTalkEndSecureMessaging", "CNSTalkSetSecureMessagingKeys",
    "CardOSResetSecurityStatus", "QORCardGetChallenge", "QORTalkBeginTransaction",
    "QORTalkCloseReader", "QORTalkCreateTalker", "QORTalkCreateTalker2",
    "QORTalkCreateTalkerWithVC", "QORTalkDestroyTalker", "QORTalkDisconnectAndResetReader",
    "QORTalkEndTransaction", "QORTalkGetATR", "QORTalkGetCardStatus",
    "QORTalkGetPCSCCardContext", "QORTalkGetPCSCCardHandle", "QORTalkIsInVCMode",
    "QORTalkListReaders", "QORTalkOpenReader", "QORTalkOpenReader2", "QORTalkReopenReader",
    "QORTalkResetReader", "QORTalkRetrieveLogBufferContents", "QORTalkSetLogBuffer",
    "QORTalkSetMaxTransmitLength", "QORTalkSetReaderAsDisconnected", "QORTalkTransmit",
    "QORTalkWaitForCardEvent", "QORTalkWaitForCardEventAndGetPCSCEventCounter",
    "qorSCardBeginTransaction", "qorSCardConnect", "qorSCardDisconnect",
    "qorSCardEndTransaction", "qorSCardEstablishContext", "qorSCardFreeMemory",
    "qorSCardGetAttrib", "qorSCardGetStatusChange", "qorSCardListReaders", "qorSCardReconnect",
    "qorSCardReleaseContext", "qorSCardTransmit",
    };
    return names;
}

// The 68 standard Cryptoki functions and the vendor functions of
// cryptoki/module/QorPkcs11Ext.h.
const std::set<std::string>& ExpectedCryptokiExports()
{
    static const std::set<std::string> names = [] {
        std::set<std::string> n(std::begin(TestSupport::kStandardFunctionNames),
                                std::end(TestSupport::kStandardFunctionNames));
        n.insert({"C_Control", "C_Login2", "C_LoginWithTicket", "C_SetPIN2", "C_InitPIN2", "C_FindObjectsInit2",
                  "C_GetAttributeValue2", "C_SetAttributeValue2", "C_ActivateDS", "C_DeactivateDS",
                  "C_StartUsingMemoryCacheCounter", "C_EndUsingMemoryCacheCounter"});
        return n;
    }();
    return names;
}

bool IsTransportName(const std::string& n)
{
    static const char* const prefixes[] = {"QORTalk", "QORCard", "CNSTalk", "CNSCard", "CardOS",
                                           "qorSCard"};
    for (const char* p : prefixes)
        if (n.rfind(p, 0) == 0)
            return true;
    return false;
}

}  // namespace

TEST(ModuleExports, TransportAndCardCommandSetIsExact)
{
    auto names = ExportedSymbols();
    std::set<std::string> transport;
    for (const auto& n : names)
        if (IsTransportName(n))
            transport.insert(n);
    ASSERT_EQ(ExpectedTransportExports().size(), 124u);
    for (const auto& n : ExpectedTransportExports())
        EXPECT_TRUE(transport.count(n)) << "missing export: " << n;
    for (const auto& n : transport)
        EXPECT_TRUE(ExpectedTransportExports().count(n)) << "unexpected export: " << n;
}

TEST(ModuleExports, CryptokiSetIsExact)
{
    auto names = ExportedSymbols();
    ASSERT_EQ(ExpectedCryptokiExports().size(), 80u);
    for (const auto& n : ExpectedCryptokiExports())
        EXPECT_TRUE(names.count(n)) << "missing export: " << n;
    for (const auto& n : names)
        if (n.rfind("C_", 0) == 0) {
            EXPECT_TRUE(ExpectedCryptokiExports().count(n)) << "unexpected export: " << n;
        }
}

TEST(ModuleExports, OnlyCEntryPoints)
{
    auto names = ExportedSymbols();
    for (const auto& n : names) {
        EXPECT_NE(n.rfind("_Z", 0), 0u) << "C++ symbol exported: " << n;
        EXPECT_TRUE(HasAllowedPrefix(n)) << "unexpected export: " << n;
    }
}

TEST(ModuleExports, Loads)
{
    void* h = dlopen(QOR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    dlclose(h);
}
