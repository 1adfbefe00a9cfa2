// The command APDU object: each command class derives from Apdu and puts the
// whole command together in its constructor. The card-command functions then
// send it and take the status word and the reply bytes from it.
//
// The command is kept in the extended form of ISO/IEC 7816-4:
//   CLA INS P1 P2                            no data, no Le
//   CLA INS P1 P2 00 Le-hi Le-lo             Le only
//   CLA INS P1 P2 00 Lc-hi Lc-lo data        data only
//   CLA INS P1 P2 00 Lc-hi Lc-lo data Le-hi Le-lo
// Le 65536 is written 00 00. A card that takes short APDUs only gets the
// short form, made by the talker.
#pragma once

#include <vector>

#include "cnslib/apdu/IApdu.h"
#include "cnslib/apdu/SmartPtr.h"

inline unsigned char LoByte(unsigned short value)
{
    return static_cast<unsigned char>(value & 0xFF);
}

inline unsigned char HiByte(unsigned short value)
{
    return static_cast<unsigned char>((value >> 8) & 0xFF);
}

class Apdu : public CNSLib::IApdu {
public:
    // Room for the bodies that command classes assemble before setOutData.
    static const unsigned int kWorkBufferSize = 2100;
    // Largest data field the two-byte Lc can carry.
    static const unsigned int kMaxDataLength = 0xFFFF;
    // Largest Le the two-byte field can carry (written 00 00).
    static const unsigned int kMaxLe = 0x10000;

    Apdu(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2);
    // Copy the command, the reply and the need-response flag, not the work
    // buffer.
    Apdu(const Apdu& other);
    Apdu& operator=(const Apdu& other);
    // Wipes the command, the reply and the work buffer: they may hold PINs,
    // keys and decrypted data.
    ~Apdu() override;

    int send(CNSLib::IApduTalker& talker, unsigned char* log, unsigned int* logLen) override;
    int send(CNSLib::IApduTalker& talker, unsigned char* log, unsigned int* logLen,
             unsigned int logCapacity) override;
    unsigned short status() override;
    unsigned char* begin() override;
    unsigned char* end() override;

    // Appends 00 Lc-hi Lc-lo and the data. A data field above
    // kMaxDataLength, or a null pointer with a non-zero length, is refused
    // with CNSLib::InvalidParametersError.
    virtual void setOutData(const unsigned char* data, unsigned int length);
    // Appends the Le field (preceded by the marker 00 when the command is the
    // header alone). Above kMaxLe: CNSLib::LeOutOfRangeError.
    virtual void setLe(unsigned int le);
    // Asks for up to 65536 response bytes: Le 00 00 is added when the command
    // is first sent.
    virtual void setNeedResponse();
    // Appends the command's log line (see appendLogLine); Apdu itself has
    // none.
    virtual void printCmd(unsigned char* log, unsigned int* logLen, unsigned int logCapacity);
    // Empties the command and the reply and clears the need-response flag.
    virtual void clear();

    // Copies a PIN into out for a PIN command's body. outLen gives the room
    // on entry and the bytes written on return. With pad set, a PIN shorter
    // than 8 bytes is filled with FF up to 8 (an empty PIN stays empty).
    // No room: CNSLib::FailureError, nothing written. A null PIN with a
    // non-zero length: CNSLib::InvalidParametersError.
    static void PinPadding(unsigned char* out, unsigned int& outLen, const unsigned char* pin,
                           unsigned int pinLen, bool pad);

    // Writes line with its NUL at log + *logLen and adds the line's length
    // (without the NUL) to *logLen, only when both pointers are set and the
    // whole line and its NUL fit within logCapacity bytes; otherwise writes
    // nothing. Returns whether it wrote.
    static bool appendLogLine(const char* line, unsigned char* log, unsigned int* logLen,
                              unsigned int logCapacity);

protected:
    // Scratch area of kWorkBufferSize bytes for assembling a body.
    unsigned char* workBuffer() { return m_work; }

private:
    bool m_needResponse;
    unsigned char m_work[kWorkBufferSize];
    std::vector<unsigned char> m_command;
    std::vector<unsigned char> m_reply;
};
