/*
 * Holds the fixed table that decides which command lines are admitted and which parameters are
 * overwritten from the token. FindCommand looks up the whole joined line, so "config" alone does
 * not match "config show".
 */
#include "agent/schema/schema.hpp"

namespace verdane::schema {

const CommandConfig& GetCommandConfig() {
  // Built once, even when several threads make the first call together, and then constant, so the
  // entry pointers FindCommand returns stay valid. An entry with both flags false, such as
  // get-package-versions, leaves the caller's parameters untouched.
  static const CommandConfig config = {
      {"backup-systems status", {.needUser = true, .needFiltering = false}},
      {"config show", {.needUser = true, .needFiltering = false}},
      {"feature-management get", {.needUser = true, .needFiltering = false}},
      {"get-package-versions", {.needUser = false, .needFiltering = false}},
      {"malware malicious diff", {.needUser = true, .needFiltering = false}},
      {"malware malicious list", {.needUser = true, .needFiltering = true}},
      {"malware on-demand list-user", {.needUser = true, .needFiltering = false}},
      {"malware on-demand status-user", {.needUser = true, .needFiltering = false}},
      {"malware read", {.needUser = true, .needFiltering = false}},
      {"malware user list", {.needUser = true, .needFiltering = false}},
      {"myverdane status", {.needUser = true, .needFiltering = false}},
      {"permissions list", {.needUser = true, .needFiltering = false}},
      {"proactive details", {.needUser = true, .needFiltering = false}},
      {"proactive ignore list", {.needUser = true, .needFiltering = false}},
      {"proactive list", {.needUser = true, .needFiltering = true}},
  };
  return config;
}

}  // namespace verdane::schema
