/*
 * Checks the shape of document tokens and maps tokens to paths under a lock; the table itself
 * accepts any string as a key.
 */
#include "core/shell/shell.hpp"

#include <algorithm>

namespace vantor {

bool is_document_token(std::string_view text) {
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void TokenTable::put(const std::string& token, std::filesystem::path resolved) {
  std::lock_guard lock(mutex_);
  // A token already present gets the new path.
  paths_[token] = std::move(resolved);
}

std::optional<std::filesystem::path> TokenTable::find(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = paths_.find(token);
  if (it == paths_.end())
    return std::nullopt;
  // Copied while the lock is held, so a later put cannot change the caller's path.
  return it->second;
}

bool TokenTable::contains(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(token);
}

}  // namespace vantor
