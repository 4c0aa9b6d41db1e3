// Authenticode through WinVerifyTrust; the signer certificate comes from the verification's own
// state, so the certificate compared is the one the system has just checked.
#include "platform/codesign.h"

#include <windows.h>
// The trust headers need the base types above.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>

#include "common/format.h"
#include "platform/windows/common/wide.h"

namespace platform {
namespace {

// Turns a WinVerifyTrust status into the clause that follows "path: " in the error. Six trust
// codes get a fixed phrase. Any other code gets the system's text with the hex code after it, or
// "trust check failed with 0x..." when the system has no text.
std::string statusText(LONG status) {
  switch (static_cast<HRESULT>(status)) {
    case TRUST_E_NOSIGNATURE:
      return "it is not signed";
    case TRUST_E_BAD_DIGEST:
      return "its signature does not match its content";
    case CERT_E_UNTRUSTEDROOT:
      return "its certificate chain ends in an untrusted root";
    case CERT_E_EXPIRED:
      return "its certificate has expired";
    case CERT_E_REVOKED:
      return "its certificate was revoked";
    case TRUST_E_EXPLICIT_DISTRUST:
      return "its signer is explicitly distrusted";
    default:
      break;
  }
  // Sixteen bytes hold "0x", eight hex digits and the terminator. The cast to unsigned long prints
  // a negative HRESULT as its 32-bit pattern rather than with a minus sign.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast of &buf; it is released with LocalFree below. Language 0 lets the system choose.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(status), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = win::Narrow(std::wstring(buf, n));
    // System messages end in a line break. Trailing CR, LF and spaces are trimmed so that "
    // (code)" can follow the text directly.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
  }
  if (buf) LocalFree(buf);
  return text.empty() ? std::string("trust check failed with ") + code : text + " (" + code + ")";
}

// Verifies the file's Authenticode signature and gives its signer's certificate (DER).
common::Result<std::string> verifiedSigner(const std::string& path) {
  const std::wstring w = win::Widen(path);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = w.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // The check must not wait on the network: the updater runs it while the user waits.
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // WTD_STATEACTION_VERIFY keeps the verification state in data.hWVTStateData, so the signer can
  // be read from it after the check. With WTD_UI_NONE no dialog is shown.
  LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  std::string cert;
  if (status == ERROR_SUCCESS) {
    // Signer 0 and certificate 0 of its chain: the leaf certificate of the primary signer, the one
    // that signed the file.
    CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer =
        prov ? WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* pc = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (pc && pc->pCert)
      cert.assign(reinterpret_cast<const char*>(pc->pCert->pbCertEncoded),
                  pc->pCert->cbCertEncoded);
  }
  // The close call runs on every path and releases the kept state. It must come after the
  // certificate bytes were copied into cert, because pCert points into that state.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (status != ERROR_SUCCESS)
    return common::Fail(common::Errorf("%s: %s", path, statusText(status)));
  // A successful check without a readable signer certificate is still refused, so an empty string
  // never takes part in the comparison.
  if (cert.empty()) return common::Fail(common::Errorf("%s: no signer certificate", path));
  return cert;
}

}  // namespace

// Both files must verify and their leaf certificates must match byte for byte. The candidate's
// failure is passed on unchanged; the reference's failure is wrapped as the running program's.
common::Status VerifySameSigner(const std::string& candidate, const std::string& reference) {
  auto theirs = verifiedSigner(candidate);
  if (!theirs) return common::Fail(theirs.error());
  auto ours = verifiedSigner(reference);
  if (!ours)
    return common::Fail(
        common::Errorf("the running program has no valid signature: %w", ours.error()));
  if (*theirs != *ours)
    return common::Fail(common::Errorf("%s is signed by another publisher", candidate));
  return common::Ok();
}

// Always false here, since an Authenticode signature is embedded in the file it signs.
bool DetachedSignatureRequired() {
  return false;
}

}  // namespace platform
