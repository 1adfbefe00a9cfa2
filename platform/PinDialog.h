// The PIN-dialog glue: the two records shared with the separately built
// PIN-dialog library, and the calls into that library.
//
// The library is loaded once, on first use, from kPinDialogLibraryPath. Every
// call answers 0 when the library or the entry is missing. Both records cross
// into the library, so their layouts are fixed (x86-64, little-endian,
// natural alignment) and checked below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cryptoki.h"

constexpr const char* kPinDialogLibraryPath = "/usr/local/lib/libQorPinDialog.so";

constexpr int kQorFingerCount = 10;
constexpr size_t kQorFingerDataSize = 10000;

// Dialog result codes shared by both records.
enum : int {
    kQorDialogOk = 0,
    kQorDialogCancelled = 1,
    kQorDialogPending = 2,       // preset by the caller; left as is it means failure
    kQorDialogOkChangePin = 3,   // login dialogs only
    kQorDialogDeviceRemoved = 4,
};

// The login and verification record.
struct qorVerifyData {
    // Zeroes every field and allocates the fingerprint table.
    qorVerifyData();
    // Frees the table; wipes the PIN, the cryptogram and both tickets.
    ~qorVerifyData();
    qorVerifyData(const qorVerifyData&) = delete;
    qorVerifyData& operator=(const qorVerifyData&) = delete;

    unsigned char** fingerData;              // owned: 10 buffers of 10,000 bytes
    unsigned char pin[64];                   // not NUL-terminated
    unsigned char tokenLabel[32];
    unsigned long fingerDataLen[kQorFingerCount];
    unsigned long pinLen;
    unsigned long tokenLabelLen;
    unsigned int verificationType;           // 1 PIN, 2 SO key, 3 finger, 4 either, 5 both
    unsigned char adminPinRequest;
    unsigned char pad205[3];
    int result;                              // kQorDialog...
    unsigned int slotId;
    unsigned char enrolledFingers[kQorFingerCount];
    unsigned char defaultFinger;
    unsigned char cryptogram[64];
    unsigned char pad291[5];
    unsigned long cryptogramLen;
    unsigned char challenge[64];
    unsigned long challengeLen;
    unsigned long soKeyDataLen;
    unsigned char soKeyData[64];
    char readerName[64];
    unsigned char encBioTicket[1024];
    unsigned char rsaModulus[1024];
    unsigned int rsaModulusLen;
    unsigned char rsaPubExp[8];
    unsigned int rsaPubExpLen;
    unsigned int encBioTicketLen;
    unsigned short bioStatusWord;
    unsigned char pad2582[2];
    long cardHandle;                         // PC/SC card handle
    unsigned char reserved2592[24];
    unsigned char bioTicketCached;
    unsigned char pad2617[7];
    long cardContext;                        // PC/SC context
    int dialogVerified;
    unsigned int dialogStatusWord;
    unsigned int encPinTicketLen;
    unsigned char encPinTicket[1024];
    unsigned char pad3668[4];
    unsigned char reserved3672[8];
    unsigned int pinKind;                    // 3: signature PIN
    unsigned char dsPinKnown;
    unsigned char dsVerificationPolicy;
    unsigned char dsFlag;
    unsigned char pad3687;
    unsigned char reserved3688[8];
    unsigned char reserved3696[8];
};

// The PIN-initialisation and PIN-change record. Zeroed on construction and by
// Clear(); the PINs are wiped on destruction.
struct qorInitPINData {
    qorInitPINData() { Clear(); }
    ~qorInitPINData();
    qorInitPINData(const qorInitPINData&) = default;
    qorInitPINData& operator=(const qorInitPINData&) = default;
    void Clear();

    unsigned char newPin[64];
    unsigned long newPinLen;
    unsigned char oldPin[64];
    unsigned long oldPinLen;
    unsigned int verificationType;
    unsigned char adminPinRequest;
    unsigned char changeRequest;
    unsigned char reserved150[2];
    int result;
    unsigned int slotId;
    unsigned char imageQuality;
    unsigned char reserved161[3];
    unsigned int matcherParameter;
    unsigned char fingers[kQorFingerCount];
    unsigned char reserved178[2];
    unsigned int maxFingers;
    char readerName[64];
    unsigned char reserved248[8];
    long cardHandle;
    unsigned char reserved264[1048];
    unsigned char rsaModulus[1024];
    unsigned int rsaModulusLen;
    unsigned char rsaPubExp[8];
    unsigned int rsaPubExpLen;
    long cardContext;
    unsigned int dialogChanged;
    unsigned char reserved2364[4];
    unsigned char tokenLabel[32];
    unsigned long tokenLabelLen;
    unsigned int cardType;
    unsigned int encTicket2Len;
    unsigned char encTicket2[1024];
    unsigned int encTicket1Len;
    unsigned char encTicket1[1024];
    unsigned int pinKind;                    // 1 user PIN, 3 DS PIN, 4 DS PUK
    unsigned char reserved4472[16];
};

