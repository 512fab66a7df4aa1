/*
 * Parses an env file into ordered name and value pairs. ParseEnvFile turns CRLF into LF, then
 * sends text whose first non-blank byte is '{' to ParseJson and other NUL-free text to
 * DotenvParser. Both add through Upsert, so the last setting of a name wins and sits at that
 * setting's position. ReadEnvFile adds the reading and puts the path at the front of errors, and
 * SetVariable and FindVariable work on the "NAME=value" list the environment becomes.
 */
#include "env_file.h"

#include "ascii/ascii.h"
#include "json/json.h"
#include "read_file.h"

namespace localhost {
namespace {

// Erases any earlier pair of this name before appending, so each name appears once; e.g. A=1, B=2,
// A=3 gives B=2, A=3.
void Upsert(Variables& variables, std::string name, std::string value) {
  std::erase_if(variables, [&](const auto& entry) { return entry.first == name; });
  variables.emplace_back(std::move(name), std::move(value));
}

// A name starts with a letter or underscore, and digits count only after that; the caller passes
// first as "name is still empty".
bool IsNameChar(char c, bool first) {
  return c == '_' || ascii::IsAlpha(c) || (!first && ascii::IsDigit(c));
}

class DotenvParser {
 public:
  explicit DotenvParser(std::string_view text) : text_(text) {}

  // One pass over text_ with i_ as the cursor and line_ counting newlines for messages; each loop
  // turn handles one setting, which a quoted value may stretch over several lines.
  std::expected<Variables, std::string> Parse() {
    Variables out;
    while (i_ < text_.size()) {
      SkipBlanks();
      if (AtLineEnd()) {
        NextLine();
        continue;
      }
      if (text_[i_] == '#') {
        SkipToLineEnd();
        NextLine();
        continue;
      }
      // Saved before the value is read, because a quoted value spanning lines moves line_ on.
      const std::size_t line = line_;
      // Only "export" followed by a blank is a prefix; "exportX=1" is read as the name exportX.
      for (std::string_view prefix : {"export ", "export\t"}) {
        if (text_.substr(i_).starts_with(prefix)) {
          i_ += prefix.size();
          SkipBlanks();
          break;
        }
      }
      std::string name;
      while (i_ < text_.size() && IsNameChar(text_[i_], name.empty())) name += text_[i_++];
      SkipBlanks();
      // Blanks may stand between the name and '='; an empty name, a missing '=' or the end of text
      // fails the whole file.
      if (name.empty() || i_ >= text_.size() || text_[i_] != '=') {
        return Fail(line, "expected NAME=value");
      }
      ++i_;
      std::string value;
      SkipBlanks();
      if (i_ < text_.size() && (text_[i_] == '"' || text_[i_] == '\'')) {
        auto quoted = Quoted(name, line);
        if (!quoted) return std::unexpected(quoted.error());
        value = std::move(*quoted);
        SkipBlanks();
        // After the closing quote only blanks or a # comment may follow; this message gives line_,
        // the line where the quote ended.
        if (!AtLineEnd() && text_[i_] != '#') {
          return Fail(line_, "unexpected text after the quoted value of " + name);
        }
        SkipToLineEnd();
      } else {
        const std::size_t start = i_;
        SkipToLineEnd();
        std::string_view raw = text_.substr(start, i_ - start);
        // A comment begins at a # after a blank; "a#b" keeps its #.
        for (std::size_t at = 1; at < raw.size(); ++at) {
          if (raw[at] == '#' && ascii::IsBlank(raw[at - 1])) {
            raw = raw.substr(0, at);
            break;
          }
        }
        // Blanks before the cut comment go here; the leading ones were already skipped.
        value = ascii::TrimBlanks(raw);
      }
      // NextLine steps past a newline only when one is there, so a last line with no newline ends
      // the loop.
      NextLine();
      Upsert(out, std::move(name), std::move(value));
    }
    return out;
  }

 private:
  std::unexpected<std::string> Fail(std::size_t line, const std::string& what) const {
    return std::unexpected("line " + std::to_string(line) + ": " + what);
  }
  void SkipBlanks() {
    while (i_ < text_.size() && ascii::IsBlank(text_[i_])) ++i_;
  }
  bool AtLineEnd() const { return i_ >= text_.size() || text_[i_] == '\n'; }
  void SkipToLineEnd() {
    while (!AtLineEnd()) ++i_;
  }
  void NextLine() {
    if (i_ < text_.size()) {
      ++i_;
      ++line_;
    }
  }
  std::expected<std::string, std::string> Quoted(const std::string& name, std::size_t line) {
    const char quote = text_[i_++];
    std::string value;
    while (i_ < text_.size()) {
      const char c = text_[i_++];
      if (c == quote) return value;
      if (c == '\n') ++line_;
      // A backslash that is the last byte of text falls through and is added as it is, and then
      // the missing quote fails.
      if (c == '\\' && quote == '"' && i_ < text_.size()) {
        const char next = text_[i_++];
        switch (next) {
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          case '"':
          case '\\':
          case '$':
            value += next;
            break;
          default:
            value += '\\';
            value += next;
            if (next == '\n') ++line_;
        }
        continue;
      }
      value += c;
    }
    return Fail(line, "the quoted value of " + name + " does not end");
  }

