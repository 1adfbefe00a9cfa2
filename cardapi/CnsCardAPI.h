// The card API of CNS cards: every card operation of ICardAPI over the
// exported card-command functions and the token's talker. Status words and
// return codes become exceptions through the one table of StatusTable.h.
//
// Capabilities the card reports (RSA CRT support, largest RSA modulus,
// biometric verification, serial number) are read once per card API and
// kept; free memory is kept too, and read again after any operation that
// creates or deletes something on the card.
//
// Not thread-safe: the token drives one card API from one thread at a time,
// inside its card transaction.
#pragma once

#include "cardapi/ICardAPI.h"
#include "cnslib/apdu/CardInfo.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

class CnsCardAPI : public ICardAPI {
public:
    // The secure-messaging mode of commands sent inside a session: command
    // data enciphered, command MAC, reply MAC.
    static constexpr unsigned char kSessionMode = 0x0B;
    // Added to kSessionMode for a reply that carries a secret.
    static constexpr unsigned char kReplyEnciphered = 0x04;
    static constexpr unsigned long kMaxPinLength = 16;
    // GET CHALLENGE pieces of GetRandom.
    static constexpr unsigned long kRandomPiece = 128;

    // talker: the token's talker handle (a CNSLib::IApduTalker*), which must
    // outlive the card API. type: the card type the token recognised (names
    // the model).
    explicit CnsCardAPI(void* talker, CNSLib::CARD_TYPE type = CNSLib::CARD_TYPE_UNKNOWN);
    ~CnsCardAPI() override;

    // The key reference of the internal key file that goes with a working
    // file id (0 for a file class that holds no key).
    static unsigned char WEF2IEF(unsigned short fileId);

    // How the CNS token finds the key file of a private-key object; until
    // it is set, GetFIDOfKeyObject answers null.
    void SetKeyFileLocator(std::function<IFID*(IPKCSObject*)> locator)
    {
        m_keyFileOf = std::move(locator);
    }
    // What the CNS token finishes of its own in a DF (a rewrite it left half
    // done in its backup file) before anything there is read or written,
    // after the journal; false: it could not look yet, ask again next time.
    void SetLeftoverCheck(std::function<bool(const std::vector<uint16_t>& dir)> check)
    {
        m_ownLeftovers = std::move(check);
    }

    // Capabilities and card facts.
    bool CardSupportsRsaCrt(bool ds) override;
    unsigned long GetMaxRSAPublicKeySizeInBits() override;
    bool CardOSSupportsBiometric() override;
    // The serial number into buffer (*length: room in, bytes out); true when
    // it is binary (a chip serial), false when it is text.
    bool GetSerialNumber(unsigned char* buffer, unsigned int* length);
    std::string GetModelName() const;
    // The card type once the token has read it from the card.
    void SetCardType(CNSLib::CARD_TYPE type) { m_type = type; }
    CNSLib::CARD_TYPE CardType() const { return m_type; }
    // True once a VERIFY of the DS PIN found it blocked.
    bool IsDSPinBlocked() const { return m_dsPinBlocked; }
    // Secure-messaging scopes open now (the scope guard keeps it balanced);
    // one session with the card serves them all (CnsCardAPISession.cpp).
    int SecureMessagingDepth() const { return m_smDepth; }

    // IBaseCardAPI
    void StartSecureMessaging() override;
    void EndSecureMessaging() override;
    void GenerateSMKey() override;
    void GetDSPINRemainingAttempts(unsigned char& tries) override;
    void GetDSPUKRemainingAttempts(unsigned char& tries) override;
    void GetRSAModulusAndPubExp(const IFID& key, unsigned char* modulus,
                                unsigned long* modulusLength, unsigned char* exponent,
                                unsigned long* exponentLength) override;
    bool IsDeactivated(const IFID& df) override;
    bool PinExists(const IFID& pin) override;
    void SecureVerifyPIN(const IFID& pin, const unsigned char* value,
                         unsigned long length) override;
    void UpdateBinaryAtomically(const IFID& file, unsigned short offset, unsigned short length,
                                const unsigned char* data) override;
    void UpdateHPKCAtomically(const IFID& file, unsigned int cacheCounter, const unsigned char* id,
                              unsigned long idLength, const unsigned char* label,
                              unsigned long labelLength, const unsigned char* modulus,
                              unsigned long modulusLength, const unsigned char* exponent,
                              unsigned long exponentLength, const IEFAccessCondition* ac,
                              bool ds) override;
    void VerifyAndDeriveTicket(const IFID& pin, const unsigned char* value, unsigned long length,
                               unsigned char* ticket, unsigned long* ticketLength, bool, bool,
                               unsigned char freshness) override;
    void VerifyBioTicket(const IFID& bio, const unsigned char* ticket,
                         unsigned long length) override;
    void ExternalAuthenticateAndDeriveTicket(const IFID& key, const unsigned char* value,
                                             unsigned long length, unsigned char* ticket,
                                             unsigned long* ticketLength,
                                             unsigned char freshness) override;

