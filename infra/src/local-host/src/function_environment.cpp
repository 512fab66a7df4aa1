/*
 * Builds the function's starting environment as a "NAME=value" list by applying each source in
 * turn through SetVariable, so a later source replaces an earlier entry of the same name. The
 * notes report an env file whose entries are all for other functions, and an RBAC_URL that is
 * missing or empty, naming variables but never quoting their values.
 */
#include "function_environment.h"

#include "demo_endpoint.h"

namespace localhost {
namespace {

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  // Joins with ", " between names; e.g. {a, b} gives "a, b", and an empty list gives "".
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

Variables LambdaBaseVariables() {
  return {
      {"PATH", "/usr/local/bin:/usr/bin/:/bin:/opt/bin"},
      {"LANG", "en_US.UTF-8"},
      {"TZ", ":UTC"},
      {"LD_LIBRARY_PATH",
       "/lib64:/usr/lib64:/var/runtime:/var/runtime/lib:/var/task:/var/task/lib:/opt/lib"},
      {"LAMBDA_TASK_ROOT", "/var/task"},
      {"LAMBDA_RUNTIME_DIR", "/var/runtime"},
  };
}

std::expected<FunctionEnvironment, std::string> BuildFunctionEnvironment(
    const EnvironmentSources& sources) {
  FunctionEnvironment out;
  if (sources.clean) {
    for (const auto& [name, value] : LambdaBaseVariables()) {
      SetVariable(out.entries, name, value);
    }
  } else {
    // Without clean, the host's entries are copied as they stand, any duplicates included.
    out.entries = sources.inherited;
  }
  if (sources.env_file) {
    auto file = ReadEnvFile(*sources.env_file, sources.function_name);
    if (!file) return std::unexpected(file.error());
    for (const auto& [name, value] : file->variables) SetVariable(out.entries, name, value);
    if (!file->other_functions.empty()) {
      out.notes.push_back("the env file " + *sources.env_file + " has entries only for " +
                          Joined(file->other_functions) + ", none for the function name " +
                          sources.function_name +
                          ": nothing was taken from it (--function-name NAME picks an entry)");
    }
  }
  for (const auto& [name, value] : sources.explicit_variables) {
    SetVariable(out.entries, name, value);
  }
  if (sources.demo_url) {
    SetVariable(out.entries, "RBAC_URL", *sources.demo_url);
    // The demo key is set only when no earlier source gave RBAC_API_KEY, so a key the user gave is
    // kept.
    if (!FindVariable(out.entries, "RBAC_API_KEY")) {
      SetVariable(out.entries, "RBAC_API_KEY", std::string(kDemoApiKey));
    }
    out.notes.push_back("--demo: the function calls the demo access endpoint " + *sources.demo_url);
  } else if (const auto url = FindVariable(out.entries, "RBAC_URL"); !url || url->empty()) {
    // Said, not mended: the function meets it as it would on Lambda.
    out.notes.push_back(
        std::string(url ? "RBAC_URL is empty" : "RBAC_URL is not set") +
        ": the function's calls fail as they would on Lambda (--demo gives it a demo endpoint)");
  }
  return out;
}

}  // namespace localhost
