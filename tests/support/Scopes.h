// Scopes for the module's process-wide tables that C_Initialize builds and
// C_Finalize frees. A scope made while another of its kind lives shares the
// table, so kits can nest (a test fixture and the kit it holds).
#pragma once

#include "cryptoki/handles/SuperCollection.h"
#include "objects/AttributeValueSet.h"
#include "objects/PKCSObject.h"

namespace TestSupport {

template <class Table, Table*& Slot>
class ProcessTableScope {
public:
    ProcessTableScope() : m_own(Slot == nullptr)
    {
        if (m_own)
            Slot = new Table();
    }
    ~ProcessTableScope()
    {
        if (!m_own)
            return;
        delete Slot;
        Slot = nullptr;
    }
    ProcessTableScope(const ProcessTableScope&) = delete;
    ProcessTableScope& operator=(const ProcessTableScope&) = delete;

private:
    const bool m_own;
};

// The handle registry of one test.
using RegistryScope = ProcessTableScope<CSuperCollection, CSuperCollection::ms_pCollections>;
// The allowed-value set of object attributes for one test.
using ValueSetScope = ProcessTableScope<CAttributeValueSet, IPKCSObject::ms_valueSet>;

}  // namespace TestSupport
