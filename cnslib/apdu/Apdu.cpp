#include "cnslib/apdu/Apdu.h"

#include <cstring>

#include "cnslib/apdu/CNSErrors.h"
#include "platform/OSServices.h"
#include "platform/Wipe.h"

namespace {

// Appends without leaving a copy of the old contents in freed memory: the
// command bytes carry PINs and keys.
void appendBytes(std::vector<unsigned char>& bytes, const unsigned char* data, std::size_t count,
                 std::size_t spare)
{
    if (bytes.size() + count > bytes.capacity()) {
        std::vector<unsigned char> larger;
        larger.reserve(bytes.size() + count + spare);
        larger.assign(bytes.begin(), bytes.end());
        WipeBytes(bytes);
        bytes.swap(larger);
    }
    bytes.insert(bytes.end(), data, data + count);
}

// Room kept behind a data field for the Le field that may follow it.
const std::size_t kLeRoom = 3;

}  // namespace

Apdu::Apdu(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2)
    : m_needResponse(false)
{
    m_command.reserve(4 + kLeRoom);
    const unsigned char header[4] = {cla, ins, p1, p2};
    m_command.assign(header, header + 4);
}

Apdu::Apdu(const Apdu& other)
    : CNSLib::IApdu(other),
      m_needResponse(other.m_needResponse),
      m_command(other.m_command),
      m_reply(other.m_reply)
{
}

Apdu& Apdu::operator=(const Apdu& other)
{
    if (this == &other)
        return *this;
    std::vector<unsigned char> command(other.m_command);
    std::vector<unsigned char> reply(other.m_reply);
    WipeBytes(m_command);
    WipeBytes(m_reply);
    m_command.swap(command);
    m_reply.swap(reply);
    m_needResponse = other.m_needResponse;
    return *this;
}

Apdu::~Apdu()
{
    WipeBytes(m_command);
    WipeBytes(m_reply);
    WipeBytes(m_work);
}

void Apdu::setOutData(const unsigned char* data, unsigned int length)
{
    if (length > kMaxDataLength || (data == nullptr && length != 0))
        throw CNSLib::InvalidParametersError();
    const unsigned char lc[3] = {0x00, static_cast<unsigned char>(length >> 8),
                                 static_cast<unsigned char>(length & 0xFF)};
    appendBytes(m_command, lc, sizeof lc, length + kLeRoom);
    if (length != 0)
        appendBytes(m_command, data, length, kLeRoom);
}

void Apdu::setLe(unsigned int le)
{
    if (le > kMaxLe)
        throw CNSLib::LeOutOfRangeError();
    unsigned char field[3];
    std::size_t count = 0;
    if (m_command.size() == 4)
        field[count++] = 0x00;
    const unsigned int coded = (le == kMaxLe) ? 0 : le;
    field[count++] = static_cast<unsigned char>(coded >> 8);
    field[count++] = static_cast<unsigned char>(coded & 0xFF);
    appendBytes(m_command, field, count, 0);
}

void Apdu::setNeedResponse()
{
    m_needResponse = true;
}

void Apdu::printCmd(unsigned char* log, unsigned int* logLen, unsigned int logCapacity)
{
}

void Apdu::clear()
{
    WipeBytes(m_command);
    WipeBytes(m_reply);
    m_command.clear();
    m_reply.clear();
    m_needResponse = false;
}

int Apdu::send(CNSLib::IApduTalker& talker, unsigned char* log, unsigned int* logLen)
{
    return send(talker, log, logLen, 0);
}

int Apdu::send(CNSLib::IApduTalker& talker, unsigned char* log, unsigned int* logLen,
               unsigned int logCapacity)
{
    const unsigned int maxRequest = talker.getMaxRequestSize();
    const unsigned int maxReply = talker.getMaxReplySize();

    // The Le that setNeedResponse asked for, folded into the command on the
    // first send so that every later send repeats the same bytes.
    unsigned char le[3];
    std::size_t leCount = 0;
    if (m_needResponse) {
        if (m_command.size() == 4)
            le[leCount++] = 0x00;
        le[leCount++] = 0x00;
        le[leCount++] = 0x00;
    }
    const std::size_t requestLength = m_command.size() + leCount;
    if (requestLength > maxRequest)
        throw CNSLib::TransmitFailedError();

    // Neither cleared when made nor wiped whole: after a reply only the bytes
    // the talker says it wrote are wiped (a talker writes nothing beyond the
    // length it reports). When the talker failed or threw, how far it wrote
    // is unknown and the whole buffer is wiped.
    WipedBuffer reply(maxReply);

    if (leCount != 0) {
        appendBytes(m_command, le, leCount, 0);
        m_needResponse = false;
    }

    if (log != nullptr && logLen != nullptr)
        printCmd(log, logLen, logCapacity);

    // Sent straight from the command: it is wiped with the object, and a
    // second 64 KiB buffer per command was the largest cost of a send.
    unsigned long replyLength = maxReply;
    const int result = talker.transmit(m_command.data(), static_cast<unsigned int>(requestLength),
                                       reply.data(), &replyLength, log, logLen);
    if (result == 0) {
        // A talker cannot have received more than the room it was given.
        if (replyLength > maxReply)
            throw CNSLib::TransmitFailedError();
        reply.setWritten(replyLength);
        std::vector<unsigned char> received(reply.data(), reply.data() + replyLength);
        WipeBytes(m_reply);
        m_reply.swap(received);
    }
    return result;
}

unsigned short Apdu::status()
{
    const std::size_t n = m_reply.size();
    if (n < 2)
        throw CNSLib::NoStatusAvailableError();
    return static_cast<unsigned short>((m_reply[n - 2] << 8) | m_reply[n - 1]);
}

unsigned char* Apdu::begin()
{
    if (m_reply.size() < 3)
        return nullptr;
    return m_reply.data();
}

unsigned char* Apdu::end()
{
    if (m_reply.size() < 3)
        return nullptr;
    return m_reply.data() + m_reply.size() - 2;
}

void Apdu::PinPadding(unsigned char* out, unsigned int& outLen, const unsigned char* pin,
                      unsigned int pinLen, bool pad)
{
    if (pin == nullptr && pinLen != 0)
        throw CNSLib::InvalidParametersError();
    if (pad && pinLen <= 7) {
        if (outLen < 8)
            throw CNSLib::FailureError();
        if (pinLen == 0) {
            outLen = 0;
            return;
        }
        if (out == nullptr)
            throw CNSLib::InvalidParametersError();
        std::memcpy(out, pin, pinLen);
        std::memset(out + pinLen, 0xFF, 8 - pinLen);
        outLen = 8;
        return;
    }
    if (outLen < pinLen)
        throw CNSLib::FailureError();
    if (pinLen != 0) {
        if (out == nullptr)
            throw CNSLib::InvalidParametersError();
        std::memcpy(out, pin, pinLen);
    }
    outLen = pinLen;
}

bool Apdu::appendLogLine(const char* line, unsigned char* log, unsigned int* logLen,
                         unsigned int logCapacity)
{
    if (line == nullptr || log == nullptr || logLen == nullptr)
        return false;
    const std::size_t length = std::strlen(line);
    if (*logLen > logCapacity || logCapacity - *logLen < length + 1)
        return false;
    OSServices::strcpyQOR(reinterpret_cast<char*>(log) + *logLen, logCapacity - *logLen, line);
    *logLen += static_cast<unsigned int>(length);
    return true;
}
