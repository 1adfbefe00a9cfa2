// The bodies of the session and login functions that do more than one token
// call: opening and closing sessions, logging in (with the PIN dialog run
// outside g_functionLock), and the vendor C_Control. The exported functions
// run these inside the call frame.
#pragma once

#include "platform/cryptoki.h"

namespace Calls {

void OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession);
void CloseSession(CK_SESSION_HANDLE hSession);
void CloseAllSessions(CK_SLOT_ID slotID);

// Which token operations a login goes through: C_Login's or C_Login2's.
enum class LoginForm { First, Second };
void Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
           LoginForm form);
void LoginWithTicket(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pTicket, CK_ULONG ulTicketLen);
void Logout(CK_SESSION_HANDLE hSession);

void Control(CK_SESSION_HANDLE hSession, CK_ULONG operation, CK_BYTE_PTR pInput, CK_ULONG inputLen,
             CK_BYTE_PTR pOutput, CK_ULONG_PTR pOutputLen);

}  // namespace Calls
