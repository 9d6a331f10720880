#include "platform/windows/signin/credential_store.hpp"

// windows.h first: the other Windows headers need its types.
#include <windows.h>

#include <wincred.h>

#include <cstring>

#include "core/auth/session.hpp"
#include "core/text/utf8.hpp"
#include "platform/windows/system/wide_text.hpp"

namespace vantor {
namespace {

// Only whole UTF-16: an odd byte count or a surrogate without its partner is no text.
std::optional<std::wstring> whole_utf16(const BYTE* blob, DWORD size) {
  if (size % 2 != 0)
    return std::nullopt;
  std::wstring text(size / 2, L'\0');
  if (size != 0)
    std::memcpy(text.data(), blob, size);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
        return std::nullopt;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return text;
}

}  // namespace

std::optional<std::string> WindowsCredentialStore::read(const CredentialName& name) {
  const std::wstring target = wide_from_utf8(name.target);
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential))
    return std::nullopt;
  std::optional<std::string> text;
  // Another program's credential under our target name but for another user is not ours.
  const bool ours =
      credential->UserName != nullptr && utf8_from_wide(credential->UserName) == name.user;
  if (ours) {
    if (auto wide = whole_utf16(credential->CredentialBlob, credential->CredentialBlobSize))
      text = utf8_from_wide(*wide);
  }
  CredFree(credential);
  return text;
}

bool WindowsCredentialStore::write(const CredentialName& name, const std::string& text) {
  // Text that is not UTF-8 would be stored repaired, as something else than was asked.
  if (!is_valid_utf8(text) || utf16_length(text) > kMaxSessionUtf16Units)
    return false;
  std::wstring target = wide_from_utf8(name.target);
  std::wstring user = wide_from_utf8(name.user);
  std::wstring blob = wide_from_utf8(text);
  std::wstring comment = L"VantorOffice";
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user.data();
  credential.Comment = comment.data();
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  // wchar_t is UTF-16LE on Windows, so the string's own bytes are the blob.
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  const bool stored = CredWriteW(&credential, 0) != FALSE;
  SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
  return stored;
}

void WindowsCredentialStore::remove(const CredentialName& name) {
  const std::wstring target = wide_from_utf8(name.target);
  CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);  // a missing credential is no error
}

}  // namespace vantor
