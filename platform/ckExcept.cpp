#include "platform/ckExcept.h"

ckExcept::ckExcept(CK_RV code, const char* className)
    : m_code(code), m_className(className ? className : "")
{
}

ckExcept::~ckExcept() = default;