    // Files
    // Whether the card selects the file or DF: a refusal answers false;
    // only a failure to reach the card throws.
    bool Selects(const IFID& file);
    // The file ids of the EFs directly under the DF at path dir, in the
    // card's order (one listing command; security objects not included).
    std::vector<unsigned short> GetChildEFs(const std::vector<uint16_t>& dir);
    void SelectMF() override;
    void SelectEF(const IFID& file) override;
    unsigned long GetFileSize(const IFID& file) override;
    void ReadBinary(const IFID& file, unsigned short offset, unsigned short* length,
                    unsigned char* buffer) override;
    void UpdateBinary(const IFID& file, unsigned short offset, unsigned short length,
                      const unsigned char* data, bool flag) override;
    void WriteBinary(const IFID& file, unsigned short offset, unsigned short length,
                     const unsigned char* data) override;
    void CreateBinary(const IFID& file, unsigned short size, const IEFAccessCondition& ac) override;
    void CreateCyclicRecord(const IFID& file, unsigned short totalSize, unsigned char recordSize,
                            const IEFAccessCondition& ac) override;
    void AppendRecord(const IFID& file, unsigned long length, const unsigned char* data,
                      bool flag) override;
    void DeleteFile(const IFID& file) override;
    void ActivateDF(const IFID& df) override;
    void DeactivateDF(const IFID& df) override;
    unsigned long GetFreeMemory() override;
    unsigned long GetFreeContigMemory() override;

    // PINs and authentication
    void VerifyPIN(const IFID& pin, const unsigned char* value, unsigned long length) override;
    void VerifyPINAndGetTicket(const IFID& pin, const unsigned char* value, unsigned long length,
                               unsigned char* ticket, unsigned int* ticketLength) override;
    void SecureVerifyPINAndGetTicket(const IFID& pin, const unsigned char* value,
                                     unsigned long length, unsigned char* ticket,
                                     unsigned long* ticketLength) override;
    void VerifyTicket(const IFID& pin, const unsigned char* ticket, unsigned long length) override;
    void ChangePIN(const IFID& pin, const unsigned char* newValue, unsigned long length, bool,
                   const unsigned char*, unsigned long, const unsigned char*,
                   unsigned long) override;
    bool CanBeUnlocked(const IFID& pin) override;
    // Gives a PIN a new value and its whole try counter under the security
    // officer's authority (a PIN's own change condition asks for the PIN
    // itself): the PIN object is made again with the access and
    // secure-messaging conditions and the try limit it had.
    void ResetPIN(const IFID& pin, const unsigned char* value, unsigned long length);
    // Personalisation: a DF with its name under the DF of its path; a PIN
    // with its value, try limit, unblocking PIN (0xFF none) and access.
    void CreateDF(const IFID& df, const std::string& name, const IEFAccessCondition& ac);
    void CreatePIN(const IFID& pin, const unsigned char* value, unsigned long length, unsigned char tries,
                   unsigned char unblockRef, const IEFAccessCondition& ac);
    // Replaces the access conditions of the DF of that name (the card's
    // administration right of the DF needed).
    void SetDFAccess(const std::string& dfName, const IEFAccessCondition& ac);
    // A security object that is satisfied when any of the given references
    // is (so one access byte can name several PINs), in the holder of obj.
    void CreateEitherOfObject(const IFID& obj, const std::vector<unsigned char>& refs, const IEFAccessCondition& ac);
    // Record number (1: the newest of a cyclic file) into buffer; *length:
    // room in, bytes out. False when the file holds no such record.
    bool ReadRecord(const IFID& file, unsigned char number, unsigned char* buffer, unsigned long* length);
    // Another process has written the card since this one last looked: a
    // journal it left committed is finished on the next access to its DF,
    // though this process looked at that DF before.
    void CardTakenAgain()
    {
        m_recoveredDirs.clear();
        m_checkedDirs.clear();
    }
    // The token's card transaction began or ended: what the card has as its
    // current DF is learnt again (another process may have moved it).
    void CardTransaction(bool open)
    {
        m_inTransaction = open;
        m_dirKnown = false;
    }
    void InvalidatePIN(CK_USER_TYPE user) override;
    void InvalidatePINByFID2(unsigned char level, const IFID& pin) override;
    CK_FLAGS GetPINRemainingAttempts(unsigned long userType, bool) override;
    void GetUserPINRemainingAttempts(unsigned char* out, unsigned long length) override;
    void GetSOPINRemainingAttempts(unsigned char* out, unsigned long length,
                                   bool challengeResponse) override;
    void GetDSPINRemainingAttemptsSecured(unsigned char& tries) override;
    bool IsSOPINChalResp() override { return false; }
    void ExternalAuthenticate(const unsigned char* data, unsigned long length,
                              const IFID* key) override;
    void ExternalAuthenticateAndGetTicket(const unsigned char* data, unsigned long length,
                                          unsigned char* ticket, unsigned long* ticketLength,
                                          const IFID* key) override;

