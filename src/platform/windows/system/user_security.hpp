#pragma once

#include <windows.h>

#include <string>

#include "core/result.hpp"

namespace vantor {

// The current user's SID as text ("S-1-5-21-..."): the name that makes an object of the
// program's own (a mutex, a pipe) one per Windows user.
Result<std::wstring> current_user_sid();

// A security descriptor that grants the current user full access and nobody else anything,
// inheriting nothing from the folder or namespace it is created in: for the objects other
// users must not read, write or squat on (the single-instance pipe, the update's installer).
//
// Threads: any; one object per creation call.
class OwnerOnlySecurity {
 public:
  static Result<OwnerOnlySecurity> create();
  OwnerOnlySecurity(OwnerOnlySecurity&& other) noexcept;
  OwnerOnlySecurity& operator=(OwnerOnlySecurity&&) = delete;
  ~OwnerOnlySecurity();

  // Valid while this object lives; not inheritable.
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  explicit OwnerOnlySecurity(PSECURITY_DESCRIPTOR descriptor);
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace vantor