#define QOR_CHECK_OFFSET(Type, field, offset) \
    static_assert(offsetof(Type, field) == (offset), #Type "." #field " offset")

static_assert(sizeof(qorVerifyData) == 3704, "qorVerifyData size");
QOR_CHECK_OFFSET(qorVerifyData, fingerData, 0);
QOR_CHECK_OFFSET(qorVerifyData, pin, 8);
QOR_CHECK_OFFSET(qorVerifyData, tokenLabel, 72);
QOR_CHECK_OFFSET(qorVerifyData, fingerDataLen, 104);
QOR_CHECK_OFFSET(qorVerifyData, pinLen, 184);
QOR_CHECK_OFFSET(qorVerifyData, tokenLabelLen, 192);
QOR_CHECK_OFFSET(qorVerifyData, verificationType, 200);
QOR_CHECK_OFFSET(qorVerifyData, adminPinRequest, 204);
QOR_CHECK_OFFSET(qorVerifyData, result, 208);
QOR_CHECK_OFFSET(qorVerifyData, slotId, 212);
QOR_CHECK_OFFSET(qorVerifyData, enrolledFingers, 216);
QOR_CHECK_OFFSET(qorVerifyData, defaultFinger, 226);
QOR_CHECK_OFFSET(qorVerifyData, cryptogram, 227);
QOR_CHECK_OFFSET(qorVerifyData, cryptogramLen, 296);
QOR_CHECK_OFFSET(qorVerifyData, challenge, 304);
QOR_CHECK_OFFSET(qorVerifyData, challengeLen, 368);
QOR_CHECK_OFFSET(qorVerifyData, soKeyDataLen, 376);
QOR_CHECK_OFFSET(qorVerifyData, soKeyData, 384);
QOR_CHECK_OFFSET(qorVerifyData, readerName, 448);
QOR_CHECK_OFFSET(qorVerifyData, encBioTicket, 512);
QOR_CHECK_OFFSET(qorVerifyData, rsaModulus, 1536);
QOR_CHECK_OFFSET(qorVerifyData, rsaModulusLen, 2560);
QOR_CHECK_OFFSET(qorVerifyData, rsaPubExp, 2564);
QOR_CHECK_OFFSET(qorVerifyData, rsaPubExpLen, 2572);
QOR_CHECK_OFFSET(qorVerifyData, encBioTicketLen, 2576);
QOR_CHECK_OFFSET(qorVerifyData, bioStatusWord, 2580);
QOR_CHECK_OFFSET(qorVerifyData, cardHandle, 2584);
QOR_CHECK_OFFSET(qorVerifyData, reserved2592, 2592);
QOR_CHECK_OFFSET(qorVerifyData, bioTicketCached, 2616);
QOR_CHECK_OFFSET(qorVerifyData, cardContext, 2624);
QOR_CHECK_OFFSET(qorVerifyData, dialogVerified, 2632);
QOR_CHECK_OFFSET(qorVerifyData, dialogStatusWord, 2636);
QOR_CHECK_OFFSET(qorVerifyData, encPinTicketLen, 2640);
QOR_CHECK_OFFSET(qorVerifyData, encPinTicket, 2644);
QOR_CHECK_OFFSET(qorVerifyData, reserved3672, 3672);
QOR_CHECK_OFFSET(qorVerifyData, pinKind, 3680);
QOR_CHECK_OFFSET(qorVerifyData, dsPinKnown, 3684);
QOR_CHECK_OFFSET(qorVerifyData, dsVerificationPolicy, 3685);
QOR_CHECK_OFFSET(qorVerifyData, dsFlag, 3686);
QOR_CHECK_OFFSET(qorVerifyData, reserved3688, 3688);
QOR_CHECK_OFFSET(qorVerifyData, reserved3696, 3696);

static_assert(sizeof(qorInitPINData) == 4488, "qorInitPINData size");
QOR_CHECK_OFFSET(qorInitPINData, newPin, 0);
QOR_CHECK_OFFSET(qorInitPINData, newPinLen, 64);
QOR_CHECK_OFFSET(qorInitPINData, oldPin, 72);
QOR_CHECK_OFFSET(qorInitPINData, oldPinLen, 136);
QOR_CHECK_OFFSET(qorInitPINData, verificationType, 144);
QOR_CHECK_OFFSET(qorInitPINData, adminPinRequest, 148);
QOR_CHECK_OFFSET(qorInitPINData, changeRequest, 149);
QOR_CHECK_OFFSET(qorInitPINData, result, 152);
QOR_CHECK_OFFSET(qorInitPINData, slotId, 156);
QOR_CHECK_OFFSET(qorInitPINData, imageQuality, 160);
QOR_CHECK_OFFSET(qorInitPINData, matcherParameter, 164);
QOR_CHECK_OFFSET(qorInitPINData, fingers, 168);
QOR_CHECK_OFFSET(qorInitPINData, maxFingers, 180);
QOR_CHECK_OFFSET(qorInitPINData, readerName, 184);
QOR_CHECK_OFFSET(qorInitPINData, cardHandle, 256);
QOR_CHECK_OFFSET(qorInitPINData, rsaModulus, 1312);
QOR_CHECK_OFFSET(qorInitPINData, rsaModulusLen, 2336);
QOR_CHECK_OFFSET(qorInitPINData, rsaPubExp, 2340);
QOR_CHECK_OFFSET(qorInitPINData, rsaPubExpLen, 2348);
QOR_CHECK_OFFSET(qorInitPINData, cardContext, 2352);
QOR_CHECK_OFFSET(qorInitPINData, dialogChanged, 2360);
QOR_CHECK_OFFSET(qorInitPINData, tokenLabel, 2368);
QOR_CHECK_OFFSET(qorInitPINData, tokenLabelLen, 2400);
QOR_CHECK_OFFSET(qorInitPINData, cardType, 2408);
QOR_CHECK_OFFSET(qorInitPINData, encTicket2Len, 2412);
QOR_CHECK_OFFSET(qorInitPINData, encTicket2, 2416);
QOR_CHECK_OFFSET(qorInitPINData, encTicket1Len, 3440);
QOR_CHECK_OFFSET(qorInitPINData, encTicket1, 3444);
QOR_CHECK_OFFSET(qorInitPINData, pinKind, 4468);
QOR_CHECK_OFFSET(qorInitPINData, reserved4472, 4472);

#undef QOR_CHECK_OFFSET

// Calls into the dialog library; each answers the entry's 32-bit result, or
// 0 when the library or the entry is missing.
int qorLogin(qorVerifyData& data);
int qorLoginCleanup(qorVerifyData& data);
int qorInitPIN(qorInitPINData& data);
int qorInitCleanup(qorInitPINData& data);
int qorSetPIN(qorInitPINData& data);
// The library's card initialisation: it writes to the card what its
// initialisation dialog captured (a finger's templates), over the record's
// card handle, inside the caller's card transaction.
int qorCardInit(qorInitPINData& data, int cardType);
int qorSetPinError();
int qorVerifyError();
int qorVerifyFailedError();

// Runs the login dialog for user types 1 and 2 when no PIN was passed (pin
// null). Type 2 needs no dialog when the DS PIN is already known under
// verification policy 2 (dsVerificationPolicy 2 with dsPinKnown). Presets
// result to 2, calls "qorLogin" and maps the
// result: 0 or 3 return; 1 ckeFunctionCancelled; 4 ckeDeviceRemoved; any
// other: with dialogVerified set, status word 0x63C0 ckePinLocked, 0x6300 and
// 0x63C1-0x63CF ckePinIncorrect, otherwise ckeFunctionFailed; with it clear,
// ckeFunctionFailed.
void LoginDialog(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, qorVerifyData& data);
// The same for user type 1 only.
void LoginDialog2(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, qorVerifyData& data);
// After a user login done through the dialog (type 1, null PIN), lets the
// dialog library tidy up with "qorLoginCleanup"; does nothing otherwise.
void LoginCleanup(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, qorVerifyData& data);