    // Biometrics
    void GetBiometricKeyPublicData(unsigned char finger, unsigned char* buffer,
                                   unsigned int* length) override;
    void GetFinger(bool fingers[10]) override;
    void RemoveFingers(const bool fingers[10]) override;

    // Keys
    unsigned long GetSymmetricKeyLen(const IFID& key) override;
    IFID* GetFIDOfKeyObject(IPKCSObject* object) override;
    void GetRandom(unsigned long length, unsigned char* buffer) override;
    void GetRSAModulus(const IFID& key, unsigned char* buffer, unsigned long* length) override;
    void GetRSAPubExp(const IFID& key, unsigned char* buffer, unsigned long* length) override;
    void CreateDESKey(const IFID& key, const unsigned char* value, unsigned long length,
                      bool extractable) override;
    void CreateAESKey(const IFID& key, const unsigned char* value, unsigned long length,
                      bool extractable) override;
    void CreateDivDESKey(const IFID& key, const unsigned char* value, unsigned long length,
                         bool extractable) override;
    void CreatePublicRSAKey(const IFID& key, const unsigned char* modulus,
                            unsigned long modulusLength, const unsigned char* exponent,
                            unsigned long exponentLength, const IIEFAccessCondition* ac) override;
    void CreatePrivateRSAKey2(const IFID& key, const unsigned char* modulus,
                              unsigned long modulusLength, const unsigned char* publicExponent,
                              unsigned long publicExponentLength,
                              const unsigned char* privateExponent,
                              unsigned long privateExponentLength, const unsigned char* data,
                              unsigned long dataLength, const IIEFAccessCondition* ac, bool ds,
                              const unsigned char* signaturePin,
                              unsigned long signaturePinLength) override;
    void CreatePrivateCRTRSAKey(const IFID& key, const unsigned char* publicExponent,
                                unsigned long publicExponentLength, const unsigned char* modulus,
                                unsigned long modulusLength, const unsigned char* pq,
                                unsigned long pqLength, const unsigned char* crt,
                                unsigned long crtLength, const unsigned char* data,
                                unsigned long dataLength, const IIEFAccessCondition* ac,
                                bool ds) override;
    void GenerateRSAKeyPair(const IFID& publicKey, const IFID& privateKey,
                            unsigned long modulusLength, const unsigned char* exponent,
                            unsigned long exponentLength, const unsigned char* data,
                            unsigned long dataLength, const IIEFAccessCondition* privateAc,
                            const IIEFAccessCondition* publicAc) override;
    void CreateHPKC(const IFID& file, unsigned int cacheCounter, const unsigned char* id,
                    unsigned long idLength, const unsigned char* label, unsigned long labelLength,
                    const unsigned char* modulus, unsigned long modulusLength,
                    const unsigned char* exponent, unsigned long exponentLength,
                    const IEFAccessCondition& ac, bool ds) override;

    // Bytes one READ BINARY may ask for, and one UPDATE BINARY may carry,
    // over this talker and card.
    unsigned int ReadPiece() const;
    unsigned int WritePiece() const;

private:
    struct Capabilities {
        bool read = false;
        bool crt = false;
        bool biometric = false;
        unsigned long maxRsaBits = 0;
    };

