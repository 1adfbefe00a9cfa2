// The module's dynamic symbol table is its contract with applications: only
// the C entry points may appear there, never a C++ symbol of ours or of a
// static library linked into it.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/CryptokiNames.h"

namespace {

std::set<std::string> ExportedSymbols()
{
    std::set<std::string> names;
    FILE* p = popen((std::string("nm -D --defined-only '") + QOR_MODULE_PATH + "'").c_str(), "r");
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

// Every name the module exports: the 68 standard Cryptoki functions, the
// vendor ones, the talker functions, the PC/SC wrappers and one function
// per card command. Programs link against these names, so the set is fixed.
std::set<std::string> ExpectedExports()
{
    std::set<std::string> names(std::begin(TestSupport::kStandardFunctionNames),
                                std::end(TestSupport::kStandardFunctionNames));
    const struct {
        const char* prefix;
        const char* names;
    } groups[] = {
        {"C_",
         "Control Login2 LoginWithTicket SetPIN2 InitPIN2 FindObjectsInit2 GetAttributeValue2 SetAttributeValue2 "
         "ActivateDS DeactivateDS StartUsingMemoryCacheCounter EndUsingMemoryCacheCounter"},
        {"CNSCard",
         "Activate AppendRecord AppendTLVRecord ChangeBiometricKey ChangeDESKey ChangePIN ChangePIN2 "
         "ChangePrivateECCKey ChangePrivateRSAExpKey ChangePrivateRSAModKey ChangePrivateRSAModKey2 "
         "ChangePublicECCKey ClearSecurityStatus CreateBinaryEF CreateBiometricKey CreateChalResDESKey CreateDESKey "
         "CreateDESSMKey CreateDF CreateECCCurveDataFile CreateEmptySE CreateLogicalObject CreatePIN "
         "CreatePrivateECCKey CreatePrivateRSAExpKey CreatePrivateRSAModKey CreatePublicECCKey CreatePublicRSAExpKey "
         "CreatePublicRSAModKey CreateRecordFile CreateSE CreateSMKey Deactivate DeleteBSO DeleteBiometricFinger "
         "DeleteDF DeleteFile ECCGetKeyData ECCGetSharedKey EraseCard EraseRecord ExtAuthBiometricTicket "
         "ExternalAuthenticate GenerateECCKeyPair GenerateRSAKeyPair GetChallenge GetChildDFs GetChildEFs GetData "
         "GetPublicBiometricData GetSerialNumber GiveRandom HashWithAlgorithm InternalAuthenticate ManageAC "
         "ManageACBSO ManageSE ManageSM PutData RSADecrypt RSADecryptSMKeys RSAEncrypt RSASign ReadBinary ReadRecord "
         "ReadRecordNext RsaGetKeyData Select SelectBSO SelectByName SelectKey SelectMF SelectParent SelectWithPath "
         "SetSEKey TestBiometricTicket UnlockAndChangePIN UnlockKey UpdateBinary UpdateRecord UseBiometricTicket "
         "VerifyBiometricWithTicket VerifyPIN"},
        {"CNSTalk", "EndSecureMessaging SetSecureMessagingKeys"},
        {"CardOS", "ResetSecurityStatus"},
        {"QORCard", "GetChallenge"},
        {"QORTalk",
         "BeginTransaction CloseReader CreateTalker CreateTalker2 CreateTalkerWithVC DestroyTalker "
         "DisconnectAndResetReader EndTransaction GetATR GetCardStatus GetPCSCCardContext GetPCSCCardHandle "
         "IsInVCMode ListReaders OpenReader OpenReader2 ReopenReader ResetReader RetrieveLogBufferContents "
         "SetLogBuffer SetMaxTransmitLength SetReaderAsDisconnected Transmit WaitForCardEvent "
         "WaitForCardEventAndGetPCSCEventCounter"},
        {"qorSCard",
         "BeginTransaction Connect Disconnect EndTransaction EstablishContext FreeMemory GetAttrib GetStatusChange "
         "ListReaders Reconnect ReleaseContext Transmit"},
    };
    for (const auto& group : groups) {
        std::istringstream words(group.names);
        for (std::string word; words >> word;)
            names.insert(group.prefix + word);
    }
    return names;
}

// Nothing missing, nothing more: no C++ symbol, no name of a linked library.
TEST(ModuleExports, ExactlyTheCEntryPoints)
{
    const std::set<std::string> expected = ExpectedExports(), exported = ExportedSymbols();
    ASSERT_EQ(expected.size(), 80u + 124u);
    for (const auto& n : expected)
        EXPECT_TRUE(exported.count(n)) << "missing export: " << n;
    for (const auto& n : exported)
        EXPECT_TRUE(expected.count(n)) << "unexpected export: " << n;
}

}  // namespace