  std::string_view text_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
};

// Names must be non-empty and hold no '=' or NUL, so they can form NAME=value entries. Strings are
// taken as they are, numbers as their source text and booleans as true or false; any other kind
// fails the whole file.
std::expected<void, std::string> TakeObject(const json::Value& value, std::string_view where,
                                            Variables& out) {
  const json::Object* object = value.AsObject();
  if (!object) return std::unexpected(std::string(where) + " is not an object");
  for (const auto& [name, member] : *object) {
    bool valid = !name.empty() && name.find('=') == std::string::npos &&
                 name.find('\0') == std::string::npos;
    if (!valid) return std::unexpected(std::string(where) + " has an unusable variable name");
    if (const std::string* text = member.AsString()) {
      if (text->find('\0') != std::string::npos) {
        return std::unexpected(std::string(where) + "." + name + " holds a NUL byte");
      }
      Upsert(out, name, *text);
    } else if (const auto* number = std::get_if<json::Number>(&member.data)) {
      Upsert(out, name, number->text);
    } else if (const bool* flag = std::get_if<bool>(&member.data)) {
      Upsert(out, name, *flag ? "true" : "false");
    } else {
      return std::unexpected(std::string(where) + "." + name +
                             ": a value is a string, a number or a truth value, not " +
                             std::string(json::KindName(member)));
    }
  }
  return {};
}

std::expected<EnvFile, std::string> ParseJson(std::string_view content,
                                              std::string_view function_name) {
  // The parser's message may quote a byte of the file; these files hold keys.
  auto parsed = json::Parse(content);
  if (!parsed) return std::unexpected("not valid JSON");
  const json::Object* top = parsed->AsObject();
  if (!top) return std::unexpected("not a JSON object");
  EnvFile out;
  bool applies = false;
  // The shared objects first, so the function's own wins wherever it stands.
  for (std::string_view key :
       {std::string_view("Parameters"), std::string_view("Variables"), function_name}) {
    // Each member whose name equals key is taken, and a later object overwrites names set by an
    // earlier one.
    for (const auto& [name, value] : *top) {
      if (name != key) continue;
      applies = true;
      if (auto taken = TakeObject(value, name, out.variables); !taken) {
        return std::unexpected(taken.error());
      }
    }
  }
  // Top-level names are listed only when no key matched; an empty "Parameters" object still counts
  // as applying.
  if (!applies) {
    for (const auto& [name, value] : *top) out.other_functions.push_back(name);
  }
  return out;
}

}  // namespace

std::expected<EnvFile, std::string> ParseEnvFile(std::string_view content,
                                                 std::string_view function_name) {
  // CRLF line ends read as LF ones.
  std::string text;
  text.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays in the text.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text += content[i];
  }
  const std::size_t first = text.find_first_not_of(" \t\n");
  if (first != std::string::npos && text[first] == '{') return ParseJson(text, function_name);
  // Only dotenv text is checked here; ParseJson checks names and string values itself.
  if (text.find('\0') != std::string::npos) return std::unexpected("holds a NUL byte");
  auto variables = DotenvParser(text).Parse();
  if (!variables) return std::unexpected(variables.error());
  return EnvFile{std::move(*variables), {}};
}

std::expected<EnvFile, std::string> ReadEnvFile(const std::string& path,
                                                std::string_view function_name) {
  auto content = ReadWholeFile(path, kMaxEnvFileBytes);
  if (!content) {
    const ReadError& e = content.error();
    if (e.kind == ReadError::Kind::kTooLarge) {
      return std::unexpected("the env file " + path + " is over " + e.reason + " bytes");
    }
    return std::unexpected("cannot " +
                           std::string(e.kind == ReadError::Kind::kOpen ? "open" : "read") +
                           " the env file " + path + ": " + e.reason);
  }
  auto variables = ParseEnvFile(*content, function_name);
  if (!variables) return std::unexpected("the env file " + path + ": " + variables.error());
  return variables;
}

void SetVariable(std::vector<std::string>& environment, const std::string& name,
                 const std::string& value) {
  // Matching the name together with '=' keeps PATHX when PATH is set; every entry of the name goes
  // and the new one is appended last.
  std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name + "="); });
  environment.push_back(name + "=" + value);
}

}  // namespace localhost

namespace localhost {

std::optional<std::string> FindVariable(const std::vector<std::string>& environment,
                                        std::string_view name) {
  std::optional<std::string> value;
  for (const std::string& entry : environment) {
    // The loop never stops early, so a name listed twice yields its last value; the size check
    // makes sure an '=' follows the name.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      value = entry.substr(name.size() + 1);
    }
  }
  return value;
}

}  // namespace localhost
