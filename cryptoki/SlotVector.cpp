/*
 * Builds one CSlot per reader name that QORTalkListReaders returns as a multi-string, with each
 * slot's id equal to its position in the list. All slots exist before any listener starts.
 * Stopping asks every slot first and only then waits on each. Slot uses the id as the vector
 * index.
 */
#include "cryptoki/SlotVector.h"

#include <string>

#include "cnslib/transport/QorTalk.h"
#include "platform/ckExcept.h"

namespace {

// The reader names PC/SC lists (a multi-string); none when it cannot.
std::vector<std::string> ListReaders()
{
    std::vector<std::string> names;
    unsigned int length = 0;
    // The first call passes no buffer and only asks for the length; a failure or a length of 0
    // means no readers.
    if (QORTalkListReaders(nullptr, &length) != CNSLib::kTalkOk || length == 0)
        return names;
    // The extra byte keeps the text null-terminated even if the reported length leaves out the
    // final null.
    std::string buffer(length + 1, '\0');
    if (QORTalkListReaders(&buffer[0], &length) != CNSLib::kTalkOk)
        return names;
    buffer.resize(std::min<size_t>(length, buffer.size() - 1));
    // For example "A\0B\0\0" gives "A" (at 0, end 1), then "B" (at 2, end 3), and the empty name
    // at 4 stops the walk.
    for (size_t at = 0; at < buffer.size();) {
        const size_t end = buffer.find('\0', at);
        const std::string name = buffer.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (name.empty())
            break;
        names.push_back(name);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return names;
}

}  // namespace

std::unique_ptr<CSlotVector> CSlotVector::Build()
{
    std::unique_ptr<CSlotVector> vector(new CSlotVector());
    // The id is the size before the push, so the ids run 0, 1, 2, ... in reader order.
    for (const std::string& reader : ListReaders())
        vector->m_slots.emplace_back(new CSlot(vector->m_slots.size(), reader));
    // If making a slot throws, no listener has been started yet.
    for (auto& slot : vector->m_slots)
        slot->Start();
    return vector;
}

CSlotVector::~CSlotVector()
{
    // StopListeners runs in the body, so every listener has ended before the member destructors
    // free the slots.
    StopListeners();
}

void CSlotVector::StopListeners()
{
    // Ask every listener to stop first, so that the slots' waits end
    // together rather than one after another.
    for (auto& slot : m_slots)
        slot->RequestStop();
    for (auto& slot : m_slots)
        slot->Stop();
}

CSlot& CSlotVector::Slot(CK_SLOT_ID id) const
{
    // The ids are indexes: with 2 slots, only 0 and 1 are valid.
    if (id >= m_slots.size())
        throw ckeSlotIdInvalid();
    return *m_slots[id];
}

void CSlotVector::GetSlotList(bool tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) const
{
    if (count == nullptr)
        throw ckeArgumentsBad();
    std::vector<CK_SLOT_ID> ids;
    for (const auto& slot : m_slots)
        if (!tokenPresent || slot->TokenPresent())
            ids.push_back(slot->Id());
    // The capacity is read before *count is overwritten, because count is both the input and the
    // output.
    const CK_ULONG room = *count;
    *count = static_cast<CK_ULONG>(ids.size());
    if (list == nullptr)
        return;
    // For example, with room 1 and 3 ids, *count becomes 3 and the list is left untouched.
    if (room < ids.size())
        throw ckeBufferTooSmall();
    for (size_t i = 0; i < ids.size(); ++i)
        list[i] = ids[i];
}
