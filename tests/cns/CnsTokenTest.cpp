// The CNS token: recognition, file names, card transactions, the token-information file.
#include "WriteKit.h"

#include <cstring>
#include <vector>

#include "cns/TokenInfoFile.h"
#include "cns/TokenLibrary.h"
#include "tests/support/Fields.h"
#include "tests/support/Hex.h"

namespace CnsTest {
namespace {

using TestSupport::Fields;

TEST(CnsRecognition, PersonalisedCardBecomesAValidToken)
{
    TokenKit kit;
    EXPECT_TRUE(CnsTokenLibrary::CardIsSupportedByLib(kit.Talker()));
    {
        std::unique_ptr<IToken> built(CnsTokenLibrary::GetLibToken(kit.slot, kit.Talker()));
        CCnsToken* cns = dynamic_cast<CCnsToken*>(built.get());
        ASSERT_NE(nullptr, cns);
        EXPECT_TRUE(cns->Valid());
        EXPECT_TRUE(cns->CardSupportedByLibrary());
        EXPECT_EQ(0, cns->OpenCardTransactions());
    }
    const CK_TOKEN_INFO& info = kit.token->Info();
    // The card's serial number is text, kept as it is and blank-padded.
    EXPECT_EQ(std::string(CardSim::CnsCard::SerialNumber) + "        ",
              std::string(reinterpret_cast<const char*>(info.serialNumber), 16));
    EXPECT_EQ(0, std::memcmp(info.label, CardSim::CnsCard::Label, std::strlen(CardSim::CnsCard::Label)));
    EXPECT_EQ(0, std::memcmp(info.manufacturerID, CardSim::CnsCard::Manufacturer,
                             std::strlen(CardSim::CnsCard::Manufacturer)));
    EXPECT_NE(0u, info.flags & CKF_TOKEN_INITIALIZED);
}

// The card type byte after the token information names the model (0: none).
TEST(CnsRecognition, CardTypeNamesTheModel)
{
    struct Row { unsigned char type; const char* model; };
    for (const Row& r : {Row{11, "Veltra CNS"}, Row{0, ""}, Row{200, ""}}) {
        TokenKit kit;
        kit.RoleFile(6)->content[CnsTokenInfo::kCardTypeOffset] = r.type;
        kit.Restart();
        EXPECT_EQ(std::string(r.model), kit.token->GetModelName()) << int(r.type);
        std::string model(reinterpret_cast<const char*>(kit.token->Info().model), 16);
        EXPECT_EQ(std::string(r.model) + std::string(16 - std::strlen(r.model), ' '), model) << int(r.type);
    }
}

TEST(CnsRecognition, CardWithoutTheTokenApplicationIsRefused)
{
    TestSupport::RegistryScope registry;
    CardSim::Card card;
    const auto talker = TokenKit::NewTalker(card);
    TestSupport::DoubleSlot slot;
    void* t = static_cast<CNSLib::IApduTalker*>(talker.get());
    EXPECT_FALSE(CnsTokenLibrary::CardIsSupportedByLib(t));
    EXPECT_EQ(nullptr, CnsTokenLibrary::GetLibToken(slot, t));
    EXPECT_FALSE(CnsTokenLibrary::CardIsSupportedByLib(nullptr));
}

TEST(CnsTokenFiles, FileNamesAreBoundedByTheCallersRoom)
{
    TokenKit kit;
    TokenDouble& token = *kit.token;
    FidInCNSPathDFFID cert(CnsLayout::ScopeDir(2), 0x0420);
    char name[20];
    unsigned int length = sizeof name;
    token.GetFileName(cert, name, length, nullptr);
    EXPECT_EQ(5u, length);
    EXPECT_STREQ("ksc00", name);
    // The identifier's own name wins over the one made from the file id.
    BaseObjectId id(0x0420, IObjectId::ScopePublic, "kxc07");
    length = sizeof name;
    token.GetFileName(cert, name, length, &id);
    EXPECT_STREQ("kxc07", name);
    // Three bytes of room: three bytes written, nothing beyond.
    std::memset(name, '#', sizeof name);
    length = 3;
    token.GetFileName(cert, name, length, nullptr);
    EXPECT_EQ(3u, length);
    EXPECT_EQ('#', name[3]);
    length = sizeof name;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Rv([&] { token.GetFileName(cert, nullptr, length, nullptr); }));
}

// Nested transactions end once; credentials the card refuses fail the begin, leaving nothing open.
TEST(CnsTransactions, NestAndEndOnce)
{
    TokenKit kit;
    TokenDouble& token = *kit.token;
    token.BeginTokenTransaction(false, false);
    token.BeginTokenTransaction(false, true);
    EXPECT_EQ(2, token.OpenCardTransactions());
    token.EndTokenTransaction(false);
    EXPECT_EQ(1, token.OpenCardTransactions());
    token.EndTokenTransaction(true);
    EXPECT_EQ(0, token.OpenCardTransactions());
    EXPECT_EQ(CKR_OK, Rv([&] { token.EndTokenTransaction(true); }));
    EXPECT_EQ(CKR_OK, Rv([&] { token.AbortTokenTransaction(); }));
    EXPECT_EQ(0, token.OpenCardTransactions());
    token.ActAs(IToken::kLoginUser, "00000");
    EXPECT_EQ(CKR_PIN_INCORRECT, Rv([&] { token.BeginTokenTransaction(true, false); }));
    EXPECT_EQ(0, token.OpenCardTransactions());
    token.SetLogin(IToken::kLoginNobody);
    token.BeginTokenTransaction(true, true);
    EXPECT_EQ(1, token.OpenCardTransactions());
    token.EndTokenTransaction(true);
    EXPECT_EQ(0, token.OpenCardTransactions());
}

// A refused PIN-status clear: the transport key is still cleared, the transaction ends.
TEST(CnsTransactions, TransportKeyClearedEvenWhenPinClearFails)
{
    TokenKit kit;
    TokenDouble& token = *kit.token;
    token.BeginTokenTransaction(false, false);
    token.SetLogin(IToken::kLoginUser);
    token.SetCredentialsPresented(true);
    kit.card.injectFault(CardSim::Fault::statusWord(0x6982, 0x28));
    EXPECT_EQ(CKR_OK, Rv([&] { token.EndTokenTransaction(true); }));
    EXPECT_EQ(1u, token.calls.transportClears);
    EXPECT_EQ(0, token.OpenCardTransactions());
    EXPECT_EQ(0u, kit.card.pendingFaults());
}

// Every kept credential is emptied, values and lengths.
TEST(CnsTokenCredentials, ClearCurrentPasswordsEmptiesAllSix)
{
    TokenKit kit;
    TokenDouble& token = *kit.token;
    token.FillSecrets();
    EXPECT_FALSE(token.NothingKept());
    token.ClearCurrentPasswords();
    EXPECT_TRUE(token.NothingKept());
}

CK_TOKEN_INFO Sample()
{
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    std::memset(info.label, ' ', 32);
    std::memcpy(info.label, "Demo token", 10);
    std::memset(info.manufacturerID, 'M', 32);
    std::memset(info.model, 'm', 16);
    std::memcpy(info.serialNumber, "0123456789ABCDEF", 16);
    info.flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_WRITE_PROTECTED;
    info.ulMaxSessionCount = 1000;
    info.ulMaxPinLen = 16;
    info.ulMinPinLen = 4;
    info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePrivateMemory = 0x12345678;
    info.hardwareVersion = {1, 2};
    info.firmwareVersion = {3, 4};
    std::memcpy(info.utcTime, "2026120609000000", 16);
    return info;
}

// Written after the SO's PIN, each field at its offset, and read back, the card type byte
// kept; the connection, closed first (as invalidation does), opened again.
TEST(CnsTokenInfo, WriteThenReadGivesTheSame)
{
    TokenKit kit;
    EXPECT_NE(0u, kit.token->GetPCSCCardContext());
    kit.token->CloseConnection();
    CardSim::CardFile* file = kit.RoleFile(6);
    ASSERT_NE(nullptr, file);
    file->content[CnsTokenInfo::kCardTypeOffset] = 0x0B;
    CK_TOKEN_INFO info = Sample();
    CK_TOKEN_INFO back;
    std::memset(&back, 0xA5, sizeof back);
    kit.token->BeginTokenTransaction(false, false);
    kit.VerifySo();
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->WriteTokenInfo(info); }));
    EXPECT_EQ(CKR_OK, Rv([&] { kit.token->ReadTokenInfo(back); }));
    kit.token->EndTokenTransaction(false);
    EXPECT_NE(0u, kit.token->GetPCSCCardHandle());
    const struct {
        size_t offset;
        std::string hex;  // numbers least significant byte first
    } fields[] = {
        {0, "44656D6F20746F6B656E202020202020"},  // "Demo token      "
        {32, "4D"}, {64, "6D"}, {80, "30"},
        {96, "0A040000"},   // flags 0x400 | 0x8 | 0x2
        {100, "E8030000"},  // 1000 sessions
        {116, "10"}, {120, "04"},
        {124, "FFFFFFFF"},  // unavailable
        {136, "78563412"}, {140, "01020304"},
        {144, "32303236313230363039303030303030"},  // the UTC time
    };
    for (const auto& f : fields)
        EXPECT_EQ(f.hex, TestSupport::ToHex(file->content.data() + f.offset, f.hex.size() / 2)) << f.offset;
    EXPECT_EQ(0x0B, file->content[CnsTokenInfo::kCardTypeOffset]);
    EXPECT_EQ(0, std::memcmp(info.label, back.label, 32));
    EXPECT_EQ(0, std::memcmp(info.serialNumber, back.serialNumber, 16));
    EXPECT_EQ(0, std::memcmp(info.utcTime, back.utcTime, 16));
    EXPECT_EQ(Fields(info.flags, info.ulMaxSessionCount, info.ulMaxPinLen, info.ulMinPinLen, info.ulTotalPublicMemory,
                     info.ulFreePrivateMemory, info.firmwareVersion.major),
              Fields(back.flags, back.ulMaxSessionCount, back.ulMaxPinLen, back.ulMinPinLen, back.ulTotalPublicMemory,
                     back.ulFreePrivateMemory, back.firmwareVersion.major));
}

// Missing bytes of a short file (or none) read as zero; nothing past it is read.
TEST(TokenInfoFile, ShortFilesReadAsZeros)
{
    for (size_t n : {0u, 10u, 97u, 100u, 159u}) {
        std::vector<unsigned char> data(n, 0x11);
        CK_TOKEN_INFO info;
        std::memset(&info, 0xA5, sizeof info);
        CnsTokenInfo::Decode(data.data(), data.size(), info);
        EXPECT_EQ(n > 0 ? 0x11 : 0, info.label[0]) << n;
        EXPECT_EQ(n >= 100 ? 0x11111111ul : (n > 96 ? 0x111111ul >> (8 * (99 - n)) : 0ul), info.flags) << n;
        EXPECT_EQ(0, info.utcTime[15]) << n;
    }
    CK_TOKEN_INFO info;
    CnsTokenInfo::Decode(nullptr, 0, info);
    EXPECT_EQ(0u, info.flags);
}

}  // namespace
}  // namespace CnsTest
