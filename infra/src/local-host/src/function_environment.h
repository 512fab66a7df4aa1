// The environment the function is started with, before the host sets its
// reserved variables over it (see RuntimeHost), in this order, a later source
// winning: the host's own environment, or with clean set only what Lambda
// gives every function (LambdaBaseVariables); the env file; --env NAME=VALUE
// options; the demo endpoint as RBAC_URL. Notes for the user come back beside
// it: an env file that applies nothing, an RBAC_URL the function will fail
// with. Neither a note nor an error ever shows a variable's value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "env_file.h"

namespace localhost {

struct EnvironmentSources {
  std::vector<std::string> inherited;  // the host's own, "NAME=value"
  bool clean = false;                  // start from LambdaBaseVariables instead
  std::optional<std::string> env_file;
  std::string function_name = "function";
  Variables explicit_variables;         // --env, in order
  std::optional<std::string> demo_url;  // --demo's endpoint
};

struct FunctionEnvironment {
  std::vector<std::string> entries;  // "NAME=value"
  std::vector<std::string> notes;    // for standard error
};

// The variables Lambda's provided.al2023 runtime gives every function, with
// its values, beside the reserved ones the host sets itself.
Variables LambdaBaseVariables();

std::expected<FunctionEnvironment, std::string> BuildFunctionEnvironment(
    const EnvironmentSources& sources);

}  // namespace localhost
