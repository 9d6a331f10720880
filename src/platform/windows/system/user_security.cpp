/*
 * Reads the SID of the user this process runs as from its token and builds from it a security
 * descriptor with that user as owner and sole grantee. OwnerOnlySecurity holds the descriptor
 * together with the SECURITY_ATTRIBUTES that point at it, so it must live through the creation
 * call that uses them. A failing Windows call ends either function with that call's error.
 */
#include "platform/windows/system/user_security.hpp"

#include <sddl.h>

#include <memory>
#include <vector>

namespace vantor {
namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

}  // namespace

Result<std::wstring> current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return fail("cannot open this process's token", last_error());
  const std::unique_ptr<void, decltype(&::CloseHandle)> token_owner(token, &::CloseHandle);
  // Asked with no buffer, the call fails by design and leaves the needed byte count in size; only
  // a count still at zero is a real failure.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0)
    return fail("cannot read this process's user", last_error());
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    return fail("cannot read this process's user", last_error());
  // The SID is a pointer into buffer, so buffer must live until the text is made.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text))
    return fail("cannot name this process's user", last_error());
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

Result<OwnerOnlySecurity> OwnerOnlySecurity::create() {
  auto sid = current_user_sid();
  if (!sid)
    return std::unexpected(sid.error());
  // Owned by the user (not by a group the token may name as default owner, such as an
  // elevated administrator's Administrators), so that a client can check whose object it
  // reached; P: protected, nothing inherited; one entry: the user, generic all.
  const std::wstring sddl = L"O:" + *sid + L"D:P(A;;GA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return fail("cannot build an owner-only security descriptor", last_error());
  }
  return OwnerOnlySecurity(descriptor);
}

OwnerOnlySecurity::OwnerOnlySecurity(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {
  attributes_.nLength = sizeof(attributes_);
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

// The delegated constructor points this object's attributes at the descriptor; the source then
// gives it up, or both destructors would free it.
OwnerOnlySecurity::OwnerOnlySecurity(OwnerOnlySecurity&& other) noexcept
    : OwnerOnlySecurity(other.descriptor_) {
  other.descriptor_ = nullptr;
  other.attributes_.lpSecurityDescriptor = nullptr;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  if (descriptor_ != nullptr)
    ::LocalFree(descriptor_);
}

}  // namespace vantor
