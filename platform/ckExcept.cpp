/*
 * Defines ckExcept's constructor, which keeps the code and name and traces the code in
 * hexadecimal.
 */
#include "platform/ckExcept.h"

#include <ios>

#include "platform/Logger.h"

ckExcept::ckExcept(CK_RV code, const char* className)
    : m_code(code), m_className(className ? className : "")
{
    QOR_TRACE_LINE(" ***** ckExcept - code = " << std::hex << code);
}

ckExcept::~ckExcept() = default;
