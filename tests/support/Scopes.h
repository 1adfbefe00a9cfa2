// Scopes for the process-wide tables C_Initialize builds and C_Finalize frees; nested scopes share the table.
#pragma once

#include "cryptoki/handles/SuperCollection.h"
#include "objects/AttributeValueSet.h"
#include "objects/PKCSObject.h"

namespace TestSupport {

template <class Table, Table*& Slot>
class ProcessTableScope {
public:
    ProcessTableScope() : m_own(Slot == nullptr) { if (m_own) Slot = new Table(); }
    ~ProcessTableScope() { if (m_own) delete Slot, Slot = nullptr; }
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