    // Selection: makes the object current (a file) or its DF current (a
    // security object, or a file that is about to be created or deleted).
    // The card's status word: 9000, or 6283 for a deactivated file; any other throws.
    unsigned short Select(const IFID& fid, std::vector<unsigned char>* fci = nullptr);
    void SelectDir(const std::vector<uint16_t>& dir, std::vector<unsigned char>* fci = nullptr);
    void SelectHolder(const IFID& fid);
    // A status word of a select that a caller may want to look at itself.
    unsigned short TrySelect(const IFID& fid, std::vector<unsigned char>* fci);

    void ReadCapabilities();
    // The secure-messaging session (CnsCardAPISession.cpp).
    void ReadKeyTransportKey();
    void OpenSession();
    void ClearTalkerKeys() noexcept;
    void ForgetFreeMemory() { m_freeMemoryKnown = false; }
    unsigned char Mode() const { return m_smDepth > 0 ? kSessionMode : 0; }
    // For commands whose reply may carry a secret (the card enciphers
    // those replies inside a session).
    unsigned char SecretMode() const { return m_smDepth > 0 ? kSessionMode | kReplyEnciphered : 0; }

    // PIN helpers: the PIN's reference and DF from a BSOInCNSPathDFFID
    // (other kinds: ckeFunctionFailed); the tries left (VERIFY without a
    // PIN); a VERIFY through the PIN table.
    static unsigned char PinRef(const IFID& pin);
    unsigned char TriesLeft(const IFID& pin);
    unsigned char TriesLeftOfRole(int role);
    void Verify(const IFID& pin, const unsigned char* value, unsigned long length);
    void CheckPin(const unsigned char* value, unsigned long length, bool allowEmpty) const;

    // Keys: the key reference of a key identifier (its low byte) after its
    // DF has been selected.
    unsigned char SelectKeyHolder(const IFID& key);
    void ReadKeyPart(const IFID& key, unsigned char part, unsigned char* buffer,
                     unsigned long* length);
    void CreateSecretKey(const IFID& key, const unsigned char* value, unsigned long length,
                         const unsigned char* allowedLengths);

    // Writes of a transparent file in pieces (the file already selected).
    void WritePieces(unsigned short offset, const unsigned char* data, unsigned long length,
                     bool flag);
    // The atomic rewrite's journal (see AtomicUpdate.cpp).
    void RecoverDir(const std::vector<uint16_t>& dir);
    void FinishJournal(const std::vector<uint16_t>& dir);
    bool CheckLeftovers(const std::vector<uint16_t>& dir);
    void EnsureRecovered(const IFID& file);
    std::vector<unsigned short> ListChildEFs(const std::vector<uint16_t>& dir);
    void JournalledUpdate(const IFID& file, const std::vector<uint16_t>& dir, unsigned short offset,
                          const unsigned char* data, unsigned short length);
    void IdleJournal(const IFID& journal, uint16_t fid, unsigned short length);

    // Every card command goes through here, so that the DF known current
    // holds only while nothing else reached the card since.
    void* Send()
    {
        ++m_sent;
        return m_talker;
    }
    // A select made dir the current DF (inside a transaction only).
    void KnowDir(const std::vector<uint16_t>& dir);
    // The commands sent since `before` leave the current DF as it was.
    void KeepDir(unsigned long before)
    {
        if (m_dirKnown && m_dirAt == before)
            m_dirAt = m_sent;
    }
    bool DirIsCurrent(const std::vector<uint16_t>& dir) const
    {
        return m_inTransaction && m_dirKnown && m_dirAt == m_sent && m_dir == dir;
    }

    void* m_talker;
    unsigned long m_sent = 0;  // card commands sent
    bool m_inTransaction = false;
    bool m_dirKnown = false;
    unsigned long m_dirAt = 0;  // m_sent when m_dir was last known current
    std::vector<uint16_t> m_dir;
    CNSLib::CARD_TYPE m_type;
    Capabilities m_caps;
    std::vector<unsigned char> m_serial;
    bool m_serialBinary = false;
    bool m_serialRead = false;
    unsigned long m_freeMemory = 0;
    bool m_freeMemoryKnown = false;
    int m_smDepth = 0;
    // The card's key-transport key, read when the first session opens.
    std::vector<unsigned char> m_transportModulus;
    std::vector<unsigned char> m_transportExponent;
    bool m_dsPinBlocked = false;
    std::set<std::vector<uint16_t>> m_recoveredDirs;  // journal looked at
    std::set<std::vector<uint16_t>> m_checkedDirs;    // the token's own leftovers looked at
    std::function<IFID*(IPKCSObject*)> m_keyFileOf;
    std::function<bool(const std::vector<uint16_t>&)> m_ownLeftovers;
};
